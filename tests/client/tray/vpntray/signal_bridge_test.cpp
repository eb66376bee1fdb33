// Real signals through the bridge: sent to the process, raised on another
// thread, aimed at one thread; each reaches its function on the main thread,
// inside the event loop and never inside the handler, and a burst is one
// call per signal.
#include "client/tray/vpntray/signal_bridge.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <latch>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include "client/tray/vpntray/mainthread.h"
#include "tests/support/testing/events.h"

namespace qirna::vpntray {
namespace {

using qirna::testing::ProcessEventsUntil;

struct Call {
  int signal;
  bool onMainThread;
};

class SignalBridgeTest : public ::testing::Test {
 protected:
  std::function<void(int)> Recorder() {
    return [this](int signal) { calls_.push_back({signal, std::this_thread::get_id() == main_}); };
  }

  const std::thread::id main_ = std::this_thread::get_id();
  std::vector<Call> calls_;
};

enum class Sender { Process, OtherThreadRaises, AimedAtOtherThread };

struct SendCase {
  const char* name;
  int signal;
  Sender sender;
};

void PrintTo(const SendCase& c, std::ostream* out) {
  *out << c.name;
}

void Send(int signal, Sender sender) {
  switch (sender) {
    case Sender::Process:
      ASSERT_EQ(::kill(::getpid(), signal), 0);
      break;
    case Sender::OtherThreadRaises:
      std::thread([signal] { ::raise(signal); }).join();
      break;
    case Sender::AimedAtOtherThread: {
      std::latch ready(1), done(1);
      std::thread t([&] {
        ready.count_down();
        done.wait();
      });
      ready.wait();
      ASSERT_EQ(::pthread_kill(t.native_handle(), signal), 0);
      done.count_down();
      t.join();
      break;
    }
  }
}

class SignalDelivery : public SignalBridgeTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(SignalDelivery, ReachesTheMainThreadInItsEventLoop) {
  const SendCase& c = GetParam();
  SignalBridge bridge({SIGTERM, SIGINT, SIGHUP}, Recorder());
  ASSERT_NO_FATAL_FAILURE(Send(c.signal, c.sender));
  EXPECT_TRUE(calls_.empty()) << "called before the event loop ran";
  ASSERT_TRUE(ProcessEventsUntil([&] { return !calls_.empty(); }, std::chrono::seconds(5)));
  // Anything else already sent would have come with it.
  QCoreApplication::processEvents();
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].signal, c.signal);
  EXPECT_TRUE(calls_[0].onMainThread);
}

INSTANTIATE_TEST_SUITE_P(
    Senders, SignalDelivery,
    ::testing::Values(SendCase{"TermToTheProcess", SIGTERM, Sender::Process},
                      SendCase{"IntRaisedOnAnotherThread", SIGINT, Sender::OtherThreadRaises},
                      SendCase{"HupAimedAtAnotherThread", SIGHUP, Sender::AimedAtOtherThread}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignalBridgeTest, ABurstBeforeTheLoopRunsIsOneCallPerSignal) {
  SignalBridge bridge({SIGTERM, SIGHUP}, Recorder());
  std::thread([] {
    for (int i = 0; i < 10000; ++i) ::raise(SIGHUP);
    ::raise(SIGTERM);
  }).join();
  ASSERT_TRUE(ProcessEventsUntil([&] { return calls_.size() >= 2; }, std::chrono::seconds(5)));
  QCoreApplication::processEvents();
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].signal, SIGHUP);
  EXPECT_EQ(calls_[1].signal, SIGTERM);

  // Once read, the same signal is a new call.
  ::raise(SIGHUP);
  ASSERT_TRUE(ProcessEventsUntil([&] { return calls_.size() == 3; }, std::chrono::seconds(5)));
  EXPECT_EQ(calls_[2].signal, SIGHUP);
}

TEST_F(SignalBridgeTest, GivesTheSignalsTheirEarlierDispositionsBack) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &saved), 0);
  { SignalBridge bridge({SIGHUP, SIGTERM}, Recorder()); }
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGHUP, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  ::sigaction(SIGHUP, &saved, nullptr);
}

// A failure of the function must not unwind through Qt's event dispatch: it
// ends the loop and comes out after it.
TEST_F(SignalBridgeTest, AFailureOfItsFunctionLeavesTheLoopAndIsRethrownAfterIt) {
  SignalBridge bridge({SIGTERM}, [](int) { throw std::runtime_error("no shut-down"); });
  ::raise(SIGTERM);
  QTimer::singleShot(10000, [] { QCoreApplication::exit(7); });  // not hung
  EXPECT_EQ(QCoreApplication::exec(), 1);
  EXPECT_THROW(RethrowHeldFailure(), std::runtime_error);
}

}  // namespace
}  // namespace qirna::vpntray

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  qirna::vpntray::BindMainThread();
  return RUN_ALL_TESTS();
}
