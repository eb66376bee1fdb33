// Runs test code in a private network or mount namespace of its own thread,
// so that links, routes and files made there never touch the machine's own.
// The namespace and everything in it vanish when the thread ends.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/process/process.h"

namespace qirna::testing {

// Skips the calling test unless it runs as root.
#define QIRNA_REQUIRE_ROOT()                                                        \
  do {                                                                              \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a private namespace"; \
  } while (0)

// The iproute2 tool.
inline std::string IpTool() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "ip";
}

// Runs "ip <args>" in the calling thread's network namespace (a child
// starts in the namespace of the thread that spawns it).
inline void Ip(const std::vector<std::string>& args) {
  auto run = process::CombinedOutput(IpTool(), args);
  std::string cmd = "ip";
  for (const auto& a : args) cmd += " " + a;
  ASSERT_TRUE(run.status) << cmd << ": " << run.status.error().Message() << "\n" << run.output;
}

// Runs `body` on a new thread that has left the process's network namespace
// for a new, empty one; returns when the thread has ended. The unshare
// failing is a test failure (the caller has checked for root).
inline void InPrivateNetns(const std::function<void()>& body) {
  std::thread([&] {
    // CLONE_NEWNET moves only the calling thread.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare(CLONE_NEWNET): " << std::strerror(errno);
    body();
  }).join();
}

// Moves the calling thread into a mount namespace of its own, in which an
// empty tmpfs covers each of `dirs`; for the rest of the thread's life, and
// for the processes and threads it starts from then on. Check for a fatal
// failure after it.
inline void EnterPrivateMounts(const std::vector<std::string>& dirs) {
  // CLONE_NEWNS moves only the calling thread, which takes a copy of the
  // process's root and working directory with it.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "unshare(CLONE_NEWNS): " << std::strerror(errno);
  // Nothing mounted here may propagate to the machine's namespace.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
      << "make / private: " << std::strerror(errno);
  for (const auto& dir : dirs) {
    ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755"), 0)
        << "tmpfs on " << dir << ": " << std::strerror(errno);
  }
}

// Runs `body` on a new thread with a mount namespace of its own, in which an
// empty tmpfs covers each of `dirs`; returns when the thread has ended.
inline void InPrivateMounts(const std::vector<std::string>& dirs,
                            const std::function<void()>& body) {
  std::thread([&] {
    EnterPrivateMounts(dirs);
    if (::testing::Test::HasFatalFailure()) return;
    body();
  }).join();
}

inline pid_t ThreadId() {
  return static_cast<pid_t>(::syscall(SYS_gettid));
}

}  // namespace qirna::testing
