// The notification centre and the per-thread run loop that the monitor
// relies on.
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "stand-ins/notify/center.h"
#include "stand-ins/notify/runloop.h"

namespace qirna::notify {
namespace {

using namespace std::chrono_literals;

// Observers of one name run inside Post itself, in the order they were added, and an observer of
// another name is not called.
TEST(NotificationCenter, DeliversByNameSynchronously) {
  NotificationCenter center;
  std::vector<std::string> seen;
  const auto a = center.AddObserver("com.example.a", [&](std::string_view name, const void*) {
    seen.push_back("first " + std::string(name));
  });
  center.AddObserver("com.example.a", [&](std::string_view, const void* object) {
    // The object given to Post reaches each observer: &center in the first post, nullptr in the
    // second, which is why only "second" appears after the first observer goes.
    seen.push_back(object == &center ? "second with centre" : "second");
  });
  center.AddObserver("com.example.b", [&](std::string_view, const void*) { seen.push_back("b"); });

  center.Post("com.example.a", &center);
  EXPECT_EQ(seen, (std::vector<std::string>{"first com.example.a", "second with centre"}));

  center.RemoveObserver(a);
  center.RemoveObserver(12345);  // unknown: nothing happens
  seen.clear();
  center.Post("com.example.a", nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"second"}));
}

TEST(NotificationCenter, ObserverMayRemoveItself) {
  NotificationCenter center;
  int calls = 0;
  // Captured by reference, so the handler reads the token assigned once AddObserver returns; one
  // call over two posts shows the removal holds from the next Post.
  NotificationCenter::Token token = 0;
  token = center.AddObserver("n", [&](std::string_view, const void*) {
    ++calls;
    center.RemoveObserver(token);
  });
  center.Post("n", nullptr);
  center.Post("n", nullptr);
  EXPECT_EQ(calls, 1);
}

// An eventfd made readable on demand.
struct Signal {
  // Non-blocking, so Clear on an empty counter returns at once instead of blocking the handler.
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ~Signal() { ::close(fd); }
  void Raise() const {
    const std::uint64_t one = 1;
    // ASSERT here only returns from Raise on failure, not from the calling test.
    ASSERT_EQ(::write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  }
  void Clear() const {
    std::uint64_t v;
    (void)!::read(fd, &v, sizeof v);
  }
};

TEST(RunLoop, RunsHandlersOfReadableSourcesOnly) {
  RunLoop loop;
  Signal a, b;
  int ran_a = 0, ran_b = 0;
  loop.AddSource(a.fd, [&] {
    ++ran_a;
    a.Clear();
  });
  const auto id_b = loop.AddSource(b.fd, [&] {
    ++ran_b;
    b.Clear();
  });
  // With 0ms nothing waits; the result is the number of handlers run, 0 before raising and 1 after
  // raising a.
  EXPECT_EQ(loop.RunOnce(0ms), 0);
  a.Raise();
  EXPECT_EQ(loop.RunOnce(0ms), 1);
  EXPECT_EQ(ran_a, 1);
  EXPECT_EQ(ran_b, 0);

  // b is raised only after removal, so the zero count shows a removed source is no longer watched.
  loop.RemoveSource(id_b);
  b.Raise();
  EXPECT_EQ(loop.RunOnce(0ms), 0);
  EXPECT_EQ(ran_b, 0);
}

TEST(RunLoop, HandlerRemovingAnotherSourceOfTheSameRound) {
  RunLoop loop;
  Signal a, b;
  int ran_b = 0;
  RunLoop::SourceId id_b = 0;
  loop.AddSource(a.fd, [&] {
    a.Clear();
    loop.RemoveSource(id_b);
  });
  id_b = loop.AddSource(b.fd, [&] { ++ran_b; });
  a.Raise();
  b.Raise();
  // Both descriptors were readable in this round, yet b's handler does not run once a's handler
  // has removed it.
  EXPECT_EQ(loop.RunOnce(0ms), 1);
  EXPECT_EQ(ran_b, 0);
}

TEST(RunLoop, StopFromAnotherThreadEndsRun) {
  auto loop = RunLoop::Current();
  // Repeated calls on one thread give the same shared loop.
  EXPECT_EQ(loop, RunLoop::Current());
  std::shared_ptr<RunLoop> other;
  std::thread([&] { other = RunLoop::Current(); }).join();
  EXPECT_NE(other, loop);  // each thread has its own, kept alive by holders

  // Stop may land before Run starts; the test needs Run to return either way.
  std::thread stopper([&] { loop->Stop(); });
  loop->Run();  // returns once Stop() has been called
  stopper.join();
}

}  // namespace
}  // namespace qirna::notify
