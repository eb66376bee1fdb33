// Tests of the helper installation test (launchctl) and of InstallHelper's
// reading of the native result.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "client/vpnctk/platform/platform.h"
#include "client/vpnctk/platform/platform_linux.h"
#include "tests/support/install/support.h"
#include "tests/support/testing/log_capture.h"
#include "tests/support/testing/scratch_dir.h"

namespace qirna::platform {
namespace {

namespace fs = std::filesystem;
using qirna::testing::CaptureLog;
using qirna::testing::ReadFileText;
using qirna::testing::ScratchDir;

// One launchctl run: the shell command the fake ends with, and whether isHelperInstalled must then
// report the helper as installed.
struct LaunchctlCase {
  const char* name;
  const char* ending;  // the fake launchctl's last command
  bool installed;
};

// The case's name stands for it in test names and messages.
void PrintTo(const LaunchctlCase& c, std::ostream* os) {
  *os << c.name;
}

// Each test gets its own ScratchDir, so the fake program and its "args" record are never shared
// between cases.
class Launchctl : public ::testing::TestWithParam<LaunchctlCase> {
 protected:
  // A fake launchctl that records its arguments, talks on both streams (which
  // nobody reads) and then ends as the case says.
  fs::path FakeLaunchctl(const std::string& ending) {
    const fs::path path = dir_.PathOf("launchctl");
    // The script overwrites "args" with one argument per line, so the test compares the exact
    // argument list, and the case's ending runs last, so its exit status or signal is what the
    // caller sees.
    std::ofstream(path) << "#!/bin/sh\n"
                        << "printf '%s\\n' \"$@\" > " << dir_.PathOf("args") << "\n"
                        << "echo out; echo err >&2\n"
                        << ending << "\n";
    // owner_all replaces all permission bits with owner read, write and execute; without execute
    // the run would fail before the script starts.
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  ScratchDir dir_;
};

TEST_P(Launchctl, OnlyExitStatusZeroMeansInstalled) {
  const auto launchctl = FakeLaunchctl(GetParam().ending);
  // Starts as the opposite of the expected answer, so a call that never assigned it fails the
  // test.
  bool installed = !GetParam().installed;
  const std::string records = CaptureLog(
      [&] { installed = detail::isHelperInstalled("com.qirna.VPN.Helper", launchctl.string()); });
  EXPECT_EQ(installed, GetParam().installed);
  // Nonzero exits and signals log nothing, and the fake's "out" and "err" lines never reach the
  // log either.
  EXPECT_EQ(records, "") << "an unsuccessful run is silent";
  EXPECT_EQ(ReadFileText(dir_.PathOf("args")), "print\nsystem/com.qirna.VPN.Helper\n");
}

// Killed and Terminated make the shell signal itself, so there is no normal exit; both must read
// as not installed.
INSTANTIATE_TEST_SUITE_P(Ends, Launchctl,
                         ::testing::Values(LaunchctlCase{"Exit0", "exit 0", true},
                                           LaunchctlCase{"Exit1", "exit 1", false},
                                           LaunchctlCase{"Exit113", "exit 113", false},
                                           LaunchctlCase{"Killed", "kill -KILL $$", false},
                                           LaunchctlCase{"Terminated", "kill -TERM $$", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LaunchctlStart, MissingProgramIsNotInstalledAndLogged) {
  ScratchDir dir;
  // The path is never created, so starting it fails.
  const std::string missing = dir.PathOf("launchctl");
  const std::string message =
      "launchctl start: fork/exec " + missing + ": no such file or directory";
  // Both log forms are checked: the plain form with level and msg fields, and the terminal form.
  for (const bool terminal : {false, true}) {
    bool installed = true;
    const std::string records = CaptureLog(
        [&] { installed = detail::isHelperInstalled("com.qirna.VPN.Helper", missing); }, terminal);
    EXPECT_FALSE(installed);
    if (terminal) {
      // The terminal form shows the record's prefix, the source file's name.
      EXPECT_NE(records.find("platform_linux:"), std::string::npos) << records;
      EXPECT_NE(records.find(message), std::string::npos) << records;
    } else {
      EXPECT_NE(records.find(" level=error msg=\"" + message + "\""), std::string::npos) << records;
    }
  }
}

TEST(LaunchctlStart, TheSystemHasNoLaunchctl) {
  // The expected message names /bin/launchctl, so it only holds where that program is absent.
  if (fs::exists(detail::kLaunchctlPath)) GTEST_SKIP() << detail::kLaunchctlPath << " exists here";
  bool installed = true;
  const std::string records = CaptureLog([&] { installed = IsHelperInstalled(); });
  EXPECT_FALSE(installed);
  EXPECT_NE(records.find("msg=\"launchctl start: fork/exec /bin/launchctl: no such file or "
                         "directory\""),
            std::string::npos)
      << records;
}

// What the fake native call saw, and what it answers.
std::vector<std::string> g_labels;
// Reset before each answer in the loop, so one call's record never leaks into the next.
std::int32_t g_answer = 0;
std::int32_t FakeInstall(const char* label) {
  g_labels.emplace_back(label);
  return g_answer;
}

TEST(InstallHelperResult, OnlyOneIsSuccess) {
  // Only 1 succeeds; 0x101 is 257, whose low byte is 1, so it fails unless the whole value is
  // compared.
  for (const std::int32_t answer : {1, 0, 2, -1, 0x101}) {
    SCOPED_TRACE(answer);
    g_labels.clear();
    g_answer = answer;
    const auto result = detail::installHelper("com.qirna.VPN.Helper", FakeInstall);
    // The label reaches the native call unchanged and exactly once.
    EXPECT_EQ(g_labels, std::vector<std::string>{"com.qirna.VPN.Helper"});
    if (answer == 1) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().Message(), "error installing helper tool");
      EXPECT_FALSE(result.error().Type().has_value());
    }
  }
}

// The length of 19 pins the pattern itself; the cases show a character is needed before an
// upper-case PID, blanks before "=" but none after it, and digits right after.
TEST(PidRegex, CompiledWithItsPattern) {
  ASSERT_TRUE(detail::pidRegex.ok()) << detail::pidRegex.error();
  EXPECT_EQ(detail::pidRegex.pattern().size(), 19u);
  EXPECT_EQ(detail::pidRegex.NumberOfCapturingGroups(), 1);
  std::string pid;
  // The one group captures only the digits: "4711" without the ";".
  EXPECT_TRUE(RE2::PartialMatch("{\n\t\"PID\" =4711;", detail::pidRegex, &pid));
  EXPECT_EQ(pid, "4711");
  EXPECT_TRUE(RE2::PartialMatch("  PID\t=12", detail::pidRegex, &pid));
  EXPECT_EQ(pid, "12");
  for (const char* miss : {"PID =1", " pid =1", " PID=1", " PID = 1", " PID =x"}) {
    EXPECT_FALSE(RE2::PartialMatch(miss, detail::pidRegex)) << miss;
  }
}

}  // namespace
}  // namespace qirna::platform
