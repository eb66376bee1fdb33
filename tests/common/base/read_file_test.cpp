// The bounded read of a regular file, against real files, a FIFO, devices
// and directories.
#include "common/base/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/testing/scratch_dir.h"

namespace qirna {
namespace {

using namespace std::chrono_literals;

class ReadRegularFileTest : public ::testing::Test {
 protected:
  const testing::ScratchDir dir_;
};

TEST_F(ReadRegularFileTest, ReadsAFileUpToTheBoundWhole) {
  const std::string small = dir_.Write("small", "{\"server\":\"vpn\"}\n");
  EXPECT_EQ(ReadRegularFile(small, 1 << 20), "{\"server\":\"vpn\"}\n");

  // Larger than one read, exactly at the bound.
  std::string big(200000, 'x');
  big.back() = 'y';
  const std::string at_bound = dir_.Write("at-bound", big);
  EXPECT_EQ(ReadRegularFile(at_bound, big.size()), big);

  EXPECT_EQ(ReadRegularFile(dir_.Write("empty", ""), 0), "");
}

TEST_F(ReadRegularFileTest, RefusesWhatIsNotAWholeRegularFileWithinTheBound) {
  const std::string over = dir_.Write("over", std::string(1001, 'x'));
  const std::string fifo = dir_.PathOf("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link_to_zero = dir_.PathOf("zero.qirnaprofile");
  ASSERT_EQ(::symlink("/dev/zero", link_to_zero.c_str()), 0);
  const std::string missing = dir_.PathOf("missing");

  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {over, "read " + over + ": larger than the limit of 1000 bytes"},
      {fifo, "open " + fifo + ": not a regular file"},
      {"/dev/zero", "open /dev/zero: not a regular file"},
      {link_to_zero, "open " + link_to_zero + ": not a regular file"},
      {dir_.Path(), "open " + dir_.Path() + ": not a regular file"},
      {missing, "open " + missing + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    // A FIFO without a writer would hold a blocking open() for good: the
    // read must come back on its own.
    auto read = std::async(std::launch::async, [&] { return ReadRegularFile(c.path, 1000); });
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready) << c.path << " holds the read";
    const auto result = read.get();
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error().Message(), c.error);
  }
}

TEST_F(ReadRegularFileTest, FollowsALinkToARegularFile) {
  const std::string target = dir_.Write("target", "content");
  const std::string link = dir_.PathOf("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(ReadRegularFile(link, 100), "content");
}

TEST_F(ReadRegularFileTest, AFileThatGrowsPastTheBoundWhileReadIsRefused) {
  // /proc files report size 0 and then deliver content: the size seen
  // before reading is not what bounds the read.
  const auto status = ReadRegularFile("/proc/self/status", 10);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "read /proc/self/status: larger than the limit of 10 bytes");
  const auto whole = ReadRegularFile("/proc/self/status", 1 << 20);
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_NE(whole->find("Name:"), std::string::npos);
}

}  // namespace
}  // namespace qirna
