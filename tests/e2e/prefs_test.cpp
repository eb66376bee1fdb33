// End-to-end cases of the preferences' settings file with the real client:
// a nearly full disk under the configuration directory keeps the stored
// profile, and a FIFO at the settings path neither holds the start nor is
// replaced (the fixture: tests/e2e/fixture.h).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tests/e2e/fixture.h"
#include "tests/support/testing/small_disk.h"

namespace qirna::e2e {
namespace {

// The profile record of a start that loaded it.
std::string Loaded(const std::string& username, const std::string& cn) {
  return "loaded saved profile: [VPNProfile server=" + std::string(kServer) +
         " username=" + username + " clientCN=" + cn + "]";
}

// The configuration directory on a 64 KiB disk with 4 KiB left once a
// profile is stored: the writes of a start (a new "ProductVersion") and of
// an import fail, say so, and leave the stored profile as it was, which the
// next start loads.
TEST_F(EndToEnd, ANearlyFullDiskKeepsTheStoredProfile) {
  const std::string config = home_ + "/.config";
  testing::SmallDisk disk(config, "size=64k,mode=0700");
  ASSERT_TRUE(disk.mounted()) << disk.error();

  // Two complete profiles: the panel and no prompt. A long password makes
  // the settings file about 20 KB (it was 13 KB in the failure seen on a
  // user's disk), far more than the space left and than what the file
  // dialog's own settings (Qt's QtProject.conf, on the same disk) can free.
  const std::string profile_dir = dir_ + "/profile";
  std::filesystem::create_directories(profile_dir);
  std::string password;
  for (int i = 0; i < 5000; ++i) password += static_cast<char>('a' + (i * 7919) % 26);
  const auto make = [&](const std::string& name, const std::string& cn,
                        const std::string& username) {
    ProfileSpec spec = CompleteProfileSpec();
    spec.cn = cn;
    spec.fields["username"] = username;
    spec.fields["password"] = password;
    return MakeProfile(profile_dir, name, spec);
  };
  const std::string first = make("first.qirnaprofile", "first-client", "first-user");
  const std::string second = make("second.qirnaprofile", "second-client", "second-user");

  Helper& helper = StartHelper();
  ASSERT_TRUE(helper.WaitServing()) << helper.Log();

  // Room enough: the first profile is stored.
  {
    Client& client = StartClient();
    ASSERT_TRUE(WaitForStatusItem()) << "no status item";
    ASSERT_NO_FATAL_FAILURE(ImportThroughTheDialogs(client.Process().Pid(), first, {}));
    EXPECT_THAT(WaitForNotified(0, 1), ElementsAre("Profile successfully imported"));
    ASSERT_NO_FATAL_FAILURE(Click("Quit"));
    const int status = WaitForEnd(client);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << DescribeStatus(status);
    ASSERT_EQ(StoredProfile().value("username", ""), "first-user");
    ASSERT_TRUE(Eventually([&] { return harness_.Items().empty(); }, 20s));
  }
  // An older version recorded (by Qt, as earlier clients wrote the file),
  // so that the next start writes "ProductVersion"; then the disk fills up.
  ASSERT_NO_FATAL_FAILURE(StoreVersion("1.0.0"));
  ASSERT_TRUE(disk.FillLeaving(4096)) << disk.error();
  const std::string stored = ReadFile(PreferencesFile());
  ASSERT_GT(stored.size(), 16384u) << "the settings file is smaller than expected";
  struct stat before {};
  ASSERT_EQ(::stat(PreferencesFile().c_str(), &before), 0);
  const std::string full = "write " + PreferencesFile() + ": no space left on device";

  // A start and an import on the full disk.
  std::size_t from = NotificationCount();
  {
    Client& client = StartClient();
    ASSERT_TRUE(WaitForStatusItem()) << "no status item";
    ASSERT_NO_FATAL_FAILURE(ImportThroughTheDialogs(client.Process().Pid(), second, {}));
    // The import goes on without its store: the profile serves this run.
    EXPECT_THAT(WaitForNotified(from, 1), ElementsAre("Profile successfully imported"));
    ASSERT_NO_FATAL_FAILURE(Click("Quit"));
    const int status = WaitForEnd(client);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << DescribeStatus(status);

    const auto messages = client.Messages();
    const std::size_t version_failed = IndexOf(messages, "error writing preferences: " + full);
    const std::size_t loaded = IndexOf(messages, Loaded("first-user", "first-client"));
    const std::size_t imported = IndexOf(messages, "using configuration profile: " + second);
    ASSERT_NE(version_failed, std::string::npos) << "no record of the failed version write";
    ASSERT_NE(loaded, std::string::npos) << "the stored profile did not load";
    ASSERT_NE(imported, std::string::npos);
    EXPECT_LT(version_failed, loaded);
    // The import's own record follows the store's.
    EXPECT_THAT(
        std::vector(messages.begin() + static_cast<std::ptrdiff_t>(imported) + 1, messages.end()),
        ::testing::IsSupersetOf(
            {"error writing preferences: " + full, "error saving profile: " + full}));
    const auto saving = client.Find("error saving profile: " + full);
    ASSERT_TRUE(saving);
    EXPECT_EQ(saving->level, "error");
    ASSERT_TRUE(Eventually([&] { return harness_.Items().empty(); }, 20s));
  }
  EXPECT_EQ(ReadFile(PreferencesFile()), stored) << "the settings file changed";
  struct stat after {};
  ASSERT_EQ(::stat(PreferencesFile().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // No new file left behind (the dialog's settings are Qt's).
  std::vector<std::string> names = disk.Names();
  std::erase(names, "QtProject.conf");
  EXPECT_THAT(names, ElementsAre("com.qirna.VPN.conf", "filler"));

  // The next start loads the first profile.
  Client& again = StartClient();
  ASSERT_TRUE(WaitForStatusItem()) << "no status item";
  EXPECT_TRUE(again.WaitForMessage(Loaded("first-user", "first-client")));
  EXPECT_TRUE(again.HasMessage("error writing preferences: " + full));
  ASSERT_NO_FATAL_FAILURE(Click("Quit"));
  const int status = WaitForEnd(again);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << DescribeStatus(status);
  EXPECT_EQ(StoredProfile().value("username", ""), "first-user");
  EXPECT_EQ(StoredVersion(), "1.0.0");
  ExpectNowhereInOutput(password);
}

// A FIFO at the settings path: the start neither waits on it nor replaces
// it; the client runs without a stored profile and the records say why.
TEST_F(EndToEnd, AFifoAtTheSettingsPathAtStartUp) {
  ASSERT_EQ(::mkfifo(PreferencesFile().c_str(), 0600), 0) << std::strerror(errno);
  Helper& helper = StartHelper();
  ASSERT_TRUE(helper.WaitServing()) << helper.Log();
  Client& client = StartClient();
  ASSERT_TRUE(WaitForStatusItem()) << "no status item: the start is held";

  const std::string why = "open " + PreferencesFile() + ": not a regular file";
  const auto messages = client.Messages();
  const std::size_t not_written = IndexOf(messages, "not writing preferences: " + why);
  const std::size_t not_read = IndexOf(messages, "error reading preferences: " + why);
  const std::size_t no_profile =
      IndexOf(messages, "error loading saved profile: no such preference");
  ASSERT_NE(not_written, std::string::npos) << "no record of the refused version write";
  ASSERT_NE(not_read, std::string::npos) << "no record of the unread settings file";
  ASSERT_NE(no_profile, std::string::npos);
  EXPECT_LT(not_written, not_read);
  EXPECT_LT(not_read, no_profile);
  for (const auto& m : {messages[not_written], messages[not_read], messages[no_profile]})
    EXPECT_EQ(client.Find(m)->level, "error") << m;

  ASSERT_NO_FATAL_FAILURE(Click("Connect"));
  EXPECT_THAT(WaitForNotified(0, 1), ElementsAre("A configuration profile must first be imported"));
  ASSERT_NO_FATAL_FAILURE(Click("Quit"));
  const int status = WaitForEnd(client);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << DescribeStatus(status);
  struct stat st {};
  ASSERT_EQ(::lstat(PreferencesFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
}

}  // namespace
}  // namespace qirna::e2e
