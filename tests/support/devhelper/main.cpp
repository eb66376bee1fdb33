// qirna-dev-helper: the development helper's start-up. It answers the
// client's XPC start request with the management socket path and a password
// made fresh at each start, serves the management socket with that
// password, and runs until SIGINT or SIGTERM. It refuses to start (status 1)
// when another process serves its service name or its socket path.
//
//   qirna-dev-helper [--service NAME] [--service-dir DIR] [--socket PATH]
//                    [--launchd-registry DIR] [management options]
//
// NAME defaults to the helper's service "com.qirna.VPN.Helper", served in
// the system domain's directory of service sockets unless --service-dir
// names another, PATH to the client's fixed management socket path. Run it
// as root: only root serves in the system domain, and the client accepts
// only a root listener. As root it also registers its own job in the
// privileged-helper registry (DIR, by default the system's), the way an
// installed helper is registered, so that a client started by a desktop
// user afterwards finds the job in place and needs no privilege to
// "install" it again.
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "client/vpnctk/platform/native.h"
#include "client/vpnctk/platform/platform.h"
#include "client/vpnctk/vpnctk.h"
#include "common/log/log.h"
#include "stand-ins/launchd/service_management.h"
#include "stand-ins/xpc/service_dir.h"
#include "tests/support/devhelper/management.h"
#include "tests/support/devhelper/xpc_side.h"

namespace {

using namespace qirna;

struct Options {
  std::string service{vpnctk::HelperBundleId};
  std::string service_dir;
  std::string socket;
  std::string registry;
  devhelper::ManagementOptions management;
};

void usage() {
  std::fputs(
      "usage: qirna-dev-helper [--service NAME] [--service-dir DIR] [--socket PATH] "
      "[--launchd-registry DIR] [options]\n",
      stderr);
  std::fputs(devhelper::kManagementUsage, stderr);
  std::fputs(devhelper::kFloodUsage, stderr);
}

// False on anything it does not understand.
bool parseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string* target = nullptr;
    std::string_view name;
    if (arg.starts_with("--service-dir")) {
      target = &options.service_dir;
      name = "--service-dir";
    } else if (arg.starts_with("--service")) {
      target = &options.service;
      name = "--service";
    } else if (arg.starts_with("--socket")) {
      target = &options.socket;
      name = "--socket";
    } else if (arg.starts_with("--launchd-registry")) {
      target = &options.registry;
      name = "--launchd-registry";
    } else {
      bool bad = false;
      if (devhelper::ParseManagementOption(argc, argv, i, options.management, bad) && !bad) {
        continue;
      }
      return false;
    }
    std::string_view rest = arg.substr(name.size());
    if (rest.starts_with("=")) {
      *target = rest.substr(1);
    } else if (rest.empty() && i + 1 < argc) {
      *target = argv[++i];
    } else {
      return false;
    }
  }
  return !options.service.empty() && !options.socket.empty();
}

// 32 characters from a 64-letter alphabet (192 bits): no line feed, nothing
// a shell or a JSON text would need to quote.
std::string freshPassword() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  unsigned char bytes[32];
  std::size_t have = 0;
  while (have < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + have, sizeof bytes - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) log::Fatal("getrandom: ", std::strerror(errno));
    have += static_cast<std::size_t>(n);
  }
  std::string password;
  for (unsigned char b : bytes) password += kAlphabet[b % kAlphabet.size()];
  return password;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  options.socket = *platform::RPCSocketPath();
  if (!parseOptions(argc, argv, options)) {
    usage();
    return 2;
  }

  // Blocked before any thread starts, so that every thread inherits the mask
  // and only the wait below takes the signals.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // One helper per service name and per socket path: a second one would
  // hand out its password for the first one's socket, or the reverse. The
  // name is settled before the socket path is touched: the name's helper
  // lock first, held until the end, so that two helpers started at once
  // never both go on to the socket path.
  if (!options.service_dir.empty()) xpc::service_dir::SetDir(options.service_dir);
  auto lock = xpc::service_dir::LockService(options.service, "helper");
  if (!lock) log::Fatal("service ", options.service, ": ", lock.error().Message());
  if (!*lock || devhelper::ServiceAnswers(options.service)) {
    lock->reset();
    log::Fatal("service ", options.service,
               " is served by another process: not starting a second helper");
  }

  const std::string password =
      options.management.password.empty() ? freshPassword() : options.management.password;
  devhelper::ManagementServer management(options.socket, password, options.management);
  if (auto started = management.Start(); !started) {
    lock->reset();
    log::Fatal("management socket: ", started.error());
  }
  if (!devhelper::StartXPCSide(options.service, options.socket, password)) {
    // Another listener took the name since the check above.
    management.Stop();
    lock->reset();
    log::Fatal("service ", options.service,
               " is served by another process: not starting a second helper");
  }

  if (::geteuid() != 0) {
    log::Warn("not running as root: the client refuses a helper that is not root");
  } else {
    if (!options.registry.empty()) launchd::SetRegistryDir(options.registry);
    // Prints its own line; a failure leaves the client to install the job.
    install_helper(std::string(vpnctk::HelperBundleId).c_str());
  }

  log::Info("serving ", options.service, ", management socket ", options.socket);

  int signal = 0;
  for (;;) {
    sigwait(&stop, &signal);
    // SIGUSR1: the helper closes the client's connection, as when it goes
    // away, while it keeps running.
    if (signal != SIGUSR1) break;
    management.CloseConnections();
  }
  log::Info("stopping on signal ", signal);
  // No client is told of a socket that goes next; the listener takes its
  // socket file and lock file with it.
  close_xpc();
  management.Stop();
  return 0;
}
