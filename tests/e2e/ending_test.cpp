// End-to-end cases of how the client ends (the fixture: tests/e2e/fixture.h):
// the session's signals and a lost X server run the same shut-down as Quit,
// a failure nothing handles ends with status 2, no display with status 1,
// and a second client of the same user gives way to the first.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/e2e/fixture.h"
#include "tests/support/testing/x_server.h"

namespace qirna::e2e {
namespace {

constexpr char kPoll[] = "could not call poll RPC: ";

class Ending : public EndToEnd {
 protected:
  // A complete profile (both secrets in it) for `server`, stored sealed in
  // the preferences as an import stores it: the client loads it at start
  // and Connect needs no dialog.
  void StoreProfile(const std::string& server) {
    ProfileSpec spec = CompleteProfileSpec();
    spec.fields["server"] = server;
    const std::string profile_dir = dir_ + "/stored-profile";
    std::filesystem::create_directories(profile_dir);
    const std::string json = ReadFile(MakeProfile(profile_dir, "stored.qirnaprofile", spec));
    const auto sealed = crypt::NewMacCryptor()->Encrypt(json, "");
    ASSERT_TRUE(sealed) << sealed.error().Message();
    QSettings prefs(QString::fromStdString(PreferencesFile()), QSettings::IniFormat);
    prefs.setValue(QStringLiteral("ProfileData"),
                   QByteArray(sealed->data(), static_cast<qsizetype>(sealed->size())));
    prefs.sync();
    ASSERT_EQ(prefs.status(), QSettings::NoError);
  }

  // Connect clicked, and the helper's events seen as notifications and label.
  void Connect() {
    const std::size_t from = NotificationCount();
    ASSERT_NO_FATAL_FAILURE(Click("Connect"));
    ASSERT_THAT(WaitForNotified(from, 2),
                ElementsAre("Establishing VPN connection...", "VPN is now connected"));
    ASSERT_TRUE(WaitForLabel("Disconnect"));
  }

  // The shut-down's records after `first`, in order: with a connection in
  // place the forced disconnect and the wait for the helper's Shutdown.
  static void ExpectTheShutDownAfter(const Client& client, const std::string& first,
                                     bool connected) {
    const auto messages = client.Messages();
    const std::size_t start = IndexOf(messages, first);
    const std::size_t still = IndexOf(messages, "exiting, but client still connected");
    const std::size_t waiting = IndexOf(messages, "waiting for disconnect state");
    const std::size_t shutdown =
        IndexOfPrefix(messages, "client event: VPNStatusEvent[Status=Shutdown ");
    const std::size_t now = IndexOf(messages, "exiting now");
    ASSERT_NE(start, std::string::npos) << "no record \"" << first << "\"";
    ASSERT_NE(now, std::string::npos) << "no \"exiting now\"";
    if (connected) {
      ASSERT_NE(shutdown, std::string::npos) << "the end did not wait for Shutdown";
      EXPECT_LT(start, still);
      EXPECT_LT(still, waiting);
      EXPECT_LT(waiting, now);
      // The event loop logs the helper's Shutdown on its own thread, as soon
      // as the forced disconnect has made it: before or after "waiting for
      // disconnect state", but always before the end.
      EXPECT_LT(still, shutdown);
      EXPECT_LT(shutdown, now);
    } else {
      EXPECT_LT(start, now);
      EXPECT_EQ(still, std::string::npos);
      EXPECT_EQ(waiting, std::string::npos);
    }
  }

  // What the helper saw: the status asked at the end and, with a connection
  // in place, a forced disconnect after it.
  static void ExpectTheHelperSawTheEnd(const Helper& helper, bool connected) {
    if (connected) {
      EXPECT_THAT(helper.Calls(),
                  ElementsAre("VPNAuth.Auth", "VPNServiceProxy.Connect", "VPNServiceProxy.Status",
                              "VPNServiceProxy.Disconnect"));
      EXPECT_EQ(helper.LastRequest("VPNServiceProxy.Disconnect")["params"][0].value("force", false),
                true);
    } else {
      EXPECT_THAT(helper.Calls(), ElementsAre("VPNAuth.Auth", "VPNServiceProxy.Status"));
    }
  }
};

// ---- the session's signals ----

struct SignalCase {
  const char* name;
  int signal;
  bool connected;
};

void PrintTo(const SignalCase& c, std::ostream* out) {
  *out << c.name;
}

class SessionSignal : public Ending, public ::testing::WithParamInterface<SignalCase> {};

// A desktop session sends SIGTERM at logout; SIGINT is Ctrl-C, SIGHUP a
// closed terminal. Each is Quit: the tunnel is not left up behind a client
// that is gone.
TEST_P(SessionSignal, RunsTheShutDownOfQuitAndExitsZero) {
  const SignalCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(StoreProfile(kServer));
  Helper& helper = StartHelper();
  ASSERT_TRUE(helper.WaitServing()) << helper.Log();
  Client& client = StartClient();
  ASSERT_TRUE(WaitForStatusItem()) << "no status item";
  if (c.connected) {
    ASSERT_NO_FATAL_FAILURE(Connect());
  }

  client.Process().Signal(c.signal);
  const int status = WaitForEnd(client);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << DescribeStatus(status);
  const std::string record = std::string("shutting down on SIG") + ::sigabbrev_np(c.signal);
  ASSERT_NO_FATAL_FAILURE(ExpectTheShutDownAfter(client, record, c.connected));
  EXPECT_EQ(client.Find(record)->level, "info");
  ExpectTheHelperSawTheEnd(helper, c.connected);
  EXPECT_TRUE(Eventually([&] { return harness_.Items().empty(); }, 20s)) << "the item stayed";
}

INSTANTIATE_TEST_SUITE_P(Signals, SessionSignal,
                         ::testing::Values(SignalCase{"TermWhileConnected", SIGTERM, true},
                                           SignalCase{"IntWhileConnected", SIGINT, true},
                                           SignalCase{"HupWhileConnected", SIGHUP, true},
                                           SignalCase{"TermWhileDisconnected", SIGTERM, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The prompt runs inside the import's click. A signal there ends the process
// from inside: the prompt must not read as cancelled to an import that goes
// on to replace the stored profile with one that lacks its password.
TEST_F(Ending, SignalWhileThePromptIsUpEndsWithoutFinishingTheImport) {
  ASSERT_NO_FATAL_FAILURE(StoreProfile(kServer));
  const nlohmann::json stored = StoredProfile();
  ASSERT_TRUE(stored.is_object());
  ProfileSpec spec;
  spec.identity_password = kIdentityPassword;
  spec.fields = {{"pkcs12_password", kIdentityPassword},
                 {"username", "from-the-file"},
                 {"server", "other.e2e.test:443"}};
  const std::string profile_dir = dir_ + "/profile";
  std::filesystem::create_directories(profile_dir);
  const std::string path = MakeProfile(profile_dir, "no-password.qirnaprofile", spec);

  Helper& helper = StartHelper();
  ASSERT_TRUE(helper.WaitServing()) << helper.Log();
  Client& client = StartClient();
  ASSERT_TRUE(WaitForStatusItem()) << "no status item";
  std::string prompt;
  ASSERT_NO_FATAL_FAILURE(OpenThePromptOfAnImport(client.Process().Pid(), path, prompt));
  ASSERT_TRUE(client.WaitForMessage("using configuration profile: " + path));

  client.Process().Signal(SIGTERM);
  const int status = WaitForEnd(client);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << DescribeStatus(status);
  ASSERT_NO_FATAL_FAILURE(ExpectTheShutDownAfter(client, "shutting down on SIGTERM", false));
  ExpectTheHelperSawTheEnd(helper, false);
  const nlohmann::json after = StoredProfile();
  EXPECT_TRUE(after == stored) << "the stored profile changed: now server \""
                               << after.value("server", "") << "\", password \""
                               << after.value("password", "") << "\"";
  EXPECT_THAT(Notified(), IsEmpty());
}

// ---- the display ----

class DisplayLost : public Ending, public ::testing::WithParamInterface<bool> {};

// The X server goes away under a running client (logout, an X restart): Qt
// ends the process from inside its run loop. The helper is still there, so
// a connection in place is dropped first; the end is an exit status, not a
// crash in the static destructors.
TEST_P(DisplayLost, EndsWithStatusOneAfterTheShutDown) {
  const bool connected = GetParam();
  ASSERT_NO_FATAL_FAILURE(StoreProfile(kServer));
  qirna::testing::XServer x;
  ASSERT_FALSE(x.Display().empty()) << "Xvfb did not start";
  Helper& helper = StartHelper();
  ASSERT_TRUE(helper.WaitServing()) << helper.Log();
  Client& client = StartClient(QIRNA_CLIENT, {{"DISPLAY", x.Display()}});
  ASSERT_TRUE(WaitForStatusItem()) << "no status item";
  if (connected) {
    ASSERT_NO_FATAL_FAILURE(Connect());
  }

  x.Kill();
  const int status = WaitForEnd(client);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << DescribeStatus(status);
  EXPECT_NE(client.Stderr().find("The X11 connection broke"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(
      ExpectTheShutDownAfter(client, "lost the connection to the display", connected));
  EXPECT_EQ(client.Find("lost the connection to the display")->level, "error");
  ExpectTheHelperSawTheEnd(helper, connected);
}

INSTANTIATE_TEST_SUITE_P(States, DisplayLost, ::testing::Values(true, false), [](const auto& info) {
  return std::string(info.param ? "WhileConnected" : "WhileDisconnected");
});

struct NoDisplayCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> unset;
  const char* record;
};

void PrintTo(const NoDisplayCase& c, std::ostream* out) {
  *out << c.name;
}

class NoDisplay : public Ending, public ::testing::WithParamInterface<NoDisplayCase> {};

// Checked before any helper work: the client ends without having installed
// or started the helper, authenticated or polled. Qt chooses its platform
// itself, as on a user's machine (the desktop here sets QT_QPA_PLATFORM).
TEST_P(NoDisplay, EndsWithStatusOneBeforeTheHelperIsTouched) {
  const NoDisplayCase& c = GetParam();
  Helper& helper = StartHelper();
  ASSERT_TRUE(helper.WaitServing()) << helper.Log();
  Client& client = StartClient(QIRNA_CLIENT, c.env, c.unset);
  const int status = WaitForEnd(client);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << DescribeStatus(status);
  const auto records = client.Records();
  ASSERT_EQ(records.size(), 1u) << client.Stderr();
  EXPECT_EQ(records[0].level, "error");
  EXPECT_EQ(records[0].msg, c.record);
  EXPECT_EQ(client.Stderr().find("Reinstalling"), std::string::npos) << client.Stderr();
  EXPECT_EQ(client.Stdout(), "") << "the helper was installed or started";
  EXPECT_THAT(helper.Requests(), IsEmpty());
  EXPECT_FALSE(Exists(kRegistryJob));
  EXPECT_EQ(StoredVersion(), std::nullopt);
  EXPECT_THAT(Notified(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Environments, NoDisplay,
    ::testing::Values(
        NoDisplayCase{"DisplayUnset",
                      {},
                      {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"},
                      "could not open a display: DISPLAY not set, WAYLAND_DISPLAY not set"},
        NoDisplayCase{"WaylandSocketMissing",
                      {{"WAYLAND_DISPLAY", "wayland-qirna-none"}},
                      {"DISPLAY", "QT_QPA_PLATFORM"},
                      "could not open a display: DISPLAY not set, WAYLAND_DISPLAY "
                      "\"wayland-qirna-none\""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- one client per user ----

TEST_F(Ending, ASecondClientOfTheSameUserGivesWayAtOnce) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  ASSERT_NE(runtime, nullptr) << "with-desktop sets XDG_RUNTIME_DIR";
  Helper& helper = StartHelper();
  ASSERT_TRUE(helper.WaitServing()) << helper.Log();
  Client& first = StartClient();
  ASSERT_TRUE(WaitForStatusItem()) << "no status item";

  Client& second = StartClient();
  int status = WaitForEnd(second);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << DescribeStatus(status);
  const auto records = second.Records();
  ASSERT_EQ(records.size(), 1u) << second.Stderr();
  EXPECT_EQ(records[0].level, "info");
  EXPECT_EQ(records[0].msg, std::string(kProduct) + " is already running for this user: " +
                                runtime + "/com.qirna.VPN.lock is locked");
  EXPECT_EQ(second.Stdout(), "") << "the second client touched the helper";
  EXPECT_THAT(helper.Calls(), ElementsAre("VPNAuth.Auth"));
  EXPECT_EQ(harness_.Items().size(), 1u);

  // The first goes on as before, and once it has ended the next start runs.
  ASSERT_NO_FATAL_FAILURE(Click("Connect"));
  EXPECT_THAT(WaitForNotified(0, 1), ElementsAre("A configuration profile must first be imported"));
  ASSERT_NO_FATAL_FAILURE(Click("Quit"));
  status = WaitForEnd(first);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << DescribeStatus(status);
  ASSERT_TRUE(Eventually([&] { return harness_.Items().empty(); }, 20s));
  Client& third = StartClient();
  ASSERT_TRUE(WaitForStatusItem()) << "no status item after the first ended";
  ASSERT_NO_FATAL_FAILURE(Click("Quit"));
  status = WaitForEnd(third);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << DescribeStatus(status);
}

// ---- failures nothing handles ----

// The helper process killed (a restart, an upgrade) under a connected
// client: the polling thread's failure ends the client with status 2 after
// the poll record and one record naming the failure, not by abort (which
// leaves a core dump and a crash report on every helper restart).
TEST_F(Ending, HelperKilledEndsTheClientWithStatusTwo) {
  ASSERT_NO_FATAL_FAILURE(StoreProfile(kServer));
  Helper& helper = StartHelper();
  ASSERT_TRUE(helper.WaitServing()) << helper.Log();
  Client& client = StartClient();
  ASSERT_TRUE(WaitForStatusItem()) << "no status item";
  ASSERT_NO_FATAL_FAILURE(Connect());

  helper.Process().Signal(SIGKILL);
  const int status = WaitForEnd(client, 30s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << DescribeStatus(status);
  const auto messages = client.Messages();
  const std::size_t poll = IndexOfPrefix(messages, kPoll);
  ASSERT_NE(poll, std::string::npos) << "no poll record";
  const std::string failure = messages[poll].substr(std::strlen(kPoll));
  const std::size_t unhandled = IndexOf(messages, "unhandled failure: " + failure);
  ASSERT_NE(unhandled, std::string::npos) << "no record naming the failure " << failure;
  EXPECT_LT(poll, unhandled);
  EXPECT_EQ(client.Find("unhandled failure: " + failure)->level, "error");
  EXPECT_FALSE(client.HasMessage("exiting now"));
}

// The shut-down's own call fails: the exit handler waits, then the failure
// ends the process with status 2.
TEST_F(Ending, FailedStatusCallAtQuitEndsWithStatusTwoAfterTheWait) {
  Helper& helper = StartHelper({"--error", "VPNServiceProxy.Status=status is not known"});
  ASSERT_TRUE(helper.WaitServing()) << helper.Log();
  Client& client = StartClient(QIRNA_CLIENT_SHORT_WAITS);
  ASSERT_TRUE(WaitForStatusItem()) << "no status item";
  ASSERT_NO_FATAL_FAILURE(Click("Quit"));

  ASSERT_TRUE(client.WaitForMessage("could not call status RPC: status is not known"));
  const auto seen = Clock::now();
  const int status = WaitForEnd(client);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << DescribeStatus(status);
  EXPECT_GE(client.Process().EndedAt() - seen, kShortExitWait / 3);
  const auto messages = client.Messages();
  const std::size_t unhandled = IndexOf(messages, "unhandled failure: status is not known");
  ASSERT_NE(unhandled, std::string::npos) << "no record naming the failure";
  EXPECT_LT(IndexOf(messages, "could not call status RPC: status is not known"), unhandled);
  EXPECT_FALSE(client.HasMessage("exiting now"));
  EXPECT_THAT(helper.Calls(), ElementsAre("VPNAuth.Auth", "VPNServiceProxy.Status"));
}

}  // namespace
}  // namespace qirna::e2e
