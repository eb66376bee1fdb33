// The route wait in a private network namespace: another thread of the
// same namespace adds a route, which must not end the wait, then deletes or
// replaces one, which must (root only).
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/vpnctk/platform/native.h"
#include "client/vpnctk/platform/netmon.h"
#include "tests/net/netns.h"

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

  // Waits for `ready` under the lock; false when the limit passed first.
  template <class Pred>
  bool Await(Pred ready) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, ready);
  }
};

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
      for (const std::vector<std::string>& args :
           {std::vector<std::string>{"link", "add", "v0", "type", "veth", "peer", "name", "v1"},
            {"addr", "add", "10.8.0.2/24", "dev", "v0"},
            {"link", "set", "v0", "up"},
            {"link", "set", "v1", "up"},
            {"route", "add", "10.77.0.0/24", "via", "10.8.0.1"}}) {
        Ip(args);
        if (::testing::Test::HasFatalFailure()) return;
      }

      Progress progress;
      platform::detail::SetRouteWaitObserverForTesting([&](RouteWaitStep step) {
        std::lock_guard lock(progress.mu);
        if (step == RouteWaitStep::Listening) {
          progress.listening = true;
        } else {
          ++progress.passed;
        }
        progress.cv.notify_all();
      });

      const pid_t waiter = ThreadId();
      std::thread changer([&] {
        // Join the waiting thread's namespace.
        const std::string ns = "/proc/self/task/" + std::to_string(waiter) + "/ns/net";
        const int fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
        ::close(fd);

        ASSERT_TRUE(progress.Await([&] { return progress.listening; }));
        Ip({"route", "add", "10.66.0.0/24", "via", "10.8.0.1"});
        ASSERT_TRUE(progress.Await([&] { return progress.passed > 0 || progress.done; }));
        {
          std::lock_guard lock(progress.mu);
          EXPECT_FALSE(progress.done) << "an added route ended the wait";
        }
        Ip(c.change);
        if (!progress.Await([&] { return progress.done; })) {
          ADD_FAILURE() << "the " << c.name << " did not end the wait";
          Ip({"route", "del", "10.66.0.0/24"});  // let the wait end
        }
      });

      const std::int32_t result = wait_for_route_change();
      {
        std::lock_guard lock(progress.mu);
        progress.done = true;
        progress.cv.notify_all();
      }
      changer.join();
      platform::detail::SetRouteWaitObserverForTesting(nullptr);
      EXPECT_EQ(result, 0);
    });
  }
}

}  // namespace
}  // namespace qirna::testing
