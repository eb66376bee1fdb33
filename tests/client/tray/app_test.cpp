// The tray application's menu actions and profile handling over the real Qt
// layer, with a fake ClientAgent and the desktop harness recording the
// notifications from the session bus: the Connect/Disconnect toggle, the
// setting items, the profile import with its prompts and failures, and the
// sealed profile in the preferences.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <QAction>
#include <QMenu>

#include <gtest/gtest.h>

#include "client/tray/vpntray.h"
#include "client/tray/vpntray/native.h"
#include "client/tray/vpntray/traymenu.h"
#include "common/errors/errors.h"
#include "tests/client/tray/fake_agent.h"
#include "tests/client/tray/profiles.h"
#include "tests/client/tray/support.h"
#include "tests/support/desktop/harness.h"
#include "tests/support/testing/events.h"
#include "tests/support/testing/log_capture.h"
#include "tests/support/testing/output_capture.h"
#include "tests/support/testing/scratch_dir.h"

namespace qirna::vpntray {
namespace {

using namespace testing;
using qirna::testing::CaptureLog;
using qirna::testing::CaptureStdout;
using qirna::testing::LogCapture;
using qirna::testing::ProcessEventsUntil;
using qirna::testing::Record;
using qirna::testing::ScratchDir;
using Strings = std::vector<std::string>;

// Points at the harness that main starts before any test runs, so fixtures and Notes() may
// dereference it without a check; it stays null until then.
desktop::DesktopHarness* g_harness = nullptr;

// Posted as both the title and the text of one notification so that Notes() can tell where this
// batch of notifications ends.
constexpr char kSentinel[] = "sentinel";

// A cryptor whose sealing fails, so that storing an import fails.
class BrokenCryptor final : public crypt::Cryptor {
 public:
  // Loading through this cryptor always fails too, so a test that installs it must put the real
  // cryptor back before reading the stored profile.
  Result<std::string> Decrypt(std::string_view, std::string_view) const override {
    return Fail("cipher: broken");
  }
  // The message is the one AFailedStoreStillImports expects in its "error saving profile" record.
  Result<std::string> Encrypt(std::string_view, std::string_view) const override {
    return Fail("random source exhausted");
  }
};

// Each test gets a fresh TrayApp listing the single server "test", a new FakeAgent as its client,
// the real cryptor, no current profile and the Connect flag cleared; TearDown drops every one of
// these globals again so no test sees another's objects.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The app comes first: the preference write at the end of SetUp goes through it.
    tray::trayapp = std::make_unique<TrayApp>();
    tray::trayapp->Servers = {"test"};
    // Menu clicks reach the same dispatcher that Import() calls directly.
    tray::trayapp->Callback = tray::onItemClicked;
    agent = std::make_shared<FakeAgent>();
    // The fixture keeps its own pointer to the agent so tests can read the calls it recorded and
    // script its failures.
    tray::client = agent;
    // A real cryptor, so saves seal and loads check what was sealed.
    tray::cryptor = crypt::NewMacCryptor();
    tray::currentProfile = nullptr;
    tray::disconnectable = false;
    // An empty value reads as no value at all.
    (void)tray::trayapp->SetPreference(tray::ProfileDataKey, std::vector<std::uint8_t>{});
    // Notifications recorded before this test began are not reported by Notes().
    seen = g_harness->Notifications().size();
  }

  void TearDown() override {
    tray::currentProfile = nullptr;
    tray::client = nullptr;
    tray::cryptor = nullptr;
    tray::trayapp = nullptr;
  }

  TrayApp& App() { return *tray::trayapp; }

  // The notifications posted since the last call, "title: text". A sentinel
  // posted last on the same bus connection arrives after all of them.
  Strings Notes() {
    // Posted through the app itself, on the same bus connection as the app's other notifications,
    // so that it is ordered after them.
    App().CreateNotification(kSentinel, kSentinel);
    Strings notes;
    // The size check matters on a second call: the previous sentinel is then still the last entry,
    // with the size equal to seen, until the new one arrives.
    const bool arrived = ProcessEventsUntil([&] {
      const auto all = g_harness->Notifications();
      return !all.empty() && all.back().summary == kSentinel && all.size() > seen;
    });
    EXPECT_TRUE(arrived) << "the sentinel notification never arrived";
    const auto all = g_harness->Notifications();
    // Stops one short of the end, leaving out the sentinel; with seen 3 and six entries, entries 3
    // and 4 are returned and entry 5 is the sentinel.
    for (std::size_t i = seen; i + 1 < all.size(); ++i)
      notes.push_back(all[i].summary + ": " + all[i].body);
    // The next call starts after this sentinel, so it is never reported as a note.
    seen = all.size();
    return notes;
  }

  // The text shown now, which only the helper's status events change.
  std::string ConnectLabel() { return Item(App().menu, ItemConnect)->text().toStdString(); }

  // Skips the open panel: the dispatcher takes the path from the Params, and an empty path is how
  // a cancelled panel reaches it.
  static void Import(const std::string& path) {
    Params params;
    params.FilePath = path;
    tray::onItemClicked(ItemImportProfile, &params);
  }

  // Goes through the compact dump, so a test may compare a profile read from an indented file with
  // this one; a parse failure is reported and a default profile returned so the test carries on.
  static profile::VPNProfile Parsed(const nlohmann::ordered_json& json) {
    auto p = profile::Parse(json.dump());
    EXPECT_TRUE(p.has_value());
    return p.value_or(profile::VPNProfile{});
  }

  std::shared_ptr<FakeAgent> agent;
  std::size_t seen = 0;
  ScratchDir dir;
};

// Notes() joins the title and the text with ": ", so this is the expected form of a notification
// titled with the product name.
std::string Product(const std::string& text) {
  return "Qirna VPN Client: " + text;
}

// `head`, then `piece` again and again until the text has at least `size`
// bytes.
std::string Repeated(std::string head, std::string_view piece, std::size_t size) {
  while (head.size() < size) head += piece;
  // A head already at `size` comes back unchanged; otherwise the result may exceed `size` by up to
  // one piece less a byte.
  return head;
}

// The Connect/Disconnect item by the flag, the current profile and the
// connect call's outcome.
struct ToggleCase {
  // Used for the test's name and printed for a failing case.
  const char* name;
  // The flag before the click; the test also expects it unchanged after the click.
  bool disconnectable;
  // Whether a parsed valid profile is current when the item is clicked.
  bool profile;
  // What the fake agent's connect call fails with; none lets it succeed.
  std::optional<std::string> connectError;
  // The agent calls expected, in the FakeAgent's own text form.
  Strings calls;
  // The notifications expected, in Notes() form.
  Strings notes;
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const ToggleCase& c, std::ostream* os) {
  *os << c.name;
}

class ConnectToggleTest : public AppTest, public ::testing::WithParamInterface<ToggleCase> {};

// Sets the flag, the profile and the agent's failure, clicks once inside the app's run loop, and
// checks the agent's calls, the notes, the label and the flag.
TEST_P(ConnectToggleTest, ClickOnTheConnectItem) {
  const ToggleCase& c = GetParam();
  tray::disconnectable = c.disconnectable;
  if (c.profile)
    tray::currentProfile = std::make_shared<profile::VPNProfile>(Parsed(ValidProfile()));
  // Only the Connect cases reach the agent's connect call, so the error matters only there.
  if (c.connectError) agent->connectError = Error(*c.connectError);
  Strings notes;
  RunWith(App(), [&] {
    Click(App().menu, ItemConnect);
    notes = Notes();
    // The label and the flag follow the helper's events only.
    EXPECT_EQ(ConnectLabel(), "Connect");
  });
  EXPECT_EQ(agent->Calls(), c.calls);
  EXPECT_EQ(notes, c.notes);
  // The click leaves the flag as it was; only status events change it.
  EXPECT_EQ(tray::disconnectable.load(), c.disconnectable);
}

// A set flag makes the click disconnect without force, with or without a profile; otherwise a
// profile is required and ConnectProfile gets its server text. In the megabyte case the 1,022 'e'
// bytes are followed by a euro sign taking bytes 1,022 to 1,024, which crosses the bound and is
// dropped whole, leaving 1,022 bytes and "..."; a text of exactly 1,024 bytes is shown whole, with
// no "...".
INSTANTIATE_TEST_SUITE_P(
    Dispatcher, ConnectToggleTest,
    ::testing::Values(
        ToggleCase{"NoProfile",
                   false,
                   false,
                   std::nullopt,
                   {},
                   {Product("A configuration profile must first be imported")}},
        ToggleCase{
            "DisconnectWithoutProfile", true, false, std::nullopt, {"Disconnect force=false"}, {}},
        ToggleCase{
            "DisconnectWithProfile", true, true, std::nullopt, {"Disconnect force=false"}, {}},
        ToggleCase{
            "Connect", false, true, std::nullopt, {"ConnectProfile vpn.example.com:8443"}, {}},
        ToggleCase{"ConnectFails",
                   false,
                   true,
                   "dial unix: connection refused",
                   {"ConnectProfile vpn.example.com:8443"},
                   {Product("VPN start error: dial unix: connection refused")}},
        // The helper's error text is cut at a whole character: the euro
        // sign (three bytes) that straddles the 1,024th byte goes whole.
        ToggleCase{"ConnectFailsWithAMegabyteOfText",
                   false,
                   true,
                   Repeated(std::string(1022, 'e'), "\xE2\x82\xAC", 1 << 20),
                   {"ConnectProfile vpn.example.com:8443"},
                   {Product("VPN start error: " + std::string(1022, 'e') + "...")}},
        ToggleCase{"ConnectFailsWithTheLongestTextShownWhole",
                   false,
                   true,
                   std::string(1024, 'e'),
                   {"ConnectProfile vpn.example.com:8443"},
                   {Product("VPN start error: " + std::string(1024, 'e'))}}),
    [](const auto& info) { return std::string(info.param.name); });

// The agent's disconnect failure must escape the app's Run as an rpc::CallFailure rather than be
// swallowed or thrown through Qt.
TEST_F(AppTest, AFailedDisconnectCallLeavesTheRunLoopAndComesOutOfRun) {
  tray::disconnectable = true;
  agent->disconnectFailure = Error("unexpected EOF");
  // Set only once Click returns, which shows the failure surfaced after the click's dispatch had
  // finished.
  bool clickReturned = false;
  try {
    RunWith(App(), [&] {
      Click(App().menu, ItemConnect);
      clickReturned = true;
    });
    // Reached only if Run returned normally, which this test counts as a failure.
    ADD_FAILURE() << "Run returned normally";
  } catch (const rpc::CallFailure& failure) {
    // The error keeps the agent's message unchanged.
    EXPECT_EQ(failure.error().Message(), "unexpected EOF");
  }
  // The failure did not unwind through Qt's dispatch of the click.
  EXPECT_TRUE(clickReturned);
  EXPECT_EQ(agent->Calls(), Strings{"Disconnect force=false"});
}

// Each setting click posts a "VPN Setting" notification naming the item, a second click on a
// checked item included, and none calls the agent.
TEST_F(AppTest, SettingItemsAnswerUnderTheirOwnTitleWhateverTheCheckState) {
  Strings notes;
  RunWith(App(), [&] {
    ClickIn(App().menu, ItemAdvanced, ItemMeasurePing);  // checked
    ClickIn(App().menu, ItemAdvanced, ItemMeasurePing);  // unchecked
    ClickIn(App().menu, ItemAdvanced, ItemRunOnStartup);
    notes = Notes();
  });
  EXPECT_EQ(notes,
            (Strings{"VPN Setting: ping", "VPN Setting: ping", "VPN Setting: run on startup"}));
  EXPECT_TRUE(agent->Calls().empty());
}

TEST_F(AppTest, CheckForUpdateHandsTheRequestOnAndNothingElse) {
  // The update stand-in writes its line to standard output.
  std::string out;
  Strings notes;
  RunWith(App(), [&] {
    // Only what is written to standard output during the click is kept.
    out = CaptureStdout([&] { Click(App().menu, ItemCheckUpdate); });
    notes = Notes();
  });
  // A substring check: the rest of the line is left free.
  EXPECT_NE(out.find("checkForUpdate"), std::string::npos) << out;
  // No notification and no agent call: the request is only handed on.
  EXPECT_TRUE(notes.empty());
  EXPECT_TRUE(agent->Calls().empty());
}

// Unknown item ids, 0 and negative ones included, must be ignored: no record, no notification, no
// call, the same profile and the same menus.
TEST_F(AppTest, OtherItemsChangeNothing) {
  auto earlier = std::make_shared<profile::VPNProfile>(Parsed(ValidProfile()));
  tray::currentProfile = earlier;
  Strings notes;
  RunWith(App(), [&] {
    LogCapture logs;
    // Ids from 120 up come as server items with index id - 120, so 121 names index 1, past the one
    // server listed.
    for (std::int64_t id : {100, 102, 104, 105, 109, 110, 120, 121, 130, 0, -1}) {
      Params params;
      params.IsServer = id >= 120;
      params.ServerIndex = id >= 120 ? id - 120 : 0;
      // Each click carries the path of an unparseable file, so an id that did import would show up
      // as a failure notification or a record.
      params.FilePath = dir.Write("ignored.qirnaprofile", "{");
      tray::onItemClicked(id, &params);
    }
    notes = Notes();
    EXPECT_TRUE(logs.Records().empty());
    EXPECT_EQ(Labels(0), Strings{"test"});
    EXPECT_EQ(g_menus.size(), 3u);
  });
  EXPECT_TRUE(notes.empty());
  EXPECT_TRUE(agent->Calls().empty());
  // The same object, not an equal copy: the profile was not even replaced.
  EXPECT_EQ(tray::currentProfile, earlier);
}

// A full import through the open panel: the menu's server list, the log record, the notification,
// the profile used by the next Connect, and the stored copy.
TEST_F(AppTest, ImportOfAValidProfileThroughTheOpenPanel) {
  auto json = ValidProfile();
  // Written indented, while the checks compare with the compact form, so formatting of the file
  // does not matter.
  const std::string path = dir.Write("office.qirnaprofile", json.dump(2));
  Strings notes;
  RunWith(App(), [&] {
    LogCapture logs;
    {
      // OpenPanelAnswer scripts the panel to return the path and counts how often it was shown;
      // the empty PromptScript records any prompt, and the complete profile needs none.
      OpenPanelAnswer answer(path);
      PromptScript prompts({});
      ClickIn(App().menu, ItemAdvanced, ItemImportProfile);
      EXPECT_EQ(answer.Shown(), 1);
      EXPECT_TRUE(prompts.Seen().empty());
    }
    notes = Notes();
    // The submenu holds exactly the profile's server text, port included.
    ASSERT_NE(Item(App().menu, ItemConnectTo)->menu(), nullptr);
    QMenu* servers = Item(App().menu, ItemConnectTo)->menu();
    ASSERT_EQ(servers->actions().size(), 1);
    EXPECT_EQ(servers->actions()[0]->text().toStdString(), kServer);
    EXPECT_EQ(App().Servers, Strings{kServer});
    // Exactly one record, the info line naming the file.
    EXPECT_EQ(logs.Records(), Strings{Record("info", "using configuration profile: " + path)});

    // The next Connect uses it.
    Click(App().menu, ItemConnect);
  });
  EXPECT_EQ(notes, Strings{Product("Profile successfully imported")});
  ASSERT_NE(tray::currentProfile, nullptr);
  // Equal to a fresh parse of the same JSON, with nothing added by the import.
  EXPECT_EQ(*tray::currentProfile, Parsed(json));
  EXPECT_EQ(agent->Calls(), Strings{"ConnectProfile vpn.example.com:8443"});
  // Reads the sealed preference back through the cryptor.
  auto stored = tray::getSavedProfile();
  ASSERT_TRUE(stored.has_value()) << stored.error().Message();
  EXPECT_EQ(*stored, Parsed(json));
}

// A cancelled panel and an empty path both return quietly: no record, no notification, no profile,
// the servers unchanged and nothing stored.
TEST_F(AppTest, ImportWithACancelledPanelDoesNothing) {
  Strings notes;
  RunWith(App(), [&] {
    LogCapture logs;
    {
      // No path: the panel reports cancellation.
      OpenPanelAnswer answer(std::nullopt);
      ClickIn(App().menu, ItemAdvanced, ItemImportProfile);
      EXPECT_EQ(answer.Shown(), 1);
    }
    Import("");
    notes = Notes();
    EXPECT_TRUE(logs.Records().empty());
  });
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(tray::currentProfile, nullptr);
  EXPECT_EQ(App().Servers, Strings{"test"});
  EXPECT_FALSE(tray::getSavedProfile().has_value());
}

// Imports that fail: one notification, the earlier profile stays current
// and stored, the server list stays, and no prompt is shown.
struct FailedImportCase {
  // Used for the test's name.
  const char* name;
  // Writes the file (or not) and returns its path.
  std::function<std::string(const ScratchDir&)> file;
  // The error's text, and the error record written (empty: none).
  std::function<std::string(const std::string& path)> error;
  std::function<Strings(const std::string& path, const std::string& error)> records;
};

void PrintTo(const FailedImportCase& c, std::ostream* os) {
  *os << c.name;
}

class FailedImportTest : public AppTest, public ::testing::WithParamInterface<FailedImportCase> {};

// A saved and current earlier profile, with a server of its own, must survive each failed import
// unchanged, and the next Connect must still use it.
TEST_P(FailedImportTest, KeepsTheEarlierProfile) {
  const FailedImportCase& c = GetParam();
  auto earlierJSON = ValidProfile();
  // A distinct server, so the agent's ConnectProfile call shows which profile was used.
  earlierJSON["server"] = "earlier.example.com";
  auto earlier = std::make_shared<profile::VPNProfile>(Parsed(earlierJSON));
  // Stored before the import, so the final check shows a failed import neither overwrote nor
  // removed it.
  ASSERT_TRUE(tray::saveProfile(*earlier).has_value());
  tray::currentProfile = earlier;
  // Built before the run loop starts, so the FIFO and the link exist when the import opens the
  // path.
  const std::string path = c.file(dir);
  const std::string error = c.error(path);

  Strings notes, records, seenPrompts;
  RunWith(App(), [&] {
    LogCapture logs;
    // An empty script: no failing case may prompt.
    PromptScript prompts({});
    Import(path);
    seenPrompts = prompts.Seen();
    records = logs.Records();
    notes = Notes();
    // Connect after the failure must use the earlier profile.
    Click(App().menu, ItemConnect);
    EXPECT_EQ(Labels(0), Strings{"test"});
  });
  EXPECT_EQ(notes, Strings{Product("Profile is invalid or corrupt: " + error)});
  EXPECT_EQ(records, c.records(path, error));
  EXPECT_TRUE(seenPrompts.empty());
  EXPECT_EQ(tray::currentProfile, earlier);
  EXPECT_EQ(agent->Calls(), Strings{"ConnectProfile earlier.example.com"});
  auto stored = tray::getSavedProfile();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Server, "earlier.example.com");
}

// The parser's own message for a text, so cases need not copy its wording; "(parsed)" marks a text
// that parses, which no expected error matches.
std::string ParseError(const std::string& json) {
  auto p = profile::Parse(json);
  return p ? "(parsed)" : p.error().Message();
}

INSTANTIATE_TEST_SUITE_P(
    Dispatcher, FailedImportTest,
    ::testing::Values(
        FailedImportCase{
            "MissingFile", [](const ScratchDir& d) { return d.Path() + "/missing.qirnaprofile"; },
            [](const std::string& path) { return "open " + path + ": no such file or directory"; },
            [](const std::string&, const std::string& error) {
              // Read failures carry the "read profile: " prefix in their record, while the
              // notification carries the bare error.
              return Strings{Record("error", "read profile: " + error)};
            }},
        // Only a regular file is opened: a FIFO would hold the click in
        // open() for good, a device would be read without end.
        FailedImportCase{
            "Directory", [](const ScratchDir& d) { return d.Path(); },
            [](const std::string& path) { return "open " + path + ": not a regular file"; },
            [](const std::string&, const std::string& error) {
              return Strings{Record("error", "read profile: " + error)};
            }},
        FailedImportCase{
            "FIFO",
            [](const ScratchDir& d) {
              const std::string path = d.PathOf("fifo.qirnaprofile");
              // The FIFO is only created, never opened by the test; mode 0600 keeps it to the
              // user.
              EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
              return path;
            },
            [](const std::string& path) { return "open " + path + ": not a regular file"; },
            [](const std::string&, const std::string& error) {
              return Strings{Record("error", "read profile: " + error)};
            }},
        FailedImportCase{
            "LinkToADevice",
            [](const ScratchDir& d) {
              const std::string path = d.PathOf("zero.qirnaprofile");
              // The link itself is not a device: the refusal shows that the import looks at what
              // the link leads to.
              EXPECT_EQ(::symlink("/dev/zero", path.c_str()), 0);
              return path;
            },
            [](const std::string& path) { return "open " + path + ": not a regular file"; },
            [](const std::string&, const std::string& error) {
              return Strings{Record("error", "read profile: " + error)};
            }},
        FailedImportCase{"FileOneByteOverTheBound",
                         [](const ScratchDir& d) {
                           // A valid profile, but too long a file: refused unread.
                           std::string text = ValidProfile().dump();
                           // Spaces after the object keep the JSON valid, so only the size is over
                           // the bound, which the message gives as 262,144 bytes.
                           text.resize(tray::kMaxProfileFileBytes + 1, ' ');
                           return d.Write("big.qirnaprofile", text);
                         },
                         [](const std::string& path) {
                           return "read " + path + ": larger than the limit of 262144 bytes";
                         },
                         [](const std::string&, const std::string& error) {
                           return Strings{Record("error", "read profile: " + error)};
                         }},
        // What the menu would show of the server is not what Connect sends.
        FailedImportCase{"ServerWithANul",
                         [](const ScratchDir& d) {
                           auto json = ValidProfile();
                           // The explicit length of 20 keeps the NUL and the eight bytes after it;
                           // a string built from the literal alone would stop at the NUL.
                           json["server"] = std::string("vpn.example\0evil:443", 20);
                           return d.Write("nul.qirnaprofile", json.dump());
                         },
                         [](const std::string&) {
                           // The NUL is quoted as \x00, so the error shows the whole server text.
                           return std::string(
                               "server \"vpn.example\\x00evil:443\" holds a control character");
                         },
                         [](const std::string&, const std::string&) { return Strings{}; }},
        FailedImportCase{"TooLargeToStore",
                         [](const ScratchDir& d) {
                           auto json = ValidProfile();
                           // A token this long parses fine but cannot be stored sealed.
                           json["token"] = std::string(140000, 't');
                           return d.Write("large.qirnaprofile", json.dump());
                         },
                         [](const std::string&) {
                           // The 28 bytes are the same sealing overhead that StorableTest
                           // subtracts as kMostJSON.
                           const std::size_t sealed =
                               ValidProfile().dump().size() - 5 + 140000 + 28;
                           return "encrypted profile of " + std::to_string(sealed) +
                                  " bytes is larger than the limit of 131072 bytes";
                         },
                         [](const std::string&, const std::string&) { return Strings{}; }},
        FailedImportCase{"LoneBrace",
                         [](const ScratchDir& d) { return d.Write("brace.qirnaprofile", "{"); },
                         [](const std::string&) { return ParseError("{"); },
                         [](const std::string&, const std::string& error) {
                           // Parse failures carry the "parse profile: " prefix in their record.
                           return Strings{Record("error", "parse profile: " + error)};
                         }},
        FailedImportCase{"EmptyServer",
                         [](const ScratchDir& d) {
                           auto json = ValidProfile();
                           json["server"] = "";
                           return d.Write("noserver.qirnaprofile", json.dump());
                         },
                         [](const std::string&) { return std::string("invalid profile"); },
                         [](const std::string& path, const std::string&) {
                           // The info line is the only record: the "invalid profile" refusal
                           // writes no error record.
                           return Strings{Record("info", "using configuration profile: " + path)};
                         }}),
    [](const auto& info) { return std::string(info.param.name); });

// Control characters in the server text, C0, DEL and C1, are refused;
// other characters, spaces and brackets included, are the host's business.
TEST_F(AppTest, ServerTextsWithAControlCharacterAreRefused) {
  struct Case {
    std::string server;
    std::string error;  // empty: imported
  };
  const Case cases[] = {
      {"vpn.example.com:8443", ""},
      {"[fe80::1%eth0]:443", ""},
      {"\xC3\xBC"
       "nic\xC3\xB6"
       "de.example",
       ""},
      {"vpn.example\xC2\xA0"
       "com",
       ""},  // U+00A0, a space
      {"vpn.example\ncom", R"(server "vpn.example\ncom" holds a control character)"},
      {"\tvpn.example", R"(server "\tvpn.example" holds a control character)"},
      {"vpn.example\x1B[2J", R"(server "vpn.example\x1b[2J" holds a control character)"},
      {"vpn.example\x7F", R"(server "vpn.example\x7f" holds a control character)"},
      {"vpn.example\xC2\x85", R"(server "vpn.example\u0085" holds a control character)"},
      {"vpn.example\xC2\x9F:1", R"(server "vpn.example\u009f:1" holds a control character)"},
      // The text quoted is cut as input in errors is.
      {std::string(100, 'a') + "\x01",
       "server \"" + std::string(64, 'a') + "...\" holds a control character"},
  };
  for (const Case& c : cases) {
    auto json = ValidProfile();
    json["server"] = c.server;
    LogCapture logs;
    // Called directly, without the run loop: the valid profile asks for no prompt. Every case
    // rewrites the same file.
    auto imported = tray::importProfile(dir.Write("s.qirnaprofile", json.dump()));
    if (c.error.empty()) {
      EXPECT_TRUE(imported.has_value()) << c.server << ": " << imported.error().Message();
    } else {
      ASSERT_FALSE(imported.has_value()) << c.server;
      EXPECT_EQ(imported.error().Message(), c.error);
      // A refused server writes no record.
      EXPECT_TRUE(logs.Records().empty()) << c.server;
    }
  }
}

// Every profile imported can be stored and loaded back at the next start:
// the sealed form (nonce, JSON, tag) may take 131,072 bytes at most, with
// the secrets typed into the prompts, and nothing else limits it.
struct StorableCase {
  const char* name;
  // The profile's JSON, as the client writes it, takes this many bytes
  // more than the most that can be stored (the token fills it).
  std::ptrdiff_t over;
  bool ask;                 // the file has no password: the prompt gives "hunter2"
  std::size_t padding = 0;  // white space after the object, to this file size
  std::string error;        // empty: imported
};

void PrintTo(const StorableCase& c, std::ostream* os) {
  *os << c.name;
}

class StorableTest : public AppTest, public ::testing::WithParamInterface<StorableCase> {};

// The token is sized so the sealed profile takes kMaxStoredProfileBytes plus `over` bytes; the
// test then checks the notification, the profile, the stored size and the loaded copy.
TEST_P(StorableTest, UpToTheStoredLimit) {
  const StorableCase& c = GetParam();
  // The most JSON bytes that still seal within kMaxStoredProfileBytes once the 28 bytes of nonce
  // and tag are added.
  constexpr std::size_t kMostJSON = tray::kMaxStoredProfileBytes - 28;
  auto json = ValidProfile();
  // Empty token and password first, to measure the JSON without them.
  json["token"] = "";
  if (c.ask) json["password"] = "";
  // What the prompt adds counts too.
  const std::size_t typed = c.ask ? std::string("hunter2").size() : 0;
  // With the typed password the bare size grows by 7, the length of "hunter2".
  const std::size_t bare = json.dump().size() + typed;
  // "<" and "&" are written as six bytes each in a Connect request.
  json["token"] = std::string(
      static_cast<std::size_t>(static_cast<std::ptrdiff_t>(kMostJSON - bare) + c.over), '<');
  std::string text = json.dump();
  // Only grows the text: it fills the file out to `padding` bytes with newlines after the object,
  // and is used only with sizes larger than the JSON.
  if (c.padding) text.resize(c.padding, '\n');
  const std::string path = dir.Write("p.qirnaprofile", text);

  Strings notes;
  RunWith(App(), [&] {
    // The answer is used only when the file has no password; otherwise the script is left unread.
    PromptScript prompts({Save("bob", "hunter2")});
    Import(path);
    notes = Notes();
  });
  if (!c.error.empty()) {
    EXPECT_EQ(notes, Strings{Product("Profile is invalid or corrupt: " + c.error)});
    // A refused import leaves nothing current and nothing stored.
    EXPECT_EQ(tray::currentProfile, nullptr);
    EXPECT_FALSE(tray::getSavedProfile().has_value());
    return;
  }
  EXPECT_EQ(notes, Strings{Product("Profile successfully imported")});
  ASSERT_NE(tray::currentProfile, nullptr);
  // The stored bytes take exactly the limit plus `over`: 131,072 at the limit, 130,072 for
  // BelowTheLimit.
  EXPECT_EQ(
      App().GetPreferenceBytes(tray::ProfileDataKey).value().size(),
      static_cast<std::size_t>(static_cast<std::ptrdiff_t>(tray::kMaxStoredProfileBytes) + c.over));
  auto loaded = tray::getSavedProfile();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ(*loaded, *tray::currentProfile);
  // Either way "hunter2": read from the valid profile's file or typed into the prompt.
  EXPECT_EQ(loaded->Password, "hunter2");
}

// With the typed password the file's JSON alone would fit, but the 7 bytes typed at the prompt put
// the sealed form 3 bytes over, 131,075.
INSTANTIATE_TEST_SUITE_P(
    Import, StorableTest,
    ::testing::Values(
        StorableCase{"AtTheLimit", 0, false, 0, ""},
        StorableCase{"BelowTheLimit", -1000, false, 0, ""},
        StorableCase{"OneByteOver", 1, false, 0,
                     "encrypted profile of 131073 bytes is larger than the limit of 131072 bytes"},
        StorableCase{"AtTheLimitWithTheTypedPassword", 0, true, 0, ""},
        StorableCase{"OverOnlyWithTheTypedPassword", 3, true, 0,
                     "encrypted profile of 131075 bytes is larger than the limit of 131072 bytes"},
        // A file of the largest size read, mostly white space, holding a
        // profile at the limit.
        StorableCase{"AtTheLimitInTheLargestFile", 0, false, tray::kMaxProfileFileBytes, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed store is only logged: the profile still becomes current and the notification still
// reports success, but nothing is stored.
TEST_F(AppTest, AFailedStoreStillImports) {
  tray::cryptor = std::make_shared<BrokenCryptor>();
  const std::string path = dir.Write("office.qirnaprofile", ValidProfile().dump());
  Strings notes, records;
  RunWith(App(), [&] {
    LogCapture logs;
    Import(path);
    records = logs.Records();
    notes = Notes();
    EXPECT_EQ(Labels(3), Strings{kServer});
    Click(App().menu, ItemConnect);
  });
  EXPECT_EQ(records, (Strings{Record("info", "using configuration profile: " + path),
                              Record("error", "error saving profile: random source exhausted")}));
  EXPECT_EQ(notes, Strings{Product("Profile successfully imported")});
  EXPECT_EQ(agent->Calls(), Strings{"ConnectProfile vpn.example.com:8443"});
  // The real cryptor is put back so that the load reports no such preference, showing that nothing
  // was written, rather than failing to decrypt.
  tray::cryptor = crypt::NewMacCryptor();
  EXPECT_EQ(tray::getSavedProfile().error().Message(), "no such preference");
}

TEST_F(AppTest, RecordsOfTheApplicationCarryItsFilesPrefix) {
  // The terminal form shows the prefix.
  const std::string log = CaptureLog(
      [&] { (void)tray::importProfile(dir.PathOf("missing.qirnaprofile")); }, /*terminal=*/true);
  // In terminal form the prefix is followed by the escape sequence that resets colour, then the
  // record's text.
  EXPECT_NE(log.find("vpntray:\x1b[0m read profile: open "), std::string::npos) << log;
}

// The prompts of an import: which are shown, in which order, and what the
// imported profile holds afterwards.
struct PromptCase {
  const char* name;
  // Applied to a copy of the valid profile before it is written.
  std::function<void(nlohmann::ordered_json&)> change;  // of the valid profile
  // The answers the prompts get, one for each prompt shown, in order.
  std::vector<PromptAnswer> answers;
  // The prompts expected, in the order shown.
  Strings prompts;
  // The imported profile's credentials "username/password/pkcs12_password",
  // or the error's text.
  std::string outcome;
};

void PrintTo(const PromptCase& c, std::ostream* os) {
  *os << c.name;
}

class ImportPromptTest : public AppTest, public ::testing::WithParamInterface<PromptCase> {};

TEST_P(ImportPromptTest, PromptsInOrder) {
  const PromptCase& c = GetParam();
  auto json = ValidProfile();
  c.change(json);
  const std::string path = dir.Write("p.qirnaprofile", json.dump());
  // Result needs a value to start with; this failure remains only if the lambda never ran.
  Result<profile::VPNProfile> imported = Fail("not run");
  Strings seenPrompts;
  RunWith(App(), [&] {
    PromptScript prompts(c.answers);
    imported = tray::importProfile(path);
    seenPrompts = prompts.Seen();
  });
  EXPECT_EQ(seenPrompts, c.prompts);
  // A successful import is checked by its three credentials, a failure by its message.
  if (imported) {
    EXPECT_EQ(imported->Username + "/" + imported->Password + "/" + imported->ClientPKCS12Password,
              c.outcome);
  } else {
    EXPECT_EQ(imported.error().Message(), c.outcome);
  }
}

// An empty or missing password asks for the credentials, and an empty or null pkcs12_password for
// the identity password, credentials first. Cancelling the credentials keeps the file's username
// and leaves the password empty; cancelling the identity prompt or a wrong password fails as an
// invalid profile, as does an empty identity, which gets no identity prompt.
INSTANTIATE_TEST_SUITE_P(
    Import, ImportPromptTest,
    ::testing::Values(
        PromptCase{"CompleteFileAsksNothing", [](auto&) {}, {}, {}, "bob/hunter2/secret"},
        PromptCase{"CredentialsSaved",
                   [](auto& j) { j["password"] = ""; },
                   {Save("carol", "pw2")},
                   {kCredentialsPrompt},
                   "carol/pw2/secret"},
        PromptCase{"CredentialsSavedEmptyReplaceBoth",
                   [](auto& j) { j.erase("password"); },
                   {Save("", "")},
                   {kCredentialsPrompt},
                   "//secret"},
        PromptCase{"CredentialsCancelledKeepTheUsername",
                   [](auto& j) { j["password"] = ""; },
                   {Cancel()},
                   {kCredentialsPrompt},
                   "bob//secret"},
        PromptCase{"CredentialsThenIdentity",
                   [](auto& j) {
                     j["password"] = "";
                     j["pkcs12_password"] = "";
                   },
                   {Save("carol", "pw2"), Decrypt("secret")},
                   {kCredentialsPrompt, kIdentityPrompt},
                   "carol/pw2/secret"},
        PromptCase{"BothCancelled",
                   [](auto& j) {
                     j["password"] = "";
                     j["pkcs12_password"] = nullptr;
                   },
                   {Cancel(), Cancel()},
                   {kCredentialsPrompt, kIdentityPrompt},
                   "invalid profile"},
        PromptCase{"IdentityOnly",
                   [](auto& j) { j["pkcs12_password"] = ""; },
                   {Decrypt("secret")},
                   {kIdentityPrompt},
                   "bob/hunter2/secret"},
        PromptCase{"IdentityCancelled",
                   [](auto& j) { j["pkcs12_password"] = ""; },
                   {Cancel()},
                   {kIdentityPrompt},
                   "invalid profile"},
        PromptCase{"WrongIdentityPassword",
                   [](auto& j) { j["pkcs12_password"] = ""; },
                   {Decrypt("wrong")},
                   {kIdentityPrompt},
                   "invalid profile"},
        PromptCase{"NoIdentityNoIdentityPrompt",
                   [](auto& j) {
                     j["password"] = "";
                     j["pkcs12"] = "";
                     j["pkcs12_password"] = "";
                   },
                   {Save("carol", "pw2")},
                   {kCredentialsPrompt},
                   "invalid profile"}),
    [](const auto& info) { return std::string(info.param.name); });

// The secrets typed at the prompts are stored with the profile, so loading it later shows no
// prompt.
TEST_F(AppTest, PromptedSecretsAreStoredAndLoadWithoutAsking) {
  auto json = ValidProfile();
  json["password"] = "";
  json["pkcs12_password"] = "";
  const std::string path = dir.Write("p.qirnaprofile", json.dump());
  Strings notes, seenPrompts;
  RunWith(App(), [&] {
    {
      PromptScript prompts({Save("carol", "pw2"), Decrypt("secret")});
      Import(path);
      seenPrompts = prompts.Seen();
    }
    notes = Notes();
    // Records any prompt the load shows; the test expects none.
    PromptScript none({});
    auto loaded = tray::getSavedProfile();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
    EXPECT_TRUE(none.Seen().empty());
    // The loaded profile serializes to the same JSON as the current one, the typed secrets
    // included.
    EXPECT_EQ(loaded->JSON().value(), tray::currentProfile->JSON().value());
    EXPECT_EQ(loaded->Password, "pw2");
    EXPECT_EQ(loaded->ClientPKCS12Password, "secret");
  });
  EXPECT_EQ(seenPrompts.size(), 2u);
  EXPECT_EQ(notes, Strings{Product("Profile successfully imported")});
}

// Reads and writes the stored profile's raw bytes under the same preference key that saveProfile
// and getSavedProfile use.
class StorageTest : public AppTest {
 protected:
  std::vector<std::uint8_t> Stored() {
    return App().GetPreferenceBytes(tray::ProfileDataKey).value();
  }
  void Store(const std::vector<std::uint8_t>& bytes) {
    ASSERT_TRUE(App().SetPreference(tray::ProfileDataKey, bytes).has_value());
  }
};

TEST_F(StorageTest, NothingStoredIsNoSuchPreference) {
  auto loaded = tray::getSavedProfile();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().Message(), "no such preference");
}

// Sealing the same profile twice gives two forms of the same size, JSON plus nonce plus tag, with
// different nonces, and each loads back as the profile.
TEST_F(StorageTest, EachStoreSealsWithAFreshNonceAndLoadsTheSameProfile) {
  const profile::VPNProfile p = Parsed(ValidProfile());
  ASSERT_TRUE(tray::saveProfile(p).has_value());
  const auto first = Stored();
  ASSERT_TRUE(tray::saveProfile(p).has_value());
  const auto second = Stored();

  const std::size_t sealedSize = p.JSON().value().size() + crypt::kNonceSize + crypt::kTagSize;
  EXPECT_EQ(first.size(), sealedSize);
  EXPECT_EQ(second.size(), sealedSize);
  EXPECT_NE(first, second);
  // The nonces themselves differ, not only the bytes after them.
  EXPECT_FALSE(std::equal(first.begin(), first.begin() + crypt::kNonceSize, second.begin()));
  for (const auto& bytes : {first, second}) {
    Store(bytes);
    auto loaded = tray::getSavedProfile();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
    EXPECT_EQ(*loaded, p);
  }
}

// One flipped bit at the first and last nonce byte, the first ciphertext byte, the middle, the
// first tag byte and the last byte; each load fails authentication and leaves the stored bytes as
// they were.
TEST_F(StorageTest, ChangedBytesFailToLoadAndStayAsTheyAre) {
  ASSERT_TRUE(tray::saveProfile(Parsed(ValidProfile())).has_value());
  const auto sealed = Stored();
  for (std::size_t at : {std::size_t{0}, crypt::kNonceSize - 1, crypt::kNonceSize,
                         sealed.size() / 2, sealed.size() - crypt::kTagSize, sealed.size() - 1}) {
    auto changed = sealed;
    changed[at] ^= 0x01;
    Store(changed);
    auto loaded = tray::getSavedProfile();
    ASSERT_FALSE(loaded.has_value()) << at;
    EXPECT_EQ(loaded.error().Message(), "cipher: message authentication failed") << at;
    EXPECT_EQ(Stored(), changed);
  }
  // Too short to hold a nonce; only the failure is checked, not its message.
  Store({sealed.begin(), sealed.begin() + 5});  // shorter than a nonce
  EXPECT_FALSE(tray::getSavedProfile().has_value());
}

// Well-sealed bytes whose JSON is an array, not a profile: decryption succeeds and the parser's
// error is passed on unchanged.
TEST_F(StorageTest, SealedBytesThatAreNotAProfileFailWithTheParsersError) {
  const std::string sealed = tray::cryptor->Encrypt("[1, 2]", {}).value();
  Store({sealed.begin(), sealed.end()});
  auto loaded = tray::getSavedProfile();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().Message(), ParseError("[1, 2]"));
}

// clientEventLoop runs on its own thread, turning the agent's status events into the label, the
// flag and a notification; a Shutdown event after done is set must make it report true on doneChan
// and return.
TEST_F(AppTest, EventsReachTheDesktopAsNotificationsAndTheLabel) {
  std::atomic<bool> done{false};
  Channel<bool> doneChan(0);
  Strings notes;
  RunWith(App(), [&] {
    std::thread loop(tray::clientEventLoop, std::ref(done), std::ref(doneChan));
    event::VPNStatusEvent e;
    e.Type = event::StatusEventType;
    e.Status = event::VPNStatus::Connected;
    agent->events->Send(e);
    EXPECT_TRUE(ProcessEventsUntil([&] { return ConnectLabel() == "Disconnect"; }));
    // Waits up to ten seconds for the notification itself before Notes() posts its sentinel.
    EXPECT_TRUE(g_harness->WaitForNotifications(seen + 1, std::chrono::seconds(10)));
    notes = Notes();
    // Set before the Shutdown event is sent, so that event is the one that ends the loop.
    done = true;
    e.Status = event::VPNStatus::Shutdown;
    agent->events->Send(e);
    EXPECT_EQ(doneChan.Receive(), std::optional<bool>(true));
    // The thread must be joined before RunWith returns and the lambda's locals go away.
    loop.join();
  });
  EXPECT_EQ(notes, Strings{Product("VPN is now connected")});
  // The Connected event set the flag, and the Shutdown event after it left it set.
  EXPECT_TRUE(tray::disconnectable.load());
}

}  // namespace
}  // namespace qirna::vpntray

// Sets up the private configuration directory, gtest, the application object and the desktop
// harness, in that order, then runs the tests.
int main(int argc, char** argv) {
  // First, before anything reads or writes preferences.
  qirna::vpntray::testing::UsePrivateConfigDir();
  ::testing::InitGoogleTest(&argc, argv);
  initNSApp();  // the harness needs the application object
  qirna::desktop::DesktopHarness harness;
  // Without the harness no notification can be checked, so the run stops before any test.
  if (auto started = harness.Start(); !started) {
    fprintf(stderr, "desktop harness: %s\n", started.error().Message().c_str());
    return 1;
  }
  // Published only after a successful start, just before the tests run.
  qirna::vpntray::g_harness = &harness;
  return RUN_ALL_TESTS();
}
