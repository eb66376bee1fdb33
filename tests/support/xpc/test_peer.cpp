// The other process of the XPC tests: a helper-side listener on a service
// name of the test's choice, in the directory of service sockets DIR (the
// system domain's without --service-dir). It says "ready" on standard error
// once the listener runs, then waits for SIGTERM.
//
//   xpc_test_peer [--service-dir DIR] listen NAME VERSION SOCKET PASSWORD [UID]
//       the native open_xpc_listener; with UID, as that user (set before
//       the socket listens, so that its credentials show that user)
//   xpc_test_peer [--service-dir DIR] answer NAME KEY=i:INTEGER|KEY=s:TEXT...
//       a listener of its own on the stand-in that answers every request
//       waiting for a reply with exactly that dictionary
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "client/vpnctk/platform/native.h"
#include "stand-ins/xpc/connection.h"
#include "stand-ins/xpc/dictionary.h"
#include "stand-ins/xpc/queue.h"
#include "stand-ins/xpc/service_dir.h"

namespace {

using namespace qirna::xpc;

int usage() {
  std::fputs(
      "usage: xpc_test_peer [--service-dir DIR] listen NAME VERSION SOCKET PASSWORD [UID]\n"
      "       xpc_test_peer [--service-dir DIR] answer NAME KEY=i:INTEGER|KEY=s:TEXT...\n",
      stderr);
  return 2;
}

bool dropTo(const char* uid_text) {
  const auto uid = static_cast<uid_t>(std::strtoul(uid_text, nullptr, 10));
  return ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0;
}

bool parseAnswer(int argc, char** argv, Dictionary& answer) {
  for (int i = 3; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto eq = arg.find('=');
    if (eq == std::string_view::npos || arg.size() < eq + 3 || arg[eq + 2] != ':') return false;
    std::string_view key = arg.substr(0, eq);
    std::string_view value = arg.substr(eq + 3);
    if (arg[eq + 1] == 'i') {
      answer.SetInt64(key, std::strtoll(std::string(value).c_str(), nullptr, 10));
    } else if (arg[eq + 1] == 's') {
      answer.SetString(key, value);
    } else {
      return false;
    }
  }
  return true;
}

std::shared_ptr<Connection> answerer;

void startAnswering(const char* name, const Dictionary& answer) {
  auto queue = std::make_shared<Queue>(std::string(name) + ".queue");
  answerer = Connection::CreateMachService(name, queue, kConnectionListener);
  answerer->SetEventHandler([answer](const Event& event) {
    auto peer = event.AsConnection();
    if (!peer) return;
    peer->SetEventHandler([answer](const Event& message) {
      const Dictionary* request = message.AsDictionary();
      if (!request) return;
      if (auto reply = Dictionary::CreateReply(*request)) {
        for (const auto& [key, value] : answer.Entries()) reply->Set(key, value);
        request->RemoteConnection()->SendMessage(*reply);
      }
    });
    peer->Resume();
  });
  answerer->Resume();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--service-dir") {
    qirna::xpc::service_dir::SetDir(argv[2]);
    argc -= 2;
    argv += 2;
  }
  if (argc < 3) return usage();
  std::string_view mode = argv[1];
  // Blocked before any thread starts: only sigwait below takes it.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  if (mode == "listen") {
    if (argc != 6 && argc != 7) return usage();
    if (argc == 7 && !dropTo(argv[6])) {
      std::perror("setuid");
      return 1;
    }
    open_xpc_listener(argv[2], argv[3], argv[4], argv[5]);
  } else if (mode == "answer") {
    Dictionary answer;
    if (!parseAnswer(argc, argv, answer)) return usage();
    startAnswering(argv[2], answer);
  } else {
    return usage();
  }
  std::fputs("ready\n", stderr);
  std::fflush(stderr);
  int signal = 0;
  sigwait(&stop, &signal);
  // No clean-up: threads may be mid-handler.
  std::fflush(stdout);
  _exit(0);
}
