// The client event loop over the real Qt menu: what each status event does
// to the disconnectable flag, the Connect/Disconnect label and the
// notifications, the "client event: " records, and the Shutdown hand-off.
//
// This program installs its own notification sender in the native layer in
// place of the D-Bus one: it records every notification where the native
// layer receives it, on the main thread, together with the label item 101
// shows at that moment. Label changes are
// recorded there too, so the order in which both take effect on the main
// thread can be compared with the order of the loop's calls.
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QAction>
#include <QDialog>
#include <QTimer>

#include <gtest/gtest.h>

#include "client/tray/vpntray.h"
#include "client/tray/vpntray/mainthread.h"
#include "client/tray/vpntray/native.h"
#include "common/errors/errors.h"
#include "tests/client/tray/fake_agent.h"
#include "tests/client/tray/support.h"
#include "tests/support/testing/events.h"
#include "tests/support/testing/log_capture.h"

namespace qirna::vpntray::testing {
namespace {

std::mutex g_mu;
std::vector<std::string> g_effects;
std::thread::id g_mainThread;

void Effect(std::string what) {
  if (std::this_thread::get_id() != g_mainThread) what += " (off the main thread)";
  std::lock_guard lock(g_mu);
  g_effects.push_back(std::move(what));
}

std::vector<std::string> TakeEffects() {
  std::lock_guard lock(g_mu);
  return std::exchange(g_effects, {});
}

std::string ConnectLabel() {
  if (!tray::trayapp || tray::trayapp->menu == 0) return "(no menu)";
  return Item(tray::trayapp->menu, ItemConnect)->text().toStdString();
}

void RecordNotification(const char* title, const char* text) {
  Effect(std::string("notify ") + title + ": " + text + " [" + ConnectLabel() + "]");
}

}  // namespace
}  // namespace qirna::vpntray::testing

namespace qirna::vpntray {
namespace {

using namespace testing;
using qirna::testing::LogCapture;
using qirna::testing::ProcessEventsUntil;
using qirna::testing::Record;
using Strings = std::vector<std::string>;
using event::VPNStatus;

event::VPNStatusEvent Event(VPNStatus status, std::string type = event::StatusEventType,
                            std::shared_ptr<const errors::VPNError> error = nullptr) {
  event::VPNStatusEvent e;
  e.Time = 1700000000;
  e.Type = std::move(type);
  e.Status = status;
  e.Error = std::move(error);
  return e;
}

std::shared_ptr<const errors::VPNError> Err(std::string type, std::string message) {
  return std::make_shared<const errors::VPNError>(
      errors::VPNError{std::move(type), std::move(message)});
}

// Runs the loop on its own thread inside the tray's run loop.
class EventLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_mainThread = std::this_thread::get_id();
    tray::trayapp = std::make_unique<TrayApp>();
    tray::trayapp->Servers = {"test"};
    tray::trayapp->Callback = tray::onItemClicked;
    agent = std::make_shared<FakeAgent>();
    tray::client = agent;
    tray::disconnectable = false;
    TakeEffects();
  }
  void TearDown() override {
    tray::client = nullptr;
    tray::trayapp = nullptr;
  }

  // Starts the loop once the menu exists and records every label change.
  void Start() {
    QObject::connect(Item(tray::trayapp->menu, ItemConnect), &QAction::changed,
                     [] { Effect("label " + ConnectLabel()); });
    loop = std::thread(tray::clientEventLoop, std::ref(done), std::ref(doneChan));
  }

  // Hands the events to the loop, then waits until the work it handed to
  // the main thread has run there.
  void Feed(const std::vector<event::VPNStatusEvent>& events) {
    for (const auto& e : events) Deliver(e);
    // The loop took this one only after it had finished with the last.
    Deliver(Event(VPNStatus::Invalid, "sync"));
    // Queued behind everything the loop handed over.
    std::atomic<bool> reached{false};
    std::thread([&] { RunOnMainThread([&] { reached = true; }); }).join();
    EXPECT_TRUE(ProcessEventsUntil([&] { return reached.load(); }));
  }

  // What the events did, in the loop started inside the tray's run loop:
  // the effects on the main thread and the records written.
  struct Outcome {
    Strings effects, records;
  };
  Outcome FeedWhileRunning(const std::vector<event::VPNStatusEvent>& events) {
    Outcome out;
    RunWith(*tray::trayapp, [&] {
      Start();
      LogCapture logs;
      Feed(events);
      out.records = logs.Records();
      out.effects = TakeEffects();
      Stop();
    });
    return out;
  }

  // Ends the loop through the hand-off.
  void Stop() {
    done = true;
    Deliver(Event(VPNStatus::Shutdown));
    EXPECT_EQ(ReceiveDone(), std::optional<bool>(true));
    loop.join();
  }

  // A send the loop must take soon. When it does not, the test fails and
  // both channels are closed, which frees the loop and this thread.
  void Deliver(const event::VPNStatusEvent& e) {
    auto sent = std::async(std::launch::async, [&] { return agent->events->Send(e); });
    if (sent.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return;
    ADD_FAILURE() << "the loop did not take " << e.String();
    Unblock();
  }

  // The hand-off, or none when it does not come.
  std::optional<bool> ReceiveDone() {
    auto received = std::async(std::launch::async, [&] { return doneChan.Receive(); });
    if (received.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
      return received.get();
    ADD_FAILURE() << "no hand-off on doneChan";
    Unblock();
    return std::nullopt;
  }

  void Unblock() {
    doneChan.Close();
    agent->events->Close();
  }

  std::shared_ptr<FakeAgent> agent;
  std::atomic<bool> done{false};
  Channel<bool> doneChan{0};
  std::thread loop;
};

// One event from a known state: the flag and label before it, the flag
// after it, and what reached the main thread, in order.
struct RowCase {
  const char* name;
  bool flagBefore;
  event::VPNStatusEvent event;
  bool flagAfter;
  Strings effects;
};

void PrintTo(const RowCase& c, std::ostream* os) {
  *os << c.name;
}

class EventRowTest : public EventLoopTest, public ::testing::WithParamInterface<RowCase> {};

TEST_P(EventRowTest, ActsByTheTable) {
  const RowCase& c = GetParam();
  Strings effects, records;
  RunWith(*tray::trayapp, [&] {
    Start();
    tray::disconnectable = c.flagBefore;
    tray::trayapp->SetConnected(c.flagBefore);  // on the main thread: at once
    TakeEffects();
    {
      LogCapture logs;
      Feed({c.event});
      records = logs.Records();
    }
    effects = TakeEffects();
    EXPECT_EQ(tray::disconnectable.load(), c.flagAfter);
    Stop();
  });
  EXPECT_EQ(effects, c.effects);
  ASSERT_GE(records.size(), 1u);
  EXPECT_EQ(records[0], Record("info", "client event: " + c.event.String()));
}

const std::string kTitle = "Qirna VPN Client: ";

INSTANTIATE_TEST_SUITE_P(
    Table, EventRowTest,
    ::testing::Values(
        RowCase{"Disconnected",
                true,
                Event(VPNStatus::Disconnected),
                false,
                {"label Connect", "notify " + kTitle + "VPN is now disconnected [Connect]"}},
        RowCase{
            "Connecting",
            false,
            Event(VPNStatus::Connecting),
            true,
            {"notify " + kTitle + "Establishing VPN connection... [Connect]", "label Disconnect"}},
        RowCase{"Connected",
                false,
                Event(VPNStatus::Connected),
                true,
                {"label Disconnect", "notify " + kTitle + "VPN is now connected [Disconnect]"}},
        RowCase{"ReassertingWhileUp",
                true,
                Event(VPNStatus::Reasserting),
                true,
                {"notify " + kTitle + "VPN connection lost, reconnecting... [Disconnect]"}},
        RowCase{"ReassertingWhileDown",
                false,
                Event(VPNStatus::Reasserting),
                false,
                {"notify " + kTitle + "VPN connection lost, reconnecting... [Connect]"}},
        RowCase{"AuthenticationFailed",
                true,
                Event(VPNStatus::Error, event::StatusEventType,
                      Err("auth_fail", "authentication failed")),
                false,
                {"label Connect", "notify " + kTitle + "VPN authentication failed [Connect]"}},
        RowCase{
            "SameMessageOtherType",
            true,
            Event(VPNStatus::Error, event::StatusEventType, Err("tls", "authentication failed")),
            false,
            {"label Connect", "notify " + kTitle + "Fatal error: authentication failed [Connect]"}},
        RowCase{"AuthTypeOtherMessage",
                true,
                Event(VPNStatus::Error, event::StatusEventType, Err("auth_fail", "token expired")),
                false,
                {"label Connect", "notify " + kTitle + "Fatal error: token expired [Connect]"}},
        RowCase{"ErrorWithoutError",
                true,
                Event(VPNStatus::Error),
                false,
                {"label Connect", "notify " + kTitle + "Fatal error: <nil> [Connect]"}},
        RowCase{"Invalid", true, Event(VPNStatus::Invalid), true, {}},
        RowCase{"Initializing", false, Event(VPNStatus::Initializing), false, {}},
        RowCase{"Disconnecting", true, Event(VPNStatus::Disconnecting), true, {}},
        RowCase{"UnknownState", true, Event(static_cast<VPNStatus>(42)), true, {}},
        RowCase{"ShutdownBeforeDone", true, Event(VPNStatus::Shutdown), true, {}},
        RowCase{"OtherTypeIsOnlyLogged", false, Event(VPNStatus::Connected, "Status"), false, {}},
        RowCase{"EmptyTypeIsOnlyLogged", true, Event(VPNStatus::Disconnected, ""), true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EventLoopTest, LabelsAndNotificationsTakeEffectInTheOrderOfTheCalls) {
  const std::vector<event::VPNStatusEvent> events = {
      Event(VPNStatus::Connecting),
      Event(VPNStatus::Connected),
      Event(VPNStatus::Connected),  // the same state twice: notified twice
      Event(VPNStatus::Reasserting),
      Event(VPNStatus::Disconnected),
      Event(VPNStatus::Connected),
      Event(VPNStatus::Error, event::StatusEventType, Err("auth_fail", "authentication failed")),
      Event(VPNStatus::Connecting),
      Event(VPNStatus::Error),
  };
  // The main thread handles nothing while the events go in: everything the
  // loop hands over is queued, and must come out in order.
  const auto [effects, records] = FeedWhileRunning(events);
  EXPECT_EQ(effects, (Strings{
                         "notify " + kTitle + "Establishing VPN connection... [Connect]",
                         "label Disconnect",
                         // Relabelled with the same text: nothing changes.
                         "notify " + kTitle + "VPN is now connected [Disconnect]",
                         "notify " + kTitle + "VPN is now connected [Disconnect]",
                         "notify " + kTitle + "VPN connection lost, reconnecting... [Disconnect]",
                         "label Connect",
                         "notify " + kTitle + "VPN is now disconnected [Connect]",
                         "label Disconnect",
                         "notify " + kTitle + "VPN is now connected [Disconnect]",
                         "label Connect",
                         "notify " + kTitle + "VPN authentication failed [Connect]",
                         "notify " + kTitle + "Establishing VPN connection... [Connect]",
                         "label Disconnect",
                         "label Connect",
                         "notify " + kTitle + "Fatal error: <nil> [Connect]",
                     }));
  Strings expected;
  for (const auto& e : events) expected.push_back(Record("info", "client event: " + e.String()));
  expected.push_back(Record("info", "client event: " + Event(VPNStatus::Invalid, "sync").String()));
  EXPECT_EQ(records, expected);
}

// What the helper writes into an event reaches a notification and the
// event's record cut to 1,024 bytes at a whole character, "..." after it;
// texts of that length or less are shown whole.
TEST_F(EventLoopTest, LongTextsFromTheHelperAreCutInNotificationsAndRecords) {
  // 15 MiB: "x", then two-byte characters; the 1,024th byte starts one.
  std::string huge = "x";
  while (huge.size() < 15 * 1024 * 1024) huge += "\xC3\xA9";
  std::string cut = "x";
  while (cut.size() < 1023) cut += "\xC3\xA9";
  cut += "...";
  const std::string whole(1024, 'w');
  const std::string longType(2 * 1024 * 1024, 'T');
  const std::vector<event::VPNStatusEvent> events = {
      Event(VPNStatus::Error, event::StatusEventType, Err("tls", huge)),
      Event(VPNStatus::Error, event::StatusEventType, Err("tls", whole)),
      Event(VPNStatus::Connected, longType, Err(longType, huge)),
  };
  const auto [effects, records] = FeedWhileRunning(events);
  EXPECT_EQ(effects, (Strings{
                         "notify " + kTitle + "Fatal error: " + cut + " [Connect]",
                         "notify " + kTitle + "Fatal error: " + whole + " [Connect]",
                     }));
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records[0],
            Record("info",
                   "client event: " +
                       Event(VPNStatus::Error, event::StatusEventType, Err("tls", cut)).String()));
  EXPECT_EQ(records[1], Record("info", "client event: " + events[1].String()));
  EXPECT_EQ(
      records[2],
      Record(
          "info",
          "client event: " +
              Event(VPNStatus::Connected, std::string(1024, 'T') + "...", Err("", cut)).String()));
}

// While the main thread takes nothing (a slow Connect call holds it), the
// loop hands over a bounded number of labels and notifications and then
// waits; so the events stay in the channel, and the polling thread, which
// waits while the channel is full, polls no more. Nothing is lost.
TEST_F(EventLoopTest, AMainThreadThatTakesNothingHoldsTheLoopBack) {
  // Each Connected event hands over a label and a notification.
  const std::size_t fitting = kMaxPendingHandOffs / 2;
  Strings effects;
  RunWith(*tray::trayapp, [&] {
    Start();
    for (std::size_t i = 0; i < fitting; ++i) Deliver(Event(VPNStatus::Connected));
    // Taken, but its label waits for room; the next event is not taken.
    Deliver(Event(VPNStatus::Connected));
    auto next = std::async(std::launch::async,
                           [&] { return agent->events->Send(Event(VPNStatus::Disconnected)); });
    EXPECT_EQ(next.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // The main thread runs again: everything takes effect, in order.
    EXPECT_TRUE(ProcessEventsUntil(
        [&] { return next.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    Feed({});
    effects = TakeEffects();
    Stop();
  });
  Strings expected = {"label Disconnect"};
  for (std::size_t i = 0; i <= fitting; ++i)
    expected.push_back("notify " + kTitle + "VPN is now connected [Disconnect]");
  expected.push_back("label Connect");
  expected.push_back("notify " + kTitle + "VPN is now disconnected [Connect]");
  EXPECT_EQ(effects, expected);
}

// A shut-down that runs inside the run loop (the display is gone, a signal
// comes while a dialog is up) closes the hand-off first: then the loop, even
// one waiting for room, goes on to the Shutdown the shut-down waits for.
TEST_F(EventLoopTest, AShutDownInsideTheRunLoopIsNotWaitedFor) {
  RunWith(*tray::trayapp, [&] {
    Start();
    // The main thread takes nothing from here on: one notification each
    // fills the hand-off, and the loop waits with the last one taken.
    for (std::size_t i = 0; i <= kMaxPendingHandOffs; ++i) Deliver(Event(VPNStatus::Reasserting));
    tray::trayapp->CloseHandOff();
    done = true;
    Deliver(Event(VPNStatus::Shutdown));
    EXPECT_EQ(ReceiveDone(), std::optional<bool>(true));
  });
  // Joined once the run loop has ended, which frees a loop still waiting.
  loop.join();
  // What was queued before the close runs in the next loop: not in the next
  // case's.
  RunWith(*tray::trayapp, [] {});
  TakeEffects();
}

// A modal dialog (a prompt, the open panel) runs an event loop of its own,
// which takes what the event loop hands over: a flood while it is up does
// not wait for it to close.
TEST_F(EventLoopTest, AModalDialogTakesWhatIsHandedOver) {
  const int count = 10 * static_cast<int>(kMaxPendingHandOffs);
  std::atomic<bool> fed{false};
  bool closedByTimeout = false;
  RunWith(*tray::trayapp, [&] {
    Start();
    std::thread feeder([&] {
      for (int i = 0; i < count; ++i) agent->events->Send(Event(VPNStatus::Reasserting));
      fed = true;
    });
    QDialog dialog;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      if (fed) dialog.accept();
    });
    poll.start(5);
    QTimer::singleShot(10000, &dialog, [&] {
      closedByTimeout = true;
      dialog.reject();
    });
    dialog.exec();
    if (closedByTimeout) agent->events->Close();  // frees the feeder
    feeder.join();
    Feed({});
    Stop();
  });
  EXPECT_FALSE(closedByTimeout) << "the events waited for the dialog to close";
  EXPECT_EQ(TakeEffects().size(), static_cast<std::size_t>(count));
}

// Once the tray's run loop has ended, nothing runs what is handed over: the
// loop must not wait for the main thread, which then waits in the shut-down
// for the Shutdown hand-off, behind the helper's last events.
TEST_F(EventLoopTest, AfterTheRunLoopTheLoopNeverWaitsForTheMainThread) {
  RunWith(*tray::trayapp, [&] { Start(); });
  // Far more than the hand-off holds, and nothing takes them.
  for (int i = 0; i < 10 * static_cast<int>(kMaxPendingHandOffs); ++i)
    Deliver(Event(i % 2 ? VPNStatus::Disconnected : VPNStatus::Connected));
  Stop();
  EXPECT_FALSE(tray::disconnectable.load());  // the flag followed them all
  // Dropped: a loop run later shows none of them.
  TakeEffects();
  RunWith(*tray::trayapp, [] {});
  EXPECT_EQ(TakeEffects(), Strings{});
}

TEST_F(EventLoopTest, EventsBeforeTheMenuExistsAreShownOnceItDoes) {
  // The loop starts just before the tray runs.
  loop = std::thread(tray::clientEventLoop, std::ref(done), std::ref(doneChan));
  Deliver(Event(VPNStatus::Connected));
  Deliver(Event(VPNStatus::Invalid, "sync"));
  RunWith(*tray::trayapp, [&] {
    EXPECT_TRUE(ProcessEventsUntil([] { return ConnectLabel() == "Disconnect"; }));
    EXPECT_TRUE(ProcessEventsUntil([] {
      std::lock_guard lock(g_mu);
      return !g_effects.empty();
    }));
    Stop();
  });
  EXPECT_EQ(TakeEffects(), Strings{"notify " + kTitle + "VPN is now connected [Disconnect]"});
}

TEST_F(EventLoopTest, ShutdownIsHandedOverOnlyOnceDoneIsSet) {
  loop = std::thread(tray::clientEventLoop, std::ref(done), std::ref(doneChan));
  LogCapture logs;
  Deliver(Event(VPNStatus::Shutdown));
  Deliver(Event(VPNStatus::Invalid, "sync"));
  // Ignored: nothing waits on the hand-off, and the loop takes more events.
  EXPECT_EQ(doneChan.TryReceive(), std::nullopt);

  done = true;
  Deliver(Event(VPNStatus::Shutdown));
  EXPECT_EQ(ReceiveDone(), std::optional<bool>(true));
  loop.join();
  const Strings records = logs.Records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records.back(), Record("info", "client event loop finished"));
}

TEST_F(EventLoopTest, AClosedEventChannelEndsTheLoopWithoutStrandingTheShutdown) {
  loop = std::thread(tray::clientEventLoop, std::ref(done), std::ref(doneChan));
  LogCapture logs;
  agent->events->Close();
  loop.join();
  // The shut-down's wait for the hand-off returns instead of hanging.
  done = true;
  EXPECT_EQ(ReceiveDone(), std::nullopt);
  EXPECT_EQ(logs.Records(), Strings{Record("info", "client event loop finished")});
}

}  // namespace
}  // namespace qirna::vpntray

int main(int argc, char** argv) {
  qirna::vpntray::testing::UsePrivateConfigDir();
  ::testing::InitGoogleTest(&argc, argv);
  setNotificationSender(qirna::vpntray::testing::RecordNotification);
  return RUN_ALL_TESTS();
}
