// The bounded read of the settings file: a file up to the bound is read
// whole, anything else is an error at once (a FIFO does not block it).
#include "client/tray/vpntray/settings_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/testing/scratch_dir.h"

namespace qirna::vpntray {
namespace {

using namespace std::chrono_literals;

class SettingsReaderTest : public ::testing::Test {
 protected:
  const testing::ScratchDir dir_;
};

TEST_F(SettingsReaderTest, NothingThereIsAnEmptyFile) {
  EXPECT_EQ(ReadSettingsFile(dir_.PathOf("absent.conf")), "");
  const std::string link = dir_.PathOf("dangling.conf");
  ASSERT_EQ(::symlink(dir_.PathOf("nothing").c_str(), link.c_str()), 0);
  EXPECT_EQ(ReadSettingsFile(link), "");
}

TEST_F(SettingsReaderTest, AFileUpToTheBoundIsReadWhole) {
  std::string text = "[General]\nProductVersion=1.0.1\n";
  text.resize(kMaxSettingsFileBytes, 'x');
  EXPECT_EQ(ReadSettingsFile(dir_.Write("at-bound.conf", text)), text);

  const std::string path = dir_.Write("over.conf", text + "x");
  const auto over = ReadSettingsFile(path);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "read " + path + ": larger than the limit of 589824 bytes");
}

TEST_F(SettingsReaderTest, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
  const std::string fifo = dir_.PathOf("fifo.conf");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string directory = dir_.PathOf("dir.conf");
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  for (const std::string& path : {fifo, directory}) {
    auto read = std::async(std::launch::async, [&] { return ReadSettingsFile(path); });
    ASSERT_EQ(read.wait_for(5s), std::future_status::ready) << path << ": the read blocks";
    const auto result = read.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), "open " + path + ": not a regular file");
  }
  // A path through a file is no missing file.
  const std::string through = dir_.Write("file", "") + "/com.qirna.VPN.conf";
  const auto result = ReadSettingsFile(through);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "open " + through + ": not a directory");
}

}  // namespace
}  // namespace qirna::vpntray
