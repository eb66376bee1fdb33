// The settings file's whole-or-nothing writer on real file systems: a small
// tmpfs filled to leave a few KiB, one without free inodes, one read-only.
// Each failure leaves the old file exactly as it was (bytes, inode, mode)
// and nothing else in its directory. The mounts need root; the program
// makes them in a mount namespace of its own, so none outlives it.
#include "client/tray/vpntray/settings_writer.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/testing/scratch_dir.h"
#include "tests/support/testing/small_disk.h"

namespace qirna::vpntray {
namespace {

bool g_private_mounts = false;  // set by main

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string RandomText(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>('a' + gen() % 26);
  return out;
}

class SettingsWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_private_mounts) GTEST_SKIP() << "needs root: mounts a tmpfs in a private namespace";
  }
  const testing::ScratchDir scratch_;
};

TEST_F(SettingsWriterTest, ReplacesTheFileWholeWithModeSixHundred) {
  const std::string path = scratch_.PathOf("config/com.qirna.VPN.conf");
  // A missing directory is made private; a lax umask changes nothing.
  const mode_t old_mask = ::umask(0);
  ASSERT_TRUE(ReplaceSettingsFile(path, "[General]\nProductVersion=1.0.1\n"));
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(scratch_.PathOf("config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(FileText(path), "[General]\nProductVersion=1.0.1\n");

  // Over an old file, under a umask that would leave the owner nothing.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  const mode_t strict = ::umask(0777);
  const std::string big = RandomText(600000, 1);
  ASSERT_TRUE(ReplaceSettingsFile(path, big));
  ::umask(strict);
  EXPECT_EQ(FileText(path), big);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const auto dir = std::filesystem::directory_iterator(scratch_.PathOf("config"));
  EXPECT_EQ(std::distance(dir, std::filesystem::directory_iterator()), 1) << "a new file was left";
}

// A 64 KiB tmpfs holding a 13,491-byte settings file, filled up to leave a
// few KiB: the new file does not fit beside the old one.
TEST_F(SettingsWriterTest, AFullDiskLeavesTheOldFileAsItWas) {
  struct Case {
    const char* name;
    std::string options;
    std::size_t leave;  // bytes left free after the old file is there
    bool read_only;
    std::string error;  // after the path
  };
  const std::vector<Case> cases = {
      {"4 KiB free", "size=64k,mode=0700", 4096, false, ": no space left on device"},
      {"8 KiB free", "size=64k,mode=0700", 8192, false, ": no space left on device"},
      {"12 KiB free", "size=64k,mode=0700", 12288, false, ": no space left on device"},
      {"no inode free", "size=64k,nr_inodes=2,mode=0700", 0, false,
       ".XXXXXX: no space left on device"},
      {"read-only", "size=64k,mode=0700", 0, true, ".XXXXXX: read-only file system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = scratch_.PathOf(std::string("fs-") + std::to_string(&c - cases.data()));
    testing::SmallDisk fs(dir, c.options);
    ASSERT_TRUE(fs.mounted()) << fs.error();
    const std::string path = dir + "/com.qirna.VPN.conf";
    const std::string old_text = RandomText(13491, 2);
    ASSERT_TRUE(ReplaceSettingsFile(path, old_text));
    if (c.leave > 0) {
      ASSERT_TRUE(fs.FillLeaving(c.leave)) << fs.error();
    }
    if (c.read_only) {
      ASSERT_TRUE(fs.RemountReadOnly()) << fs.error();
    }
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const auto names = fs.Names();

    const auto written = ReplaceSettingsFile(path, RandomText(13500, 3));
    ASSERT_FALSE(written);
    const std::string step = c.leave > 0 ? "write " : "create ";
    EXPECT_EQ(written.error().Message(), step + path + c.error);
    EXPECT_EQ(FileText(path), old_text);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(fs.Names(), names) << "a new file was left behind";
  }
}

// The new file needs room beside the old one until the rename; with that
// room the write succeeds on the same small disk.
TEST_F(SettingsWriterTest, ANearlyFullDiskWithRoomForTheNewFileTakesIt) {
  const std::string dir = scratch_.PathOf("fs");
  testing::SmallDisk fs(dir, "size=64k,mode=0700");
  ASSERT_TRUE(fs.mounted()) << fs.error();
  const std::string path = dir + "/com.qirna.VPN.conf";
  ASSERT_TRUE(ReplaceSettingsFile(path, RandomText(13491, 4)));
  ASSERT_TRUE(fs.FillLeaving(16384)) << fs.error();
  const std::string text = RandomText(13500, 5);
  const auto written = ReplaceSettingsFile(path, text);
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(FileText(path), text);
}

}  // namespace
}  // namespace qirna::vpntray

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread exists: the mounts the cases make stay in this
  // process's own namespace and go with it.
  if (::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
    qirna::vpntray::g_private_mounts = true;
  }
  return RUN_ALL_TESTS();
}
