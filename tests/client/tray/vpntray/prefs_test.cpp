// Preferences in the settings file of the domain "com.qirna.VPN": first
// run, byte values of every size the file holds read back whole, texts,
// 32-bit integers, replacement, refused value types, the file's mode, a
// symbolic link at its path (never written through), a value already stored
// (not written again), a file that cannot be read whole (never replaced),
// where the file is; and the services that need no application object: the
// update check and a notification sent before the application exists.
#include <fcntl.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <utility>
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
                                 std::size_t{131072}, std::size_t{131073}, std::size_t{150000}}) {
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

// The settings file is read up to a bound, which holds the largest value
// read back at once even in its longest form (every byte escaped). A
// write that would pass the bound is refused: the file could not be read
// at the next start.
TEST_F(PreferencesTest, TheFileHoldsTheLargestFirstReadAndNoMore) {
  const std::vector<std::uint8_t> longest(131072, 0xFF);
  ASSERT_TRUE(app.SetPreference("ProfileData", longest));
  ASSERT_TRUE(app.SetPreference("ProductVersion", std::string("1.0.1")));
  EXPECT_EQ(app.GetPreferenceBytes("ProfileData").value(), longest);

  testing::LogCapture logs;
  const auto refused = app.SetPreference("ProfileData", RandomBytes(std::size_t{1} << 20, 6));
  ASSERT_FALSE(refused);
  const std::string why = "write " + SettingsFile() + ": larger than the limit of 589824 bytes";
  EXPECT_EQ(refused.error().Message(), why);
  EXPECT_EQ(
      logs.Records(),
      (std::vector<std::string>{testing::Record("error", "not writing preferences: " + why)}));
  EXPECT_EQ(app.GetPreferenceBytes("ProfileData").value(), longest);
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
  const std::string why = SettingsFile() + " is a symbolic link";
  const std::vector<std::pair<std::string, PreferenceValue>> writes = {
      {"ProfileData", RandomBytes(64, 4)},
      {"ProductVersion", std::string("1.0.1")},
      {"Count", std::int64_t{7}}};
  for (const auto& [key, value] : writes) {
    const auto refused = app.SetPreference(key, value);
    ASSERT_FALSE(refused) << key;
    EXPECT_EQ(refused.error().Message(), why);
  }
  // What the linked file holds already needs no write.
  EXPECT_TRUE(app.SetPreference("ProductVersion", std::string("0.9")));
  const std::string record = testing::Record("error", "not writing preferences: " + why);
  EXPECT_EQ(logs.Records(), (std::vector<std::string>(3, record)));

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
  EXPECT_FALSE(app.SetPreference("ProfileData", RandomBytes(64, 5)));
  EXPECT_EQ(logs.Records(),
            (std::vector{testing::Record(
                "error", "not writing preferences: " + SettingsFile() + " is a symbolic link")}));
  EXPECT_NE(::access(target.c_str(), F_OK), 0);
  EXPECT_FALSE(app.GetPreferenceBytes("ProfileData"));
}

// A write of what the key holds already leaves the file alone: the start
// writes "ProductVersion" every time.
TEST_F(PreferencesTest, AValueAlreadyStoredIsNotWrittenAgain) {
  const auto sealed = RandomBytes(13000, 7);
  ASSERT_TRUE(app.SetPreference("ProfileData", sealed));
  ASSERT_TRUE(app.SetPreference("ProductVersion", std::string("1.0.1")));
  struct stat before {};
  ASSERT_EQ(::stat(SettingsFile().c_str(), &before), 0);
  const std::string text = FileText(SettingsFile());

  ASSERT_TRUE(app.SetPreference("ProductVersion", std::string("1.0.1")));
  ASSERT_TRUE(app.SetPreference("ProfileData", sealed));
  struct stat after {};
  ASSERT_EQ(::stat(SettingsFile().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(FileText(SettingsFile()), text);

  // Another value replaces the file.
  ASSERT_TRUE(app.SetPreference("ProductVersion", std::string("1.0.2")));
  ASSERT_EQ(::stat(SettingsFile().c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
}

// Runs `fn` and fails when it has not returned within 5 seconds.
template <class Fn>
void WithinFiveSeconds(Fn fn) {
  auto done = std::async(std::launch::async, fn);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "it blocks";
  done.get();
}

// A settings file that cannot be read whole (a FIFO in its place, one past
// the bound): the values read as absent, after an error record, and no
// write replaces it.
TEST_F(PreferencesTest, ASettingsFileThatCannotBeReadWholeIsNeverReplaced) {
  std::string too_large = "[General]\nProductVersion=0.9\n;";
  too_large.resize(589825, 'x');
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"FIFO", [] { ASSERT_EQ(::mkfifo(SettingsFile().c_str(), 0600), 0); },
       "open " + SettingsFile() + ": not a regular file"},
      {"too large",
       [&] {
         std::ofstream(SettingsFile(), std::ios::binary) << too_large;
         ::chmod(SettingsFile().c_str(), 0600);
       },
       "read " + SettingsFile() + ": larger than the limit of 589824 bytes"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(SettingsFile().c_str());
    ASSERT_NO_FATAL_FAILURE(c.make());
    struct stat before {};
    ASSERT_EQ(::stat(SettingsFile().c_str(), &before), 0);
    // What is not a regular file is never even opened: opening a FIFO
    // releases a writer waiting on it, opening a device can act.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, SettingsFile().c_str(), IN_OPEN), 0);

    testing::LogCapture logs;
    WithinFiveSeconds([&] {
      EXPECT_EQ(app.GetPreferenceString("ProductVersion").value(), "");
      const auto loaded = app.GetPreferenceBytes("ProfileData");
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().Message(), "no such preference");
      const auto stored = app.SetPreference("ProfileData", RandomBytes(64, 8));
      ASSERT_FALSE(stored);
      EXPECT_EQ(stored.error().Message(), c.why);
    });
    const std::string read_error = testing::Record("error", "error reading preferences: " + c.why);
    EXPECT_EQ(logs.Records(),
              (std::vector{read_error, read_error,
                           testing::Record("error", "not writing preferences: " + c.why)}));
    struct stat after {};
    ASSERT_EQ(::stat(SettingsFile().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    char events[4096];
    const ssize_t opened = ::read(watch, events, sizeof events);
    ::close(watch);
    if (S_ISREG(after.st_mode)) {
      EXPECT_EQ(FileText(SettingsFile()), too_large);
    } else {
      EXPECT_EQ(opened, -1) << "the settings path was opened";
    }
  }
  ::unlink(SettingsFile().c_str());
}

// Sets an environment variable for its life (none: unset), then puts the
// old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Where the store puts the file: a relative XDG_CONFIG_HOME counts for
// nothing (it would name another file in each working directory), and a
// HOME that is not UTF-8 is used byte for byte (not re-encoded into a
// sibling directory).
TEST_F(PreferencesTest, TheSettingsFileIsWhereTheXdgRulesPutIt) {
  const testing::ScratchDir dir;
  const std::string home = dir.PathOf("h\xFFme");
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  const std::string work = dir.PathOf("work");
  ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(work.c_str()), 0);
  {
    const ScopedEnv xdg("XDG_CONFIG_HOME", "relcfg");
    const ScopedEnv in_home("HOME", home);
    ASSERT_TRUE(app.SetPreference("ProductVersion", std::string("1.0.1")));
    EXPECT_EQ(app.GetPreferenceString("ProductVersion").value(), "1.0.1");
  }
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(FileText(home + "/.config/com.qirna.VPN.conf"), "[General]\nProductVersion=1.0.1\n");
  EXPECT_NE(::access((work + "/relcfg").c_str(), F_OK), 0) << "written under the working directory";
  EXPECT_NE(::access(dir.PathOf("h\xEF\xBF\xBDme").c_str(), F_OK), 0) << "written beside HOME";
  // The directories made on the way are the owner's alone.
  struct stat st {};
  ASSERT_EQ(::stat((home + "/.config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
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
  // The settings live in a directory of this run, found as the user's is;
  // a death test's child works in its parent's.
  const qirna::testing::RunScratchDir dir("QIRNA_PREFS_TEST_DIR");
  const std::string& path = dir.Path();
  ::setenv("HOME", path.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (path + "/config").c_str(), 1);
  return RUN_ALL_TESTS();
}
