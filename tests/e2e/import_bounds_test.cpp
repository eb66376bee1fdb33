// End-to-end cases of what bounds the client against bad files and a
// helper that sends too much (the fixture: tests/e2e/fixture.h): profile
// files that are not small regular files, the largest profile that can be
// stored, loaded back and sent, a server text the menu would not show as
// sent, a flood of helper events, and a helper text of 15 MiB.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/e2e/fixture.h"

namespace qirna::e2e {
namespace {

constexpr char kInvalid[] = "Profile is invalid or corrupt: ";
// The largest sealed profile the client stores, and the most profile JSON
// that fits in it beside a 12-byte nonce and a 16-byte tag.
constexpr std::size_t kMaxSealed = 131072;
constexpr std::size_t kMaxProfileJSON = kMaxSealed - 28;

// The process's resident memory in KiB; 0 when it cannot be read.
std::size_t ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  }
  return 0;
}

std::string Millis(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

class ImportBounds : public EndToEnd {
 protected:
  // The helper and the client, the status item up.
  Client& StartBoth(std::vector<std::string> helper_args = {}) {
    Helper& helper = StartHelper(std::move(helper_args));
    EXPECT_TRUE(helper.WaitServing()) << helper.Log();
    Client& client = StartClient();
    EXPECT_TRUE(WaitForStatusItem()) << "no status item";
    return client;
  }

  // A complete profile (no prompt follows the panel) whose other keys
  // `fields` sets; its path.
  std::string CompleteProfile(const std::string& name, nlohmann::ordered_json fields = {}) {
    ProfileSpec spec = CompleteProfileSpec();
    for (const auto& [key, value] : fields.items()) spec.fields[key] = value;
    const std::string dir = dir_ + "/profile-" + name;
    std::filesystem::create_directories(dir);
    return MakeProfile(dir, name + ".qirnaprofile", spec);
  }

  // Imports the file through the panel and returns the one notification
  // that follows, and how long after the panel was answered it came.
  std::pair<std::string, Clock::duration> ImportAndWait(Client& client, const std::string& path) {
    const std::size_t from = NotificationCount();
    ImportThroughTheDialogs(client.Process().Pid(), path, {});
    const auto answered = Clock::now();
    const auto notes = WaitForNotified(from, 1);
    const auto took = Clock::now() - answered;
    return {notes.empty() ? "<none>" : notes.front(), took};
  }

  // How long a read of the whole menu took; none when it failed.
  std::optional<Clock::duration> MenuAnswerTime() {
    const auto start = Clock::now();
    if (!harness_.Menu()) return std::nullopt;
    return Clock::now() - start;
  }

  // The time it took, for the record.
  std::string ExpectTheMenuAnswersWithinASecond(const std::string& when) {
    const auto took = MenuAnswerTime();
    EXPECT_TRUE(took) << "the menu did not answer " << when;
    if (!took) return "none";
    EXPECT_LT(*took, 1s) << "the menu answered " << when << " after " << Millis(*took);
    return Millis(*took);
  }

  void QuitAndExpectAQuietEnd(Client& client) {
    ASSERT_NO_FATAL_FAILURE(Click("Quit"));
    const int status = WaitForEnd(client, 30s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << DescribeStatus(status);
    EXPECT_TRUE(client.HasMessage("exiting now"));
  }
};

// ---- files that are not small regular files ----

struct RefusedFileCase {
  const char* name;
  // Makes the file in the directory; its path.
  std::function<std::string(const std::string& dir)> make;
  std::function<std::string(const std::string& path)> error;
};

void PrintTo(const RefusedFileCase& c, std::ostream* out) {
  *out << c.name;
}

class RefusedFile : public ImportBounds, public ::testing::WithParamInterface<RefusedFileCase> {};

// Each is refused at once with the notification of an unreadable file, and
// the client goes on answering its menu: before, /dev/zero swelled it to
// gigabytes, a FIFO held it in open() for good, a large file froze it.
TEST_P(RefusedFile, IsRefusedAtOnceAndTheMenuStillAnswers) {
  const RefusedFileCase& c = GetParam();
  const std::string path = c.make(dir_);
  Client& client = StartBoth();
  const auto [note, took] = ImportAndWait(client, path);
  EXPECT_EQ(note, kInvalid + c.error(path));
  EXPECT_LT(took, 1s) << "refused after " << Millis(took);
  const std::string menu = ExpectTheMenuAnswersWithinASecond("after the refusal");
  std::cerr << c.name << ": refused " << Millis(took)
            << " after the panel was answered; menu read in " << menu << "\n";
  const auto record = client.Find("read profile: " + c.error(path));
  ASSERT_TRUE(record) << "no record of the refusal";
  EXPECT_EQ(record->level, "error");
  EXPECT_LT(ResidentKiB(client.Process().Pid()), 200u * 1024) << "the client swelled";
  EXPECT_THAT(SubmenuLabels("Connect To..."), ElementsAre("test"));
  EXPECT_FALSE(HasStoredProfile());
  QuitAndExpectAQuietEnd(client);
}

INSTANTIATE_TEST_SUITE_P(
    Import, RefusedFile,
    ::testing::Values(RefusedFileCase{"LinkToDevZero",
                                      [](const std::string& dir) {
                                        const std::string path = dir + "/zero.qirnaprofile";
                                        EXPECT_EQ(::symlink("/dev/zero", path.c_str()), 0);
                                        return path;
                                      },
                                      [](const std::string& path) {
                                        return "open " + path + ": not a regular file";
                                      }},
                      RefusedFileCase{"FIFO",
                                      [](const std::string& dir) {
                                        const std::string path = dir + "/fifo.qirnaprofile";
                                        EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0);
                                        return path;
                                      },
                                      [](const std::string& path) {
                                        return "open " + path + ": not a regular file";
                                      }},
                      RefusedFileCase{"OneByteOverTheBound",
                                      [](const std::string& dir) {
                                        const std::string path = dir + "/big.qirnaprofile";
                                        // White space around an empty object: JSON, but
                                        // refused before a byte is read.
                                        std::string text = "{}";
                                        text.resize(256 * 1024 + 1, ' ');
                                        WriteFile(path, text);
                                        return path;
                                      },
                                      [](const std::string& path) {
                                        return "read " + path +
                                               ": larger than the limit of 262144 bytes";
                                      }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the largest profile ----

// A profile is accepted only when it can be stored, loaded back at the next
// start and sent: its sealed form may take 131,072 bytes. At the limit, with
// a token of "<" (six bytes each in a Connect request), the request is
// still within the helper's 1 MiB line; one byte more is refused and
// changes nothing.
TEST_F(ImportBounds, TheLargestProfileIsStoredLoadedBackAndSent) {
  const std::string base = CompleteProfile("largest");
  nlohmann::ordered_json json = nlohmann::ordered_json::parse(ReadFile(base));
  const std::size_t bare = json.dump().size();  // as the client writes it, token empty
  ASSERT_LT(bare, kMaxProfileJSON);
  json["token"] = std::string(kMaxProfileJSON - bare, '<');
  const std::string fits = dir_ + "/profile-largest/fits.qirnaprofile";
  WriteFile(fits, json.dump(2));
  json["token"] = std::string(kMaxProfileJSON - bare + 1, '<');
  const std::string over = dir_ + "/profile-largest/over.qirnaprofile";
  WriteFile(over, json.dump(2));

  Helper& helper = StartHelper();
  ASSERT_TRUE(helper.WaitServing()) << helper.Log();
  Client& client = StartClient();
  ASSERT_TRUE(WaitForStatusItem()) << "no status item";

  EXPECT_EQ(ImportAndWait(client, over).first,
            std::string(kInvalid) +
                "encrypted profile of 131073 bytes is larger than the limit of 131072 bytes");
  EXPECT_FALSE(HasStoredProfile());
  EXPECT_EQ(ImportAndWait(client, fits).first, "Profile successfully imported");
  // Stored before the notification was posted.
  const nlohmann::json stored = StoredProfile();
  ASSERT_TRUE(stored.is_object()) << "the profile at the limit was not stored";
  EXPECT_EQ(stored.value("token", ""), std::string(kMaxProfileJSON - bare, '<'));

  std::size_t from = NotificationCount();
  ASSERT_NO_FATAL_FAILURE(Click("Connect"));
  EXPECT_THAT(WaitForNotified(from, 2),
              ElementsAre("Establishing VPN connection...", "VPN is now connected"));
  const auto sent = helper.Request("VPNServiceProxy.Connect");
  ASSERT_FALSE(sent.is_null()) << "the helper got no Connect";
  const std::string token = sent["params"][0]["profile"].value("token", "");
  EXPECT_EQ(token, std::string(kMaxProfileJSON - bare, '<'));
  QuitAndExpectAQuietEnd(client);

  // The next start loads it and sends it again.
  ASSERT_TRUE(Eventually([&] { return harness_.Items().empty(); }, 20s));
  Client& again = StartClient();
  ASSERT_TRUE(WaitForStatusItem()) << "no status item after the restart";
  EXPECT_TRUE(again.HasMessage("loaded saved profile: [VPNProfile server=" + std::string(kServer) +
                               " username=" + kUsername + " clientCN=e2e-client]"));
  from = NotificationCount();
  ASSERT_NO_FATAL_FAILURE(Click("Connect"));
  EXPECT_THAT(WaitForNotified(from, 2),
              ElementsAre("Establishing VPN connection...", "VPN is now connected"));
  EXPECT_EQ(helper.LastRequest("VPNServiceProxy.Connect")["params"][0]["profile"],
            sent["params"][0]["profile"]);
  QuitAndExpectAQuietEnd(again);
  EXPECT_TRUE(helper.Process().Running()) << "the helper refused the request";
}

// ---- what the menu shows is what Connect sends ----

// The menu would show "vpn.e2e.test" (a label ends at the NUL) while
// Connect would send the whole text.
TEST_F(ImportBounds, AServerTextWithANulIsRefused) {
  const std::string path =
      CompleteProfile("nul", {{"server", std::string("vpn.e2e.test\0evil:443", 21)}});
  Client& client = StartBoth();
  EXPECT_EQ(
      ImportAndWait(client, path).first,
      std::string(kInvalid) + R"(server "vpn.e2e.test\x00evil:443" holds a control character)");
  EXPECT_THAT(SubmenuLabels("Connect To..."), ElementsAre("test"));
  EXPECT_FALSE(HasStoredProfile());
  const std::size_t from = NotificationCount();
  ASSERT_NO_FATAL_FAILURE(Click("Connect"));
  EXPECT_THAT(WaitForNotified(from, 1),
              ElementsAre("A configuration profile must first be imported"));
  QuitAndExpectAQuietEnd(client);
}

// ---- the helper sends too much ----

// Every Poll answered at once with 10,000 events for 10 seconds: the client
// stays small, and its menu answers during the flood and within a second
// of its end; then a Quit while connected ends as usual. Before, the client
// grew by hundreds of MiB and its menu went dead.
TEST_F(ImportBounds, AFloodOfEventsKeepsTheClientSmallAndAnswering) {
  const std::string path = CompleteProfile("flood");
  Helper& helper = StartHelper({"--flood", "10000", "--flood-for", "10000"});
  ASSERT_TRUE(helper.WaitServing()) << helper.Log();
  Client& client = StartClient();
  ASSERT_TRUE(WaitForStatusItem()) << "no status item";
  EXPECT_EQ(ImportAndWait(client, path).first, "Profile successfully imported");

  const pid_t pid = client.Process().Pid();
  const std::size_t before = ResidentKiB(pid);
  ASSERT_GT(before, 0u);
  ASSERT_NO_FATAL_FAILURE(Click("Connect"));
  ASSERT_TRUE(
      Eventually([&] { return helper.Log().find("flood begins") != std::string::npos; }, 10s));

  std::size_t most = before;
  std::vector<std::string> probes;
  auto next_probe = Clock::now() + 1s;
  const bool ended = Eventually(
      [&] {
        most = std::max(most, ResidentKiB(pid));
        if (Clock::now() >= next_probe) {
          const auto took = MenuAnswerTime();
          probes.push_back(took ? Millis(*took) : "none");
          next_probe = Clock::now() + 1s;
        }
        return helper.Log().find("flood over") != std::string::npos;
      },
      60s);
  ASSERT_TRUE(ended) << "the flood did not end";
  const std::string after = ExpectTheMenuAnswersWithinASecond("after the flood");
  most = std::max(most, ResidentKiB(pid));
  const std::string log = helper.Log();
  const auto over = log.find("flood over");
  std::cerr << log.substr(over, log.find('"', over) - over) << "; VmRSS before " << before
            << " KiB, at most " << most
            << " KiB; menu during the flood: " << ::testing::PrintToString(probes)
            << ", after it: " << after << "\n";
  EXPECT_LT(most - before, 50u * 1024)
      << "the client grew from " << before << " to " << most << " KiB";
  EXPECT_THAT(probes, Not(Contains("none")));
  // The flood reached the client: many events were taken in that time.
  EXPECT_GT(WithPrefix(client.Messages(), "client event: ").size(), 10000u);

  QuitAndExpectAQuietEnd(client);
  EXPECT_TRUE(client.HasMessage("waiting for disconnect state"));
}

// Quit while the flood goes on and the tunnel is up: the shut-down waits
// for the helper's Shutdown behind the flood, and the event loop, which
// hands its labels and notifications to a main thread that no longer runs
// its loop, must not wait for it.
TEST_F(ImportBounds, QuitDuringAFloodWhileConnectedEnds) {
  const std::string path = CompleteProfile("flood");
  Helper& helper = StartHelper({"--flood", "10000"});
  ASSERT_TRUE(helper.WaitServing()) << helper.Log();
  Client& client = StartClient();
  ASSERT_TRUE(WaitForStatusItem()) << "no status item";
  EXPECT_EQ(ImportAndWait(client, path).first, "Profile successfully imported");
  ASSERT_NO_FATAL_FAILURE(Click("Connect"));
  ASSERT_TRUE(
      Eventually([&] { return helper.Log().find("flood begins") != std::string::npos; }, 10s));
  std::this_thread::sleep_for(1s);  // well into the flood

  QuitAndExpectAQuietEnd(client);
  const auto messages = client.Messages();
  EXPECT_LT(IndexOf(messages, "waiting for disconnect state"), IndexOf(messages, "exiting now"));
  EXPECT_LT(IndexOfPrefix(messages, "client event: VPNStatusEvent[Status=Shutdown "),
            IndexOf(messages, "exiting now"));
}

// An Error event with a 15 MiB message: the notification and the event's
// record show its first 1,024 bytes, cut at a whole character, and "...".
TEST_F(ImportBounds, A15MiBErrorMessageIsCutInTheNotificationAndTheRecord) {
  const std::string path = CompleteProfile("long");
  Helper& helper = StartHelper({"--long-error", std::to_string(15 * 1024 * 1024)});
  ASSERT_TRUE(helper.WaitServing()) << helper.Log();
  Client& client = StartClient();
  ASSERT_TRUE(WaitForStatusItem()) << "no status item";
  EXPECT_EQ(ImportAndWait(client, path).first, "Profile successfully imported");

  // The message is "x" and then "é", two bytes each: the 1,024th byte
  // starts one, which goes whole.
  std::string shown = "x";
  while (shown.size() < 1023) shown += "\xC3\xA9";
  shown += "...";
  const std::size_t from = NotificationCount();
  ASSERT_NO_FATAL_FAILURE(Click("Connect"));
  EXPECT_THAT(WaitForNotified(from, 3),
              ElementsAre("Establishing VPN connection...", "Fatal error: " + shown,
                          "VPN is now connected"));
  const auto messages = client.Messages();
  const std::size_t error = IndexOfPrefix(messages, "client event: VPNStatusEvent[Status=Error ");
  ASSERT_NE(error, std::string::npos);
  EXPECT_TRUE(messages[error].ends_with(" Fatal=true Error=" + shown + "]]"))
      << messages[error].substr(0, 200);
  // No line the client wrote comes near the message's size.
  std::istringstream lines(client.Stderr());
  std::size_t longest = 0;
  for (std::string line; std::getline(lines, line);) longest = std::max(longest, line.size());
  EXPECT_LT(longest, 4096u);
  QuitAndExpectAQuietEnd(client);
}

}  // namespace
}  // namespace qirna::e2e
