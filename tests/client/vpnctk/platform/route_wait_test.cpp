// The route wait in a private network namespace (root only): another thread
// of the same namespace changes routes while the wait runs. An added route
// must not end the wait, a deleted or replaced one must; so must a burst
// that overflows the routing socket, while an ordinary burst must not.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/vpnctk/platform/native.h"
#include "client/vpnctk/platform/netmon.h"
#include "tests/support/netns.h"
#include "tests/support/testing/output_capture.h"
#include "tests/support/testing/scratch_dir.h"

namespace qirna::testing {
namespace {

using namespace std::chrono_literals;
using platform::detail::RouteWaitStep;

// What the waiting thread has reported so far.
struct Progress {
  std::mutex mu;
  std::condition_variable cv;
  bool listening = false;
  int passed = 0;
  bool done = false;
  // While set, the wait is held after opening its socket, before its first
  // read, so that what happens meanwhile piles up in the socket's buffer.
  bool held = false;

  // Waits for `ready` under the lock; false when the limit passed first.
  template <class Pred>
  bool Await(Pred ready) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, ready);
  }
  void Release() {
    std::lock_guard lock(mu);
    held = false;
    cv.notify_all();
  }
};

struct Outcome {
  std::int32_t result = -1;
  std::string printed;  // what the wait wrote to standard output
};

// A veth pair with 10.8.0.2/24 on v0, and the route 10.77.0.0/24 via
// 10.8.0.1, in the calling thread's namespace.
void MakeLinks() {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"link", "add", "v0", "type", "veth", "peer", "name", "v1"},
        {"addr", "add", "10.8.0.2/24", "dev", "v0"},
        {"link", "set", "v0", "up"},
        {"link", "set", "v1", "up"},
        {"route", "add", "10.77.0.0/24", "via", "10.8.0.1"}}) {
    Ip(args);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Runs wait_for_route_change() on the calling thread, which is in a private
// network namespace, while `change` runs on a second thread that has joined
// that namespace once the wait listens. Should the wait still run after
// `change`, a failure is recorded and a deletion ends it.
Outcome WaitWhile(Progress& progress, const std::function<void()>& change) {
  platform::detail::SetRouteWaitObserverForTesting([&](RouteWaitStep step) {
    std::unique_lock lock(progress.mu);
    if (step == RouteWaitStep::Listening) {
      progress.listening = true;
      progress.cv.notify_all();
      progress.cv.wait(lock, [&] { return !progress.held; });
    } else {
      ++progress.passed;
      progress.cv.notify_all();
    }
  });

  const pid_t waiter = ThreadId();
  std::thread changer([&] {
    const std::string ns = "/proc/self/task/" + std::to_string(waiter) + "/ns/net";
    const int fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    if (progress.Await([&] { return progress.listening; })) change();
    progress.Release();
    if (!progress.Await([&] { return progress.done; })) {
      ADD_FAILURE() << "the wait did not end";
      Ip({"route", "del", "10.77.0.0/24"});
    }
  });

  // The wait's line goes to standard output: catch it there.
  OutputCapture capture(STDOUT_FILENO);
  Outcome out;
  out.result = wait_for_route_change();
  out.printed = capture.Stop();
  {
    std::lock_guard lock(progress.mu);
    progress.done = true;
    progress.cv.notify_all();
  }
  changer.join();
  platform::detail::SetRouteWaitObserverForTesting(nullptr);
  return out;
}

TEST(RouteWait, EndsOnDeletionOrReplacementNotOnAddition) {
  QIRNA_REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::vector<std::string> change;
  };
  const Case cases[] = {
      {"deletion", {"route", "del", "10.77.0.0/24"}},
      {"replacement", {"route", "replace", "10.77.0.0/24", "via", "10.8.0.3"}},
      {"change", {"route", "change", "10.77.0.0/24", "via", "10.8.0.3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InPrivateNetns([&] {
      MakeLinks();
      if (::testing::Test::HasFatalFailure()) return;
      Progress progress;
      const Outcome outcome = WaitWhile(progress, [&] {
        Ip({"route", "add", "10.66.0.0/24", "via", "10.8.0.1"});
        ASSERT_TRUE(progress.Await([&] { return progress.passed > 0 || progress.done; }));
        {
          std::lock_guard lock(progress.mu);
          EXPECT_FALSE(progress.done) << "an added route ended the wait";
        }
        Ip(c.change);
      });
      EXPECT_EQ(outcome.result, 0);
      EXPECT_EQ(outcome.printed, "");
    });
  }
}

TEST(RouteWait, BurstOfAdditions) {
  QIRNA_REQUIRE_ROOT();
  struct Case {
    const char* name;
    int routes;
    bool overflows;
  };
  // The default receive buffer holds about 250 route messages; the wait's
  // holds about 10,000.
  const Case cases[] = {
      {"ordinary burst", 5000, false},
      {"burst past the buffer", 20000, true},
  };
  const ScratchDir dir;
  const std::string batch = dir.PathOf("routes");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream out(batch, std::ios::trunc);
      for (int i = 0; i < c.routes; ++i) {
        out << "route add 10." << 100 + i / 65536 << "." << i / 256 % 256 << "." << i % 256
            << "/32 via 10.8.0.1\n";
      }
    }
    InPrivateNetns([&] {
      MakeLinks();
      if (::testing::Test::HasFatalFailure()) return;
      Progress progress;
      progress.held = true;  // the whole burst lands in the buffer at once
      const Outcome outcome = WaitWhile(progress, [&] {
        Ip({"-batch", batch});
        progress.Release();
        if (c.overflows) return;
        // Every addition read and passed over; then a deletion ends it.
        ASSERT_TRUE(progress.Await([&] { return progress.passed >= c.routes || progress.done; }));
        {
          std::lock_guard lock(progress.mu);
          EXPECT_FALSE(progress.done) << "the burst ended the wait";
        }
        Ip({"route", "del", "10.77.0.0/24"});
      });
      EXPECT_EQ(outcome.result, 0);
      EXPECT_EQ(outcome.printed, c.overflows ? "routing messages lost (receive buffer full); "
                                               "taken as a route change\n"
                                             : "");
    });
  }
}

}  // namespace
}  // namespace qirna::testing
