// qirna-vpn-client-short-waits: the client exactly as shipped, except that
// the exit handler's wait (60 s) and the installation and start failure
// wait (5 s) are short, so that end-to-end tests can see the failure paths
// that end in them without waiting a minute.
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "client/tray/vpntray.h"
#include "tests/e2e/waits.h"

int main() {
  qirna::tray::SetWaitsForTesting(qirna::e2e::kShortExitWait, qirna::e2e::kShortFailureWait);
  qirna::tray::init();
  qirna::tray::Main();
  // As the shipped entry: the polling and reader threads never end.
  std::fflush(nullptr);
  ::_exit(0);
}
