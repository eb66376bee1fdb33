// Preferences in the settings file of the domain "com.qirna.VPN": first
// run, byte values of every size read back whole, texts, 32-bit integers,
// replacement, refused value types, the file's mode, a symbolic link at its
// path (never written through); and the services that
// need no application object: the update check and a notification sent
// before the application exists.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/tray/vpntray/native.h"
#include "client/tray/vpntray/trayapp.h"
#include "common/log/log.h"
#include "tests/support/testing/log_capture.h"
#include "tests/support/testing/output_capture.h"
#include "tests/support/testing/scratch_dir.h"

extern char** environ;

namespace qirna::vpntray {
namespace {

std::string SettingsFile() {
  return std::string(std::getenv("XDG_CONFIG_HOME")) + "/com.qirna.VPN.conf";
}

// Moves the file's time: the settings layer then reads the file again, as a
// new process would, instead of values it still holds from its own writes.
void ReadFromDiskAgain() {
  struct stat st {};
  ASSERT_EQ(::stat(SettingsFile().c_str(), &st), 0);
  const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 10, st.st_mtim.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, SettingsFile().c_str(), times, 0), 0);
}

std::vector<std::uint8_t> RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

class PreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unlink(SettingsFile().c_str());
    log::SetLogLevel("info");
  }
  TrayApp app;
};

TEST_F(PreferencesTest, FirstRunHasNoValues) {
  auto version = app.GetPreferenceString("ProductVersion");
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, "");
  auto profile = app.GetPreferenceBytes("ProfileData");
  ASSERT_FALSE(profile);
  EXPECT_EQ(profile.error().Message(), "no such preference");
  EXPECT_EQ(app.GetPreferenceInt("Count").value(), 0);
}

// Up to 128 KiB fits the first read; longer values are read back whole too,
// so that a profile stored once can always be loaded again.
TEST_F(PreferencesTest, ByteValuesOfAnySizeReadBackWhole) {
  for (const std::size_t size : {std::size_t{1}, std::size_t{28}, std::size_t{131071},
                                 std::size_t{131072}, std::size_t{131073}, std::size_t{1} << 20}) {
    SCOPED_TRACE("size " + std::to_string(size));
    const auto bytes = RandomBytes(size, static_cast<unsigned>(size));
    ASSERT_TRUE(app.SetPreference("ProfileData", bytes));
    auto now = app.GetPreferenceBytes("ProfileData");
    ASSERT_TRUE(now);
    EXPECT_EQ(*now, bytes);
    ReadFromDiskAgain();
    auto later = app.GetPreferenceBytes("ProfileData");
    ASSERT_TRUE(later);
    EXPECT_EQ(*later, bytes);
  }
}

TEST_F(PreferencesTest, EmptyBytesReadAsNoSuchPreference) {
  ASSERT_TRUE(app.SetPreference("ProfileData", std::vector<std::uint8_t>{}));
  auto read = app.GetPreferenceBytes("ProfileData");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "no such preference");
}

TEST_F(PreferencesTest, SecondWriteReplacesTheFirst) {
  ASSERT_TRUE(app.SetPreference("ProfileData", RandomBytes(5000, 1)));
  const auto second = RandomBytes(40, 2);
  ASSERT_TRUE(app.SetPreference("ProfileData", second));
  EXPECT_EQ(app.GetPreferenceBytes("ProfileData").value(), second);
  ASSERT_TRUE(app.SetPreference("ProductVersion", std::string("1.0.0")));
  ASSERT_TRUE(app.SetPreference("ProductVersion", std::string("1.0.1")));
  ReadFromDiskAgain();
  EXPECT_EQ(app.GetPreferenceBytes("ProfileData").value(), second);
  EXPECT_EQ(app.GetPreferenceString("ProductVersion").value(), "1.0.1");
}

TEST_F(PreferencesTest, TextsReadBackAsWritten) {
  // The settings file marks special values with "@": such a text must stay
  // a text, and a text is never read as bytes.
  for (const std::string text : {"1.0.1", "Z\xC3\xBCrich", "@ByteArray(abc)", "a=b; c\n[d]", ""}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(app.SetPreference("Text", text));
    ReadFromDiskAgain();
    EXPECT_EQ(app.GetPreferenceString("Text").value(), text);
    EXPECT_FALSE(app.GetPreferenceBytes("Text"));
  }
  ASSERT_TRUE(app.SetPreference("Bytes", BytesOf("1.0")));
  EXPECT_EQ(app.GetPreferenceString("Bytes").value(), "");
  // A string literal is a text, never a flag.
  ASSERT_TRUE(app.SetPreference("ProductVersion", "1.0.1"));
  EXPECT_EQ(app.GetPreferenceString("ProductVersion").value(), "1.0.1");
}

TEST_F(PreferencesTest, IntegersKeepTheirLow32BitsWithTheirSign) {
  struct Case {
    std::int64_t stored;
    std::int64_t read;
  };
  for (const Case c :
       {Case{42, 42}, Case{-1, -1}, Case{2147483647, 2147483647}, Case{2147483648, -2147483648},
        Case{4294967297, 1}, Case{-2147483649, 2147483647}}) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(app.SetPreference("Count", c.stored));
    EXPECT_EQ(app.GetPreferenceInt("Count").value(), c.read);
    ReadFromDiskAgain();
    EXPECT_EQ(app.GetPreferenceInt("Count").value(), c.read);
  }
}

// A flag must not pass as an integer, nor a number with a fraction: the
// process ends with a fatal record.
TEST_F(PreferencesTest, UnsupportedValueTypesEndTheProcess) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  const std::string fatal = "level=fatal msg=\"unsupported preference value type\"";
  EXPECT_EXIT(app.SetPreference("Flag", true), ::testing::ExitedWithCode(1), fatal);
  EXPECT_EXIT(app.SetPreference("Flag", false), ::testing::ExitedWithCode(1), fatal);
  EXPECT_EXIT(app.SetPreference("Ratio", 1.5), ::testing::ExitedWithCode(1), fatal);
  EXPECT_EXIT(app.SetPreference("None", PreferenceValue{}), ::testing::ExitedWithCode(1), fatal);
}

TEST_F(PreferencesTest, AtLevelPanicARefusedValueReturnsTheErrorAndStoresNothing) {
  log::SetLogLevel("panic");
  auto result = app.SetPreference("Flag", true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "unsupported preference value type");
  EXPECT_EQ(app.GetPreferenceInt("Flag").value(), 0);
  EXPECT_EQ(app.GetPreferenceString("Flag").value(), "");
}

TEST_F(PreferencesTest, OnlyTheOwnerMayReadTheSettingsFile) {
  ASSERT_TRUE(app.SetPreference("ProfileData", RandomBytes(64, 3)));
  struct stat st {};
  ASSERT_EQ(::stat(SettingsFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A file left readable by an earlier version is made private at the next
  // write.
  ASSERT_EQ(::chmod(SettingsFile().c_str(), 0644), 0);
  ASSERT_TRUE(app.SetPreference("ProductVersion", std::string("1.0.1")));
  ASSERT_EQ(::stat(SettingsFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A file left readable by an earlier version, or by hand, is made private
// as soon as the store is opened, before any write.
TEST_F(PreferencesTest, ALooseSettingsFileIsMadePrivateWhenOpened) {
  ASSERT_TRUE(app.SetPreference("ProductVersion", std::string("1.0.1")));
  for (const mode_t loose : {0644, 0660, 0604, 0700}) {
    SCOPED_TRACE(loose);
    ASSERT_EQ(::chmod(SettingsFile().c_str(), loose), 0);
    EXPECT_EQ(app.GetPreferenceString("ProductVersion").value(), "1.0.1");
    struct stat st {};
    ASSERT_EQ(::stat(SettingsFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

std::string FileText(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

// A symbolic link at the settings path: a write would replace the file it
// points to. Writes are refused with an error record; the link and its
// target stay exactly as they were. Reads go through the link.
TEST_F(PreferencesTest, NeverWritesThroughASymbolicLink) {
  const std::string target = std::string(std::getenv("HOME")) + "/linked.conf";
  const std::string text = "[General]\nProductVersion=0.9\n";
  {
    FILE* f = std::fopen(target.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ASSERT_EQ(::symlink(target.c_str(), SettingsFile().c_str()), 0);

  testing::LogCapture logs;
  ASSERT_TRUE(app.SetPreference("ProfileData", RandomBytes(64, 4)));
  ASSERT_TRUE(app.SetPreference("ProductVersion", std::string("1.0.1")));
  ASSERT_TRUE(app.SetPreference("Count", std::int64_t{7}));
  const std::string refused = testing::Record(
      "error", "not writing preferences: " + SettingsFile() + " is a symbolic link");
  EXPECT_EQ(logs.Records(), (std::vector<std::string>(3, refused)));

  EXPECT_EQ(app.GetPreferenceString("ProductVersion").value(), "0.9");
  EXPECT_FALSE(app.GetPreferenceBytes("ProfileData"));
  EXPECT_EQ(FileText(target), text);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::lstat(SettingsFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  char to[4096] = {};
  ASSERT_GT(::readlink(SettingsFile().c_str(), to, sizeof to - 1), 0);
  EXPECT_EQ(std::string(to), target);
  ::unlink(target.c_str());
}

// A link to nothing: no file is created where it points.
TEST_F(PreferencesTest, NeverCreatesAFileThroughADanglingLink) {
  const std::string target = std::string(std::getenv("HOME")) + "/nothing-here.conf";
  ::unlink(target.c_str());
  ::mkdir(std::getenv("XDG_CONFIG_HOME"), 0700);  // made by an earlier write, or now
  ASSERT_EQ(::symlink(target.c_str(), SettingsFile().c_str()), 0);
  testing::LogCapture logs;
  ASSERT_TRUE(app.SetPreference("ProfileData", RandomBytes(64, 5)));
  EXPECT_EQ(logs.Records(),
            (std::vector{testing::Record(
                "error", "not writing preferences: " + SettingsFile() + " is a symbolic link")}));
  EXPECT_NE(::access(target.c_str(), F_OK), 0);
  EXPECT_FALSE(app.GetPreferenceBytes("ProfileData"));
}

TEST(UpdateCheckTest, SaysThereIsNoUpdateFrameworkInOneWholeLine) {
  EXPECT_EQ(qirna::testing::CaptureStdout([] { TrayApp().CheckForUpdate(); }),
            "checkForUpdate: no software-update framework on Linux, nothing to check\n");
}

// The harness program as the desktop's notification service; this process
// has no application object.
class HarnessProcess {
 public:
  HarnessProcess() {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {const_cast<char*>(QIRNA_DESKTOP_HARNESS), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, QIRNA_DESKTOP_HARNESS, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~HarnessProcess() {
    std::fclose(to_);
    std::fclose(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::string Line() {
    char buf[4096];
    if (!std::fgets(buf, sizeof buf, from_)) return "<end>";
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  // The command's output lines, up to and including "ok" or "error: ...".
  std::vector<std::string> Command(const std::string& command) {
    std::fputs((command + "\n").c_str(), to_);
    std::fflush(to_);
    std::vector<std::string> lines;
    for (;;) {
      lines.push_back(Line());
      const auto& l = lines.back();
      if (l == "ok" || l.starts_with("error") || l == "<end>") return lines;
    }
  }

 private:
  pid_t pid_ = 0;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

TEST(NotificationTest, ReachesTheDesktopBeforeTheApplicationObjectExists) {
  HarnessProcess desktop;
  ASSERT_EQ(desktop.Line(), "ready");
  TrayApp app;  // on the main thread: delivered at once
  app.CreateNotification("Qirna VPN Client", "VPN is now disconnected");
  // The harness prints each notification as it arrives, then answers.
  EXPECT_EQ(
      desktop.Command("wait-notifications 1 10000"),
      (std::vector<std::string>{"notification: [Qirna VPN Client] VPN is now disconnected", "ok"}));
  EXPECT_EQ(
      desktop.Command("notifications"),
      (std::vector<std::string>{"notification: [Qirna VPN Client] VPN is now disconnected", "ok"}));
  EXPECT_EQ(desktop.Command("quit"), (std::vector<std::string>{"ok"}));
}

TEST(NotificationTest, WithoutASessionBusNothingHappens) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qirna-bus", 1);
        createNotification("Qirna VPN Client", "nobody listens");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qirna::vpntray

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The settings live in a directory of this run; the client itself never
  // reads such a setting, Qt finds the directory as it finds the user's.
  const qirna::testing::ScratchDir dir;
  ::setenv("HOME", dir.Path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", dir.PathOf("config").c_str(), 1);
  return RUN_ALL_TESTS();
}
