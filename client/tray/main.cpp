// The executable's entry: module start-up, then the application.
#include <unistd.h>

#include <cstdio>

#include "client/tray/vpntray.h"

int main() {
  qirna::tray::init();
  qirna::tray::Main();
  // The polling and reader threads never end; no static destructor may run
  // under them.
  std::fflush(nullptr);
  ::_exit(0);
}
