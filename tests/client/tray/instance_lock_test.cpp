// The one-client-per-user lock against real processes: a second process
// is kept out while the first holds it, gets it once the first has ended
// however it ended, and a program the holder starts does not keep it.
#include "client/tray/instance_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/testing/scratch_dir.h"

extern char** environ;

namespace qirna::tray {
namespace {

class InstanceLockTest : public ::testing::Test {
 protected:
  // A process of its own that takes the lock and holds it until killed.
  // Its answer: 'y' when it holds it, 'n' when another held it, 'e' on an
  // error.
  pid_t HoldElsewhere(char& answer) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto taken = InstanceLock::Take(path_);
      const char c = !taken ? 'e' : *taken ? 'y' : 'n';
      (void)!::write(p[1], &c, 1);
      for (;;) ::pause();
    }
    ::close(p[1]);
    answer = '?';
    (void)!::read(p[0], &answer, 1);
    ::close(p[0]);
    return pid;
  }

  static void End(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }

  const qirna::testing::ScratchDir dir_;
  const std::string path_ = dir_.PathOf("com.qirna.VPN.lock");
};

TEST_F(InstanceLockTest, AnotherProcessHoldingItKeepsTheSecondOutUntilItEnds) {
  char answer;
  const pid_t first = HoldElsewhere(answer);
  ASSERT_EQ(answer, 'y');
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto second = InstanceLock::Take(path_);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_FALSE(second->has_value()) << "taken while another process holds it";

  // Killed: no clean-up of its own, the kernel lets go.
  End(first);
  auto third = InstanceLock::Take(path_);
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_TRUE(third->has_value());
}

TEST_F(InstanceLockTest, ReleasedWhenDestroyedAndNotKeptByAProgramItsHolderStarted) {
  auto held = InstanceLock::Take(path_);
  ASSERT_TRUE(held && held->has_value());
  // A program started while the lock is held (as "Open Log File..." starts
  // a viewer) outlives the holder.
  pid_t program = -1;
  char sleep_arg[] = "sleep";
  char secs[] = "30";
  char* argv[] = {sleep_arg, secs, nullptr};
  ASSERT_EQ(::posix_spawnp(&program, "sleep", nullptr, nullptr, argv, environ), 0);
  held->reset();

  char answer;
  const pid_t next = HoldElsewhere(answer);
  EXPECT_EQ(answer, 'y') << "the started program kept the lock";
  End(next);
  End(program);
}

struct UnusableCase {
  const char* name;
  void (*make)(const std::string& path);
  const char* error;  // the error's text after the path
};

void PrintTo(const UnusableCase& c, std::ostream* out) {
  *out << c.name;
}

class UnusableLockFile : public InstanceLockTest,
                         public ::testing::WithParamInterface<UnusableCase> {};

TEST_P(UnusableLockFile, IsAnErrorAtOnce) {
  const UnusableCase& c = GetParam();
  if (std::string(c.name) == "AnotherUsersFile" && ::geteuid() != 0)
    GTEST_SKIP() << "needs root to give a file to another user";
  c.make(path_);
  auto taken = InstanceLock::Take(path_);
  ASSERT_FALSE(taken) << "taken";
  EXPECT_EQ(taken.error().Message(),
            c.error[0] == ':' ? "open " + path_ + c.error : path_ + c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnusableLockFile,
    ::testing::Values(
        UnusableCase{"SymbolicLink",
                     [](const std::string& p) { ASSERT_EQ(::symlink("/dev/null", p.c_str()), 0); },
                     ": too many levels of symbolic links"},
        // Opened without blocking: a reader-less FIFO does not hold the start.
        UnusableCase{"Fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
                     " is not a regular file"},
        UnusableCase{"AnotherUsersFile",
                     [](const std::string& p) {
                       ASSERT_EQ(::close(::open(p.c_str(), O_CREAT | O_WRONLY, 0666)), 0);
                       ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
                     },
                     " belongs to another user"}),
    [](const auto& info) { return std::string(info.param.name); });

// Where the lock lives decides who meets whom: every session of a user
// shares the runtime directory; a test's private one meets nobody else.
TEST(InstanceLockPath, IsInTheRuntimeDirectoryOnlyWhenThatIsAbsolute) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> restore =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  EXPECT_EQ(InstanceLock::DefaultPath(), "/run/user/1000/com.qirna.VPN.lock");
  ::setenv("XDG_RUNTIME_DIR", "run/user/1000", 1);
  EXPECT_EQ(InstanceLock::DefaultPath(), std::nullopt);
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(InstanceLock::DefaultPath(), std::nullopt);
  if (restore) ::setenv("XDG_RUNTIME_DIR", restore->c_str(), 1);
}

}  // namespace
}  // namespace qirna::tray
