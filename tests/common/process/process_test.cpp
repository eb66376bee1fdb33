// Tests of the process runner: how a run ends and how that reads, start
// failures, program lookup, the standard streams and background reaping.
#include "common/process/process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/testing/scratch_dir.h"

namespace qirna::process {
namespace {

namespace fs = std::filesystem;

// One row of the ProcessEnd table: script is handed to /bin/sh as its -c argument, and error must
// equal the error's Message() exactly.
struct EndCase {
  const char* name;
  const char* script;
  const char* error;  // nullptr: success
};

// The case's name stands for it in test names and messages.
void PrintTo(const EndCase& c, std::ostream* os) {
  *os << c.name;
}

// Runs ReportsHowTheProgramEnded once for each EndCase given to INSTANTIATE_TEST_SUITE_P below.
class ProcessEnd : public ::testing::TestWithParam<EndCase> {};

// The failure message reads error() only when the run has no value, so it is never read from a
// success.
TEST_P(ProcessEnd, ReportsHowTheProgramEnded) {
  const auto& c = GetParam();
  auto run = process::Run("/bin/sh", {"-c", c.script});
  if (c.error == nullptr) {
    EXPECT_TRUE(run.has_value()) << run.error().Message();
  } else {
    // ASSERT ends the test here, so error() below is reached only on a failed run.
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().Message(), c.error);
  }
}

// In each script "$$" is the shell's own pid, so the kill cases end the shell itself by that
// signal; exits read "exit status N" and signal deaths "signal: " plus a lowercase description.
// The generator makes each case's name the test-name suffix, e.g.
// Ends/ProcessEnd.ReportsHowTheProgramEnded/Kill, so names must stay unique identifiers.
INSTANTIATE_TEST_SUITE_P(Ends, ProcessEnd,
                         ::testing::Values(EndCase{"Exit0", "exit 0", nullptr},
                                           EndCase{"Exit1", "exit 1", "exit status 1"},
                                           EndCase{"Exit255", "exit 255", "exit status 255"},
                                           EndCase{"Kill", "kill -KILL $$", "signal: killed"},
                                           EndCase{"Term", "kill -TERM $$", "signal: terminated"},
                                           EndCase{"Segv", "kill -SEGV $$",
                                                   "signal: segmentation fault"},
                                           EndCase{"Hup", "kill -HUP $$", "signal: hangup"}),
                         [](const auto& info) { return std::string(info.param.name); });

// With no description for a number, SignalName falls back to "signal " followed by that number.
TEST(ProcessSignalName, UnnamedNumber) {
  EXPECT_EQ(SignalName(77), "signal 77");
}

// Each test gets a fresh scratch directory; PATH is saved and put back because some tests replace
// it with setenv.
class ProcessScratch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* p = std::getenv("PATH")) saved_path_ = p;
  }
  // If PATH was unset at SetUp, saved_path_ stays empty and PATH is left set to the empty string,
  // not unset.
  void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }
  // fs::permissions replaces the bits with mode, so owner_read alone leaves a file that cannot be
  // executed.
  fs::path Script(const fs::path& where, const std::string& name, const std::string& body,
                  fs::perms mode) {
    fs::create_directories(where);
    const auto path = where / name;
    // The temporary stream is flushed and closed at the end of this statement, before the
    // permissions change.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, mode);
    return path;
  }

  const qirna::testing::ScratchDir scratch_;
  const fs::path dir_ = scratch_.Path();
  std::string saved_path_;
};

TEST_F(ProcessScratch, StartFailuresGiveTheReason) {
  auto missing = Start((dir_ / "absent").string(), {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "fork/exec " + (dir_ / "absent").string() + ": no such file or directory");

  // exec's refusal of a file without execute permission is reported as "permission denied" behind
  // the path.
  const auto plain = Script(dir_, "plain", "exit 0", fs::perms::owner_read);
  auto denied = process::Run(plain.string(), {});
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().Message(), "fork/exec " + plain.string() + ": permission denied");

  // An empty program name gets "exec: no command", with no fork/exec prefix.
  auto empty = process::Run("", {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "exec: no command");
}

TEST_F(ProcessScratch, LooksUpBareNamesOnThePath) {
  // A non-executable file of the same name earlier on the path is passed over.
  Script(dir_ / "a", "qirna-tool", "exit 9", fs::perms::owner_read);
  Script(dir_ / "b", "qirna-tool", "echo found in b",
         fs::perms::owner_read | fs::perms::owner_exec);
  // PATH holds only the two script directories, so no other qirna-tool can be found.
  setenv("PATH", ((dir_ / "a").string() + ":" + (dir_ / "b").string()).c_str(), 1);

  auto run = CombinedOutput("qirna-tool", {});
  ASSERT_TRUE(run.status.has_value()) << run.status.error().Message();
  EXPECT_EQ(run.output, "found in b\n");

  // A bare name found in no PATH directory gives the lookup error rather than a fork/exec one.
  auto missing = process::Run("qirna-no-such-tool", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "exec: \"qirna-no-such-tool\": executable file not found in $PATH");
}

// A text cut at its NUL would name another program or say something else;
// nothing may run, whichever way the run is asked for.
TEST_F(ProcessScratch, TextsHoldingANulAreRefusedAndNothingRuns) {
  using namespace std::string_literals;
  // The script only creates this file, so its existence shows whether any case reached the
  // program.
  const auto ran = dir_ / "ran";
  const auto tool = Script(dir_ / "bin", "qirna-tool", ": > '" + ran.string() + "'",
                           fs::perms::owner_read | fs::perms::owner_exec);
  setenv("PATH", (dir_ / "bin").string().c_str(), 1);
  const std::string path = tool.string();
  // The first 64 bytes of a long argument are quoted: "a" and 63 NULs.
  std::string quotedNuls;
  for (int i = 0; i < 63; ++i) quotedNuls += "\\x00";
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string error;
  };
  // Arguments are counted from 1 over args, so "qtun1\0qtun0" is argument 3. For the 101-byte "a"
  // plus 100 NULs, only the first 64 bytes are quoted, then "...". A bad program path, full or
  // bare, gets the "exec: program path" message rather than a not-found one.
  const Case cases[] = {
      {"argument",
       path,
       {"10.9.0.0/16", "dev", "qtun1\0qtun0"s},
       "fork/exec " + path + ": argument 3 \"qtun1\\x00qtun0\" holds a NUL byte"},
      {"argument that is only a NUL",
       path,
       {"\0"s},
       "fork/exec " + path + ": argument 1 \"\\x00\" holds a NUL byte"},
      {"long argument, quoted cut short",
       path,
       {"a" + std::string(100, '\0')},
       "fork/exec " + path + ": argument 1 \"a" + quotedNuls + "...\" holds a NUL byte"},
      {"program path",
       path + "\0junk"s,
       {},
       "exec: program path \"" + path + "\\x00junk\" holds a NUL byte"},
      {"program name to look up",
       "qirna-tool\0x"s,
       {},
       "exec: program path \"qirna-tool\\x00x\" holds a NUL byte"},
  };
  // Every case goes through all three entry points, and each must refuse with the same message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = process::Run(c.program, c.args);
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().Message(), c.error);
    auto combined = CombinedOutput(c.program, c.args);
    ASSERT_FALSE(combined.status.has_value());
    EXPECT_EQ(combined.status.error().Message(), c.error);
    EXPECT_EQ(combined.output, "");
    auto detached = StartDetached(c.program, c.args);
    ASSERT_FALSE(detached.has_value());
    EXPECT_EQ(detached.error().Message(), c.error);
  }
  // Checked once after all cases: had any entry point run the script, the file would exist.
  EXPECT_FALSE(fs::exists(ran)) << "a program ran";

  // The same program and arguments without the NUL do run.
  ASSERT_TRUE(process::Run("qirna-tool", {"10.9.0.0/16", "dev", "qtun1"}).has_value());
  EXPECT_TRUE(fs::exists(ran));
}

// The lines of the two streams come back in the order written, and the output is kept even though
// the exit status is an error.
TEST(ProcessOutput, MergesBothStreamsInWriteOrder) {
  auto run = CombinedOutput("/bin/sh", {"-c", "echo one; echo two >&2; echo three; exit 4"});
  EXPECT_EQ(run.output, "one\ntwo\nthree\n");
  ASSERT_FALSE(run.status.has_value());
  EXPECT_EQ(run.status.error().Message(), "exit status 4");
}

// 300000 bytes is well over a default Linux pipe's 64 KiB, so a runner that waited before reading
// would block.
TEST(ProcessOutput, LargeOutputIsCollectedWhole) {
  // More than a pipe holds: the runner must read while the child writes.
  auto run = CombinedOutput("/bin/sh", {"-c", "head -c 300000 /dev/zero"});
  ASSERT_TRUE(run.status.has_value());
  EXPECT_EQ(run.output.size(), 300000u);
}

// No shell takes part: "$HOME", ";" and "*" arrive unexpanded, and the empty string stays an
// argument, which gives the closing "||" as printf reuses its format for each one.
TEST(ProcessOutput, ArgumentsReachTheProgramLiterally) {
  auto run = CombinedOutput("printf", {"%s|", "a b", "$HOME", ";", "*", ""});
  ASSERT_TRUE(run.status.has_value());
  EXPECT_EQ(run.output, "a b|$HOME|;|*||");
}

TEST(ProcessOutput, UnconnectedStreamsAreDevNull) {
  // The shell checks its own three descriptors; any other target fails it.
  auto run =
      process::Run("/bin/sh", {"-c",
                               "for fd in 0 1 2; do "
                               "[ \"$(readlink /proc/$$/fd/$fd)\" = /dev/null ] || exit 3; done"});
  EXPECT_TRUE(run.has_value()) << run.error().Message();

  // Capturing output still leaves standard input on /dev/null.
  auto merged = CombinedOutput("/bin/sh", {"-c", "readlink /proc/$$/fd/0"});
  EXPECT_EQ(merged.output, "/dev/null\n");
}

// SIGTERM is blocked in this thread only around Run. A child that kept the mask would hold the
// signal and exit 0, so "signal: terminated" shows the child starts with it unblocked.
TEST(ProcessOutput, BlockedSignalsAreNotInherited) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  auto run = process::Run("/bin/sh", {"-c", "kill -TERM $$; exit 0"});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().Message(), "signal: terminated");
}

// Polls every 5 ms for up to 10 seconds and gives up with false.
bool Reaped(pid_t pid) {
  // A zombie still answers kill(pid, 0); only a reaped process is gone.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(ProcessDetached, ReturnsAtOnceAndReapsTheChildLater) {
  auto pid = StartDetached("/bin/sh", {"-c", "sleep 30"});
  ASSERT_TRUE(pid.has_value()) << pid.error().Message();
  // Still running: the start did not wait for it.
  EXPECT_EQ(::kill(*pid, 0), 0);
  // This test never waits on the child, so Reaped succeeding shows the detached start reaps it by
  // itself.
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  EXPECT_TRUE(Reaped(*pid));

  auto missing = StartDetached("qirna-no-such-tool", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "exec: \"qirna-no-such-tool\": executable file not found in $PATH");
}

// The handle goes out of scope without Wait, and the test expects the child reaped anyway.
TEST(ProcessDetached, UnwaitedChildIsReaped) {
  pid_t pid;
  {
    auto child = Start("/bin/true", {});
    ASSERT_TRUE(child.has_value());
    pid = child->Pid();
  }
  EXPECT_TRUE(Reaped(pid));
}

// Wait gives the status only once; a second call on the same child returns an error.
TEST(ProcessWait, SecondWaitIsAnError) {
  auto child = Start("/bin/true", {});
  ASSERT_TRUE(child.has_value());
  EXPECT_TRUE(child->Wait().has_value());
  EXPECT_FALSE(child->Wait().has_value());
}

}  // namespace
}  // namespace qirna::process
