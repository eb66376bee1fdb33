// The bounded hand-off to the main thread: how many pieces may wait, who
// waits for room, the order, and the end of the loop, after which nothing
// waits and nothing runs.
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include "client/tray/vpntray/handoff.h"
#include "client/tray/vpntray/mainthread.h"
#include "tests/support/testing/events.h"

namespace qirna::vpntray {
namespace {

using namespace std::chrono_literals;
using qirna::testing::ProcessEventsUntil;

// Long enough for a thread that is free to go on to have done so; used only
// to see that one that must wait still does.
constexpr auto kSettle = 200ms;

// A thread that hands `count` numbered pieces over; each records its number
// and whether it ran on the main thread.
class Producer {
 public:
  Producer(MainThreadHandOff& handoff, int count)
      : thread_([this, &handoff, count] {
          for (int i = 0; i < count; ++i) {
            handoff.Hand([this, i] {
              std::lock_guard lock(mu_);
              ran_.push_back(OnMainThread() ? i : -1);
            });
            ++handed_;
          }
        }) {}
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  int Handed() const { return handed_; }
  std::vector<int> Ran() {
    std::lock_guard lock(mu_);
    return ran_;
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<int> handed_{0};
  std::mutex mu_;
  std::vector<int> ran_;
  std::jthread thread_;
};

// The pieces queued before this point have run.
void Drain() {
  std::atomic<bool> reached{false};
  std::thread([&] { RunOnMainThread([&] { reached = true; }); }).join();
  ASSERT_TRUE(ProcessEventsUntil([&] { return reached.load(); }));
}

std::vector<int> Upto(int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(i);
  return v;
}

TEST(MainThreadHandOffTest, AtMostCapacityWaitAndTheNextWaitsForTheMainThread) {
  MainThreadHandOff handoff(4);
  Producer producer(handoff, 10);
  // The main thread runs nothing: four are handed over, the fifth waits.
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(producer.Handed(), 4);
  EXPECT_TRUE(producer.Ran().empty());

  // Each piece that runs makes room for the next: all of them run, on the
  // main thread, in the order handed over.
  ASSERT_TRUE(ProcessEventsUntil([&] { return producer.Ran().size() == 10; }));
  EXPECT_EQ(producer.Ran(), Upto(10));
  EXPECT_EQ(producer.Handed(), 10);
}

TEST(MainThreadHandOffTest, ClosingFreesTheWaitingAndDropsWhatComesAfter) {
  MainThreadHandOff handoff(2);
  Producer producer(handoff, 5);
  std::this_thread::sleep_for(kSettle);
  ASSERT_EQ(producer.Handed(), 2);

  // The loop has ended: the third is freed and dropped, so are the rest.
  handoff.Close();
  producer.Join();
  EXPECT_EQ(producer.Handed(), 5);
  // Those queued before still run when a loop runs again; nothing else.
  Drain();
  EXPECT_EQ(producer.Ran(), Upto(2));

  // Open again: handed over and run as before.
  handoff.Open();
  Producer again(handoff, 3);
  ASSERT_TRUE(ProcessEventsUntil([&] { return again.Ran().size() == 3; }));
  EXPECT_EQ(again.Ran(), Upto(3));
}

TEST(MainThreadHandOffTest, OnTheMainThreadWorkRunsAtOnce) {
  MainThreadHandOff handoff(1);
  Producer producer(handoff, 1);
  std::this_thread::sleep_for(kSettle);
  ASSERT_EQ(producer.Handed(), 1);  // the one place is taken
  // Neither the full place nor a closed hand-off holds the main thread.
  for (bool closed : {false, true}) {
    if (closed) handoff.Close();
    bool ran = false;
    handoff.Hand([&] { ran = true; });
    EXPECT_TRUE(ran) << "closed " << closed;
  }
  Drain();
  EXPECT_EQ(producer.Ran(), Upto(1));
}

TEST(MainThreadHandOffTest, WorkThatFailsStillGivesBackItsPlace) {
  MainThreadHandOff handoff(1);
  std::thread([&] { handoff.Hand([] { throw std::runtime_error("handed over"); }); }).join();
  // The failure ends the loop that runs it and is kept for its owner.
  QCoreApplication::exec();
  EXPECT_THROW(RethrowHeldFailure(), std::runtime_error);
  // Its place is free again: the next one is handed over without waiting.
  Producer producer(handoff, 1);
  producer.Join();
  EXPECT_EQ(producer.Handed(), 1);
  Drain();
  EXPECT_EQ(producer.Ran(), Upto(1));
}

}  // namespace
}  // namespace qirna::vpntray

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  qirna::vpntray::BindMainThread();
  return RUN_ALL_TESTS();
}
