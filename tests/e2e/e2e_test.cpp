// End-to-end cases of start-up, the profile import, the menu and the
// desktop around the client (the fixture: tests/e2e/fixture.h).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/e2e/fixture.h"

namespace qirna::e2e {
namespace {

// ---- start-up ----

TEST_F(EndToEnd, FirstStartInstallsTheHelperAndRunsWithoutAProfile) {
  Helper& helper = StartHelper();
  ASSERT_TRUE(helper.WaitServing()) << helper.Log();
  Client& client = StartClient();
  ASSERT_TRUE(WaitForStatusItem()) << "no status item";

  // Not installed (no launchctl here): installed, and the version stored,
  // without the version records of the installed branch.
  EXPECT_NE(client.Stdout().find("install_helper: success"), std::string::npos);
  EXPECT_TRUE(Exists(kRegistryJob)) << "the client registered no job";
  EXPECT_EQ(StoredVersion(), kVersion);
  const auto messages = client.Messages();
  EXPECT_THAT(WithPrefix(messages, "installed version: "), IsEmpty());
  EXPECT_THAT(WithPrefix(messages, "current version: "), IsEmpty());
  EXPECT_THAT(messages, Not(Contains("going to upgrade helper")));

  // The start exchange and the secret kept out of the log.
  EXPECT_THAT(messages, Contains(std::string("helper RPC socket path: ") + kSocket));
  const auto start_info = client.Find(std::string("[startInfo:  ") + kSocket + " <redacted>]");
  ASSERT_TRUE(start_info) << "no startInfo record with the socket and <redacted>";
  EXPECT_EQ(start_info->level, "debug");
  const auto auth = helper.Request("VPNAuth.Auth");
  ASSERT_FALSE(auth.is_null());
  EXPECT_EQ(auth["params"][0]["password"], kManagementPassword);

  // No saved profile yet.
  const auto no_profile = client.Find("error loading saved profile: no such preference");
  ASSERT_TRUE(no_profile);
  EXPECT_EQ(no_profile->level, "error");

  // The menu as built, with the placeholder server list.
  const desktop::MenuEntry menu = Menu();
  EXPECT_THAT(Labels(menu),
              ElementsAre(std::string(kProduct) + " " + kVersion, "-", "Connect", "Connect To...",
                          "-", "Check for update...", "Advanced", "-", "Quit"));
  EXPECT_THAT(SubmenuLabels("Connect To..."), ElementsAre("test"));

  // Connect with no profile: told so, and nothing reaches the helper.
  ASSERT_NO_FATAL_FAILURE(Click("Connect"));
  EXPECT_THAT(WaitForNotified(0, 1), ElementsAre("A configuration profile must first be imported"));
  EXPECT_THAT(Menu().Find("Connect"), Not(nullptr));

  // Quit while disconnected: the status is asked and the client ends at once.
  ASSERT_NO_FATAL_FAILURE(Click("Quit"));
  const int status = WaitForEnd(client);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << DescribeStatus(status);
  EXPECT_TRUE(client.HasMessage("exiting now"));
  EXPECT_FALSE(client.HasMessage("exiting, but client still connected"));
  EXPECT_FALSE(client.HasMessage("waiting for disconnect state"));
  EXPECT_THAT(helper.Calls(), ElementsAre("VPNAuth.Auth", "VPNServiceProxy.Status"));

  ExpectNowhereInOutput(kManagementPassword);
}

// The installation rule when launchctl says the helper is installed (and,
// for the last row, when it says nothing): the recorded version decides,
// byte for byte.
struct UpgradeCase {
  const char* name;
  bool installed;                       // launchctl answers 0
  std::optional<std::string> recorded;  // "ProductVersion" before the start
  bool installs;
};

void PrintTo(const UpgradeCase& c, std::ostream* out) {
  *out << c.name;
}

class UpgradeRule : public EndToEnd, public ::testing::WithParamInterface<UpgradeCase> {};

TEST_P(UpgradeRule, FollowsTheRecordedVersion) {
  const UpgradeCase& c = GetParam();
  if (c.installed) {
    ASSERT_NO_FATAL_FAILURE(InstallFakeLaunchctl());
  }
  if (c.recorded) {
    ASSERT_NO_FATAL_FAILURE(StoreVersion(*c.recorded));
  }
  Helper& helper = StartHelper();
  ASSERT_TRUE(helper.WaitServing()) << helper.Log();
  Client& client = StartClient();
  ASSERT_TRUE(WaitForStatusItem()) << "no status item";

  const auto messages = client.Messages();
  if (c.installed) {
    EXPECT_EQ(ReadFile(LaunchctlCalls()), "print system/com.qirna.VPN.Helper\n");
    EXPECT_THAT(WithPrefix(messages, "installed version: "),
                ElementsAre("installed version: " + c.recorded.value_or("")));
    EXPECT_THAT(WithPrefix(messages, "current version: "),
                ElementsAre(std::string("current version: ") + kVersion));
    EXPECT_EQ(IndexOf(messages, "going to upgrade helper") != std::string::npos, c.installs);
  } else {
    EXPECT_THAT(WithPrefix(messages, "installed version: "), IsEmpty());
    EXPECT_THAT(messages, Not(Contains("going to upgrade helper")));
  }
  EXPECT_EQ(client.Stdout().find("install_helper: success") != std::string::npos, c.installs);
  EXPECT_EQ(Exists(kRegistryJob), c.installs);
  EXPECT_EQ(StoredVersion(), c.installs ? std::optional<std::string>(kVersion) : c.recorded);

  ASSERT_NO_FATAL_FAILURE(Click("Quit"));
  const int status = WaitForEnd(client);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << DescribeStatus(status);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, UpgradeRule,
    ::testing::Values(UpgradeCase{"SameVersion", true, "1.0.1", false},
                      UpgradeCase{"NoRecordedVersion", true, std::nullopt, true},
                      UpgradeCase{"LowerVersion", true, "1.0.0", true},
                      // Longer, and higher as a version: still not the same bytes.
                      UpgradeCase{"HigherVersion", true, "1.0.10", true},
                      UpgradeCase{"NotInstalledSameVersion", false, "1.0.1", true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- failures at start-up ----

TEST_F(EndToEnd, RefusedPasswordIsFatalAtOnce) {
  Helper& helper = StartHelper({"--refuse-password"});
  ASSERT_TRUE(helper.WaitServing()) << helper.Log();
  Client& client = StartClient();

  // Well within the exit handler's 60 seconds: the fatal record ends the
  // process itself.
  const int status = WaitForEnd(client, 30s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << DescribeStatus(status);
  const auto fatal = client.Find(std::string(kProduct) + " start error: RPC authentication failed");
  ASSERT_TRUE(fatal) << "no start-error record";
  EXPECT_EQ(fatal->level, "fatal");
  EXPECT_TRUE(fatal->file.starts_with("vpntray.cpp:")) << fatal->file;
  EXPECT_THAT(helper.Calls(), ElementsAre("VPNAuth.Auth"));
  EXPECT_THAT(Notified(), IsEmpty());
  EXPECT_THAT(harness_.Items(), IsEmpty());
  ExpectNowhereInOutput(kManagementPassword);
}

TEST_F(EndToEnd, NoHelperOnTheServiceIsToldAndEndsAfterTheWait) {
  // Nothing serves the helper's XPC service. The shipped client waits its
  // real 5 seconds here.
  Client& client = StartClient();
  EXPECT_THAT(WaitForNotified(0, 1),
              ElementsAre("Helper tool start failed: invalid UNIX socket path"));
  const int status = WaitForEnd(client, 30s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << DescribeStatus(status);
  EXPECT_GE(client.Process().EndedAt() - client.Process().StartedAt(), 5s);
  const auto failed = client.Find("failed to start helper: invalid UNIX socket path");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, "error");
  EXPECT_THAT(harness_.Items(), IsEmpty());
}

TEST_F(EndToEnd, FailedInstallationIsToldAndKeepsTheRecordedVersion) {
  // An upgrade whose blessing cannot write the registry.
  ASSERT_NO_FATAL_FAILURE(InstallFakeLaunchctl());
  ASSERT_NO_FATAL_FAILURE(StoreVersion("1.0.0"));
  ASSERT_EQ(::mount(nullptr, "/var/lib/qirna-vpn", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  read_only_registry_ = true;
  Helper& helper = StartHelper();
  ASSERT_TRUE(helper.WaitServing()) << helper.Log();
  Client& client = StartClient(QIRNA_CLIENT_SHORT_WAITS);

  EXPECT_THAT(WaitForNotified(0, 1),
              ElementsAre("Helper tool installation failed: error installing helper tool"));
  const int status = WaitForEnd(client);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << DescribeStatus(status);
  EXPECT_GE(client.Process().EndedAt() - client.Process().StartedAt(), kShortFailureWait);
  EXPECT_TRUE(client.HasMessage("going to upgrade helper"));
  const auto failed = client.Find("failed to install helper: error installing helper tool");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, "error");
  EXPECT_EQ(StoredVersion(), "1.0.0");
  EXPECT_THAT(helper.Requests(), IsEmpty()) << "the client went on after the failure";
  EXPECT_THAT(harness_.Items(), IsEmpty());
}

TEST_F(EndToEnd, HelperNotRunningAsRootIsRefusedThroughTheExitHandler) {
  // A root helper answers the start exchange (naming another socket, which
  // the client does not use); one run as nobody owns the fixed socket path.
  ASSERT_EQ(::chmod("/run", 01777), 0);
  Helper& root = StartHelper({"--socket", "/run/e2e-root.sock"});
  ASSERT_TRUE(root.WaitServing()) << root.Log();
  // A user other than root serves its name only in a directory of its own.
  const std::string services = dir_ + "/nobody-services";
  ASSERT_EQ(::mkdir(services.c_str(), 0755), 0);
  ASSERT_EQ(::chown(services.c_str(), 65534, 65534), 0);
  Helper& other =
      StartHelper({"--service", "com.qirna.e2e.Unused", "--service-dir", services}, 65534);
  ASSERT_TRUE(other.WaitServing()) << other.Log();
  Client& client = StartClient(QIRNA_CLIENT_SHORT_WAITS);

  ASSERT_TRUE(client.WaitForMessage("RPC client peer is not privileged"));
  const auto seen = Clock::now();
  EXPECT_EQ(client.Find("RPC client peer is not privileged")->level, "panic");
  EXPECT_TRUE(client.HasMessage("remote UNIX peer is not running as a privileged user!"));
  // The handler waits, then the failure ends the process abnormally: with
  // status 2 and a record naming it.
  const int status = WaitForEnd(client);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << DescribeStatus(status);
  EXPECT_GE(client.Process().EndedAt() - seen, kShortExitWait / 3);
  EXPECT_TRUE(client.HasMessage("unhandled failure: RPC client peer is not privileged"));
  EXPECT_THAT(other.Requests(), IsEmpty());
  EXPECT_THAT(Notified(), IsEmpty());
  EXPECT_THAT(harness_.Items(), IsEmpty());
}

// ---- running ----

TEST_F(EndToEnd, HelperClosingTheConnectionEndsTheClient) {
  Helper& helper = StartHelper();
  ASSERT_TRUE(helper.WaitServing()) << helper.Log();
  Client& client = StartClient();
  ASSERT_TRUE(WaitForStatusItem()) << "no status item";
  // The first poll is held by the helper when the connection goes.
  ASSERT_TRUE(Eventually([&] { return !helper.Request("VPNServiceProxy.Poll").is_null(); }, 20s));
  helper.CloseConnections();

  // A failure on the polling thread: the process ends at once, without the
  // exit handler's wait, with status 2 after a record naming the failure.
  const int status = WaitForEnd(client, 30s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << DescribeStatus(status);
  const auto failed = client.Find("could not call poll RPC: unexpected EOF");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, "error");
  const auto messages = client.Messages();
  const std::size_t unhandled = IndexOf(messages, "unhandled failure: unexpected EOF");
  ASSERT_NE(unhandled, std::string::npos) << "no record naming the failure";
  EXPECT_LT(IndexOf(messages, "could not call poll RPC: unexpected EOF"), unhandled);
  EXPECT_FALSE(client.HasMessage("exiting now"));
}

TEST_F(EndToEnd, ImportConnectDisconnectQuitWhileConnectedAndRestart) {
  // The file leaves both secrets out, so both prompts follow the panel.
  ProfileSpec spec;
  spec.identity_password = kIdentityPassword;
  spec.fields = {{"username", "from-the-file"}, {"server", kServer}};
  const std::string profile_dir = dir_ + "/profile";
  std::filesystem::create_directories(profile_dir);
  const std::string path = MakeProfile(profile_dir, "work.qirnaprofile", spec);

  Helper& helper = StartHelper();
  ASSERT_TRUE(helper.WaitServing()) << helper.Log();
  Client& client = StartClient();
  ASSERT_TRUE(WaitForStatusItem()) << "no status item";

  // Import: panel, credentials, identity password, typed as a person would.
  ASSERT_NO_FATAL_FAILURE(ImportThroughTheDialogs(
      client.Process().Pid(), path, {{kUsername, kUserPassword}, {kIdentityPassword}}));
  EXPECT_THAT(WaitForNotified(0, 1), ElementsAre("Profile successfully imported"));
  EXPECT_TRUE(client.HasMessage("using configuration profile: " + path));
  EXPECT_TRUE(Eventually(
      [&] {
        return SubmenuLabels("Connect To...").size() == 1 &&
               SubmenuLabels("Connect To...")[0] == kServer;
      },
      10s))
      << "server menu: " << ::testing::PrintToString(SubmenuLabels("Connect To..."));
  EXPECT_TRUE(HasStoredProfile());
  EXPECT_EQ(ReadFile(PreferencesFile()).find(kUserPassword), std::string::npos)
      << "the stored profile is not sealed";

  // Connect: the helper gets the completed profile; the events come back
  // as notifications in order and as the item's label.
  std::size_t from = NotificationCount();
  ASSERT_NO_FATAL_FAILURE(Click("Connect"));
  EXPECT_THAT(WaitForNotified(from, 2),
              ElementsAre("Establishing VPN connection...", "VPN is now connected"));
  EXPECT_TRUE(WaitForLabel("Disconnect"));
  EXPECT_EQ(Menu().Find("Connect"), nullptr);
  const auto connect = helper.Request("VPNServiceProxy.Connect");
  ASSERT_FALSE(connect.is_null());
  const auto& sent = connect["params"][0]["profile"];
  EXPECT_EQ(sent.value("server", ""), kServer);
  EXPECT_EQ(sent.value("username", ""), kUsername);
  EXPECT_EQ(sent.value("password", ""), kUserPassword);
  EXPECT_EQ(sent.value("pkcs12_password", ""), kIdentityPassword);

  // Disconnect, without force.
  from = NotificationCount();
  ASSERT_NO_FATAL_FAILURE(Click("Disconnect"));
  EXPECT_THAT(WaitForNotified(from, 1), ElementsAre("VPN is now disconnected"));
  EXPECT_TRUE(WaitForLabel("Connect"));
  const auto disconnect = helper.Request("VPNServiceProxy.Disconnect");
  ASSERT_FALSE(disconnect.is_null());
  EXPECT_EQ(disconnect["params"][0].value("force", true), false);

  // Connect again and quit while connected: a forced disconnect, the wait
  // for the helper's Shutdown, then the end.
  from = NotificationCount();
  ASSERT_NO_FATAL_FAILURE(Click("Connect"));
  EXPECT_THAT(WaitForNotified(from, 2),
              ElementsAre("Establishing VPN connection...", "VPN is now connected"));
  ASSERT_TRUE(WaitForLabel("Disconnect"));
  ASSERT_NO_FATAL_FAILURE(Click("Quit"));
  int status = WaitForEnd(client);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << DescribeStatus(status);
  const auto messages = client.Messages();
  const std::size_t still = IndexOf(messages, "exiting, but client still connected");
  const std::size_t waiting = IndexOf(messages, "waiting for disconnect state");
  const std::size_t now = IndexOf(messages, "exiting now");
  ASSERT_NE(still, std::string::npos);
  ASSERT_NE(waiting, std::string::npos);
  ASSERT_NE(now, std::string::npos);
  EXPECT_LT(still, waiting);
  EXPECT_LT(waiting, now);
  // The end waited for the helper's Shutdown. (The event loop's own last
  // record may be cut off by the end of the process.)
  const std::size_t shutdown =
      IndexOfPrefix(messages, "client event: VPNStatusEvent[Status=Shutdown ");
  EXPECT_LT(shutdown, now);
  EXPECT_THAT(helper.Calls(), ElementsAre("VPNAuth.Auth", "VPNServiceProxy.Connect",
                                          "VPNServiceProxy.Disconnect", "VPNServiceProxy.Connect",
                                          "VPNServiceProxy.Status", "VPNServiceProxy.Disconnect"));
  EXPECT_EQ(helper.LastRequest("VPNServiceProxy.Disconnect")["params"][0].value("force", false),
            true);

  // A restart loads the sealed profile: no dialog, and Connect uses it.
  ASSERT_TRUE(Eventually([&] { return harness_.Items().empty(); }, 20s));
  Client& again = StartClient();
  ASSERT_TRUE(WaitForStatusItem()) << "no status item after the restart";
  const auto loaded =
      again.Find("loaded saved profile: [VPNProfile server=" + std::string(kServer) +
                 " username=" + kUsername + " clientCN=e2e-client]");
  ASSERT_TRUE(loaded) << "no loaded-profile record";
  EXPECT_EQ(loaded->level, "info");
  EXPECT_FALSE(again.HasMessage("error loading saved profile: no such preference"));
  EXPECT_THAT(SubmenuLabels("Connect To..."), ElementsAre("test"));
  from = NotificationCount();
  ASSERT_NO_FATAL_FAILURE(Click("Connect"));
  EXPECT_THAT(WaitForNotified(from, 2),
              ElementsAre("Establishing VPN connection...", "VPN is now connected"));
  EXPECT_THAT(person::VisibleWindows(again.Process().Pid()), IsEmpty()) << "a dialog showed";
  EXPECT_EQ(helper.LastRequest("VPNServiceProxy.Connect")["params"][0]["profile"], sent);
  ASSERT_NO_FATAL_FAILURE(Click("Quit"));
  status = WaitForEnd(again);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << DescribeStatus(status);

  ExpectNowhereInOutput(kManagementPassword);
  ExpectNowhereInOutput(kUserPassword);
  ExpectNowhereInOutput(kIdentityPassword);
}

TEST_F(EndToEnd, AuthenticationFailureEventIsToldAndLeavesConnect) {
  // A complete profile: the panel and no prompt.
  const std::string path = MakeCompleteProfile("complete.qirnaprofile");

  Helper& helper = StartHelper({"--auth-fail-event"});
  ASSERT_TRUE(helper.WaitServing()) << helper.Log();
  Client& client = StartClient();
  ASSERT_TRUE(WaitForStatusItem()) << "no status item";
  ASSERT_NO_FATAL_FAILURE(ImportThroughTheDialogs(client.Process().Pid(), path, {}));
  EXPECT_THAT(WaitForNotified(0, 1), ElementsAre("Profile successfully imported"));

  const std::size_t from = NotificationCount();
  ASSERT_NO_FATAL_FAILURE(Click("Connect"));
  EXPECT_THAT(WaitForNotified(from, 2),
              ElementsAre("Establishing VPN connection...", "VPN authentication failed"));
  // "Disconnect" while connecting, back to "Connect" after the failure.
  EXPECT_TRUE(WaitForLabel("Connect"));
  EXPECT_EQ(Menu().Find("Disconnect"), nullptr);

  // The helper reports no connection: Quit ends at once.
  ASSERT_NO_FATAL_FAILURE(Click("Quit"));
  const int status = WaitForEnd(client);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << DescribeStatus(status);
  EXPECT_FALSE(client.HasMessage("waiting for disconnect state"));
  EXPECT_THAT(helper.Calls(),
              ElementsAre("VPNAuth.Auth", "VPNServiceProxy.Connect", "VPNServiceProxy.Status"));
}

// ---- the desktop around the client ----

// Clicks that reach the client over the panel's dbusmenu while its
// credentials prompt is up do nothing: they must not run Connect, open a
// second panel, or quit (which would cancel the prompt and store the
// profile without its password). The import under way then completes.
TEST_F(EndToEnd, ClicksWhileThePromptIsUpAreIgnored) {
  ProfileSpec spec;
  spec.identity_password = kIdentityPassword;
  spec.fields = {
      {"pkcs12_password", kIdentityPassword}, {"username", "from-the-file"}, {"server", kServer}};
  const std::string profile_dir = dir_ + "/profile";
  std::filesystem::create_directories(profile_dir);
  const std::string path = MakeProfile(profile_dir, "work.qirnaprofile", spec);

  Helper& helper = StartHelper();
  ASSERT_TRUE(helper.WaitServing()) << helper.Log();
  Client& client = StartClient();
  ASSERT_TRUE(WaitForStatusItem()) << "no status item";
  const pid_t pid = client.Process().Pid();

  std::string prompt;
  ASSERT_NO_FATAL_FAILURE(OpenThePromptOfAnImport(pid, path, prompt));

  for (const std::string label : {"Connect", kImportItem, "Quit"})
    ASSERT_NO_FATAL_FAILURE(Click(label));
  for (const int id : {101, 108, 109}) {
    EXPECT_TRUE(client.WaitForMessage("[click on item " + std::to_string(id) +
                                      " ignored while a dialog is open]"))
        << "item " << id;
  }
  EXPECT_THAT(Notified(), IsEmpty());
  // Still the prompt alone. It is found again by its name: a window that
  // passes as the panel goes (with no title of its own, it takes the
  // product's name) can be the one seen above on a loaded machine.
  const auto windows = person::VisibleWindows(pid);
  ASSERT_EQ(windows.size(), 1u) << "windows: " << ::testing::PrintToString(windows);
  EXPECT_EQ(person::WindowName(windows.front()), kProduct);
  prompt = windows.front();
  EXPECT_TRUE(client.Process().Running());
  EXPECT_THAT(helper.Calls(), ElementsAre("VPNAuth.Auth"));

  // The prompt answered: the one import completes with what was typed.
  person::Focus(prompt);
  TypeIntoNewWindow(kUsername);
  person::Key("Tab");
  person::Type(kUserPassword);
  person::Key("Return");
  EXPECT_THAT(WaitForNotified(0, 1), ElementsAre("Profile successfully imported"));
  const nlohmann::json stored = StoredProfile();
  ASSERT_TRUE(stored.is_object()) << "no stored profile";
  EXPECT_EQ(stored.value("username", ""), kUsername);
  EXPECT_EQ(stored.value("password", ""), kUserPassword);
  EXPECT_EQ(stored.value("server", ""), kServer);
  EXPECT_THAT(WithPrefix(client.Messages(), "using configuration profile: "),
              ElementsAre("using configuration profile: " + path));
  EXPECT_TRUE(Eventually([&] { return person::VisibleWindows(pid).empty(); }, 10s));

  // Clicks work again.
  ASSERT_NO_FATAL_FAILURE(Click("Quit"));
  const int status = WaitForEnd(client);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << DescribeStatus(status);
  EXPECT_THAT(Notified(), ElementsAre("Profile successfully imported"));
  EXPECT_THAT(helper.Calls(), ElementsAre("VPNAuth.Auth", "VPNServiceProxy.Status"));
  ExpectNowhereInOutput(kUserPassword);
}

// A session that starts the client at login, before its panel: the client
// starts as usual and shows its item once the panel's watcher is there.
TEST_F(EndToEnd, StatusItemAppearsWhenThePanelComesUpAfterTheClient) {
  ASSERT_TRUE(harness_.StopWatcher());
  Helper& helper = StartHelper();
  ASSERT_TRUE(helper.WaitServing()) << helper.Log();
  Client& client = StartClient();
  ASSERT_TRUE(client.WaitForMessage("waiting for a system tray to show the status item"));
  // Nothing else of the start-up waits for the panel: the event loop polls.
  EXPECT_TRUE(Eventually([&] { return !helper.Request("VPNServiceProxy.Poll").is_null(); }, 20s));
  const auto messages = client.Messages();
  EXPECT_LT(IndexOf(messages, "error loading saved profile: no such preference"),
            IndexOf(messages, "waiting for a system tray to show the status item"));

  // The panel comes up 3 seconds after the client.
  std::this_thread::sleep_until(client.Process().StartedAt() + 3s);
  EXPECT_THAT(harness_.Items(), IsEmpty());
  ASSERT_TRUE(harness_.StartWatcher());
  ASSERT_TRUE(WaitForStatusItem()) << "the item never registered with the late watcher";
  EXPECT_TRUE(client.WaitForMessage("system tray found: status item shown"));
  ExpectTheFirstMenu();

  ASSERT_NO_FATAL_FAILURE(Click("Connect"));
  EXPECT_THAT(WaitForNotified(0, 1), ElementsAre("A configuration profile must first be imported"));
  ASSERT_NO_FATAL_FAILURE(Click("Quit"));
  const int status = WaitForEnd(client);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << DescribeStatus(status);
  EXPECT_TRUE(client.HasMessage("exiting now"));
}

// A panel that restarts while the client runs gets the item again.
TEST_F(EndToEnd, StatusItemRegistersAgainWhenThePanelRestarts) {
  Helper& helper = StartHelper();
  ASSERT_TRUE(helper.WaitServing()) << helper.Log();
  Client& client = StartClient();
  ASSERT_TRUE(WaitForStatusItem()) << "no status item";
  EXPECT_FALSE(client.HasMessage("waiting for a system tray to show the status item"));

  ASSERT_TRUE(harness_.StopWatcher());
  ASSERT_THAT(harness_.Items(), IsEmpty());
  ASSERT_TRUE(harness_.StartWatcher());
  ASSERT_TRUE(WaitForStatusItem()) << "the item did not register with the new watcher";
  ExpectTheFirstMenu();

  ASSERT_NO_FATAL_FAILURE(Click("Connect"));
  EXPECT_THAT(WaitForNotified(0, 1), ElementsAre("A configuration profile must first be imported"));
  ASSERT_NO_FATAL_FAILURE(Click("Quit"));
  const int status = WaitForEnd(client);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << DescribeStatus(status);
}

}  // namespace
}  // namespace qirna::e2e
