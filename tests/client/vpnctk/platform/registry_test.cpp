// Tests of the privileged-helper stand-in and the native installation
// functions over it: blessing, the query, removal and who may do them. The
// registry lives in a scratch directory; this executable carries the
// helper's property lists, so it can be blessed as the helper tool.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "client/vpnctk/platform/native.h"
#include "client/vpnctk/platform/platform.h"
#include "stand-ins/launchd/authorization.h"
#include "stand-ins/launchd/service_management.h"
#include "tests/client/vpnctk/platform/plists/expected_plists.h"
#include "tests/support/install/support.h"
#include "tests/support/testing/output_capture.h"
#include "tests/support/testing/scratch_dir.h"

namespace qirna::launchd {
namespace {

namespace fs = std::filesystem;
using qirna::testing::CaptureStdout;
using qirna::testing::kExpectedLaunchdPlist;
using qirna::testing::kNobody;
using qirna::testing::ReadFileText;
using qirna::testing::RunAsUser;
using qirna::testing::ScratchDir;

// The job file for this label is the label plus ".plist" inside the registry directory, as Job()
// builds it.
constexpr const char* kLabel = "com.qirna.VPN.Helper";
constexpr const char* kNotRoot =
    "authorization failure: changing the system launchd domain needs the superuser";

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    // Root is needed because RunAsUser drops to nobody and the registry must be root's. The mode
    // set next lets others read and search the directory, which is why nobody can still query a
    // job in RemoveWithoutPrivilegeGetsNoAuthorization.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the registry and to drop to nobody";
    // A registry as the superuser keeps it: readable by everyone.
    fs::permissions(scratch_.Path(), fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
    // Not created here: blessing makes it, and BlessRefusesLabelsTheHelperDoesNotCarry checks that
    // failed blessings never do.
    dir_ = scratch_.PathOf("var/launchd");
    SetRegistryDir(dir_.string());
  }
  void TearDown() override {
    SetRegistryDir(std::string(kDefaultRegistryDir));
    // Restores this executable as the helper, because PlatformInstallHelperBlessesTheHelper
    // switches to /bin/true. Without this, later tests would bless a helper that carries no lists.
    SetHelperExecutable("/proc/self/exe");
  }

  fs::path Job() const { return dir_ / (std::string(kLabel) + ".plist"); }

  // Calls a native function and returns its result and printed lines.
  static std::pair<std::int32_t, std::string> Native(std::int32_t (*fn)(const char*),
                                                     const char* label) {
    std::int32_t result = -1;
    // The call runs inside the capture, so every line the function prints ends up in `out`.
    std::string out = CaptureStdout([&] { result = fn(label); });
    return {result, out};
  }

  ScratchDir scratch_;
  fs::path dir_;
};

// Walks through a full bless as root: not installed (0), install (1 plus the success line), then
// the file's text, its mode and the queries.
TEST_F(Registry, BlessAsRootWritesTheJob) {
  EXPECT_EQ(Native(is_helper_installed, kLabel).first, 0);
  EXPECT_EQ(Native(install_helper, kLabel),
            std::make_pair(1, std::string("install_helper: success\n")));
  EXPECT_EQ(ReadFileText(Job()), kExpectedLaunchdPlist);
  // Expected mode 0644: owner read and write, everyone else read only.
  EXPECT_EQ(fs::status(Job()).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  EXPECT_EQ(Native(is_helper_installed, kLabel).first, 1);
  EXPECT_EQ(SMJobCopyDictionary(kSMDomainSystemLaunchd, kLabel), kExpectedLaunchdPlist);
  // Only the job file is left behind: no temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(Registry, BlessReplacesAnOutdatedJob) {
  fs::create_directories(dir_);
  std::ofstream(Job()) << "<plist>older</plist>\n";
  EXPECT_EQ(Native(install_helper, kLabel).first, 1);
  EXPECT_EQ(ReadFileText(Job()), kExpectedLaunchdPlist);
}

TEST_F(Registry, PlatformInstallHelperBlessesTheHelper) {
  std::string out;
  Result<void> result;
  out = CaptureStdout([&] { result = platform::InstallHelper(); });
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(out, "install_helper: success\n");
  EXPECT_EQ(ReadFileText(Job()), kExpectedLaunchdPlist);

  // /bin/true has no __info_plist section, so the bless must fail on validation.
  SetHelperExecutable("/bin/true");
  fs::remove(Job());
  out = CaptureStdout([&] { result = platform::InstallHelper(); });
  ASSERT_FALSE(result.has_value());
  // The platform's text reaches standard output only.
  EXPECT_EQ(result.error().Message(), "error installing helper tool");
  EXPECT_EQ(out, "install_helper: helper tool is not valid: /bin/true: no section __info_plist\n");
}

TEST_F(Registry, BlessWithoutPrivilegeFails) {
  // As nobody, a new job is a change to the system domain, so the result is 0 and no file appears.
  const auto run = RunAsUser(kNobody, [] { return install_helper(kLabel); });
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.output, std::string("install_helper: ") + kNotRoot + "\n");
  EXPECT_FALSE(fs::exists(Job()));
}

TEST_F(Registry, BlessingTheRegisteredJobNeedsNoPrivilege) {
  ASSERT_EQ(Native(install_helper, kLabel).first, 1);
  struct stat before {};
  ASSERT_EQ(::stat(Job().c_str(), &before), 0);

  const auto run = RunAsUser(kNobody, [] { return install_helper(kLabel); });
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(run.output, "install_helper: success\n");
  struct stat after {};
  ASSERT_EQ(::stat(Job().c_str(), &after), 0);
  // An unchanged inode shows the identical job was left in place, not replaced.
  EXPECT_EQ(after.st_ino, before.st_ino) << "the job file was rewritten";

  // A job that differs is a change, which an ordinary user may not make.
  std::ofstream(Job()) << "<plist>older</plist>\n";
  // The file now differs from the helper's list, so re-blessing counts as a change, and nobody may
  // not make it.
  const auto changed = RunAsUser(kNobody, [] { return install_helper(kLabel); });
  EXPECT_EQ(changed.result, 0);
  EXPECT_EQ(changed.output, std::string("install_helper: ") + kNotRoot + "\n");
  EXPECT_EQ(ReadFileText(Job()), "<plist>older</plist>\n");
}

TEST_F(Registry, BlessRefusesLabelsTheHelperDoesNotCarry) {
  struct Case {
    const char* label;
    const char* line;
  };
  // One label the lists do not name, one path-like label, an empty label and a null one. The null
  // label prints the same as the empty one.
  const Case cases[] = {
      {"com.example.Other",
       "install_helper: helper tool is not valid: its property lists do not name the job "
       "com.example.Other\n"},
      {"../../etc/evil", "install_helper: invalid job label \"../../etc/evil\"\n"},
      {"", "install_helper: invalid job label \"\"\n"},
      {nullptr, "install_helper: invalid job label \"\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label ? c.label : "(null)");
    EXPECT_EQ(Native(install_helper, c.label), std::make_pair(0, std::string(c.line)));
    EXPECT_EQ(Native(is_helper_installed, c.label).first, 0);
  }
  // No refused label created even the registry directory.
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(Registry, RemoveAsRoot) {
  ASSERT_EQ(Native(install_helper, kLabel).first, 1);
  EXPECT_EQ(Native(remove_helper, kLabel), std::make_pair(1, std::string("REMOVED!\n")));
  EXPECT_FALSE(fs::exists(Job()));
  EXPECT_EQ(Native(is_helper_installed, kLabel).first, 0);

  // Nothing left to remove: the error's description on a line of its own.
  EXPECT_EQ(Native(remove_helper, kLabel),
            std::make_pair(0, std::string("ERROR\nno job com.qirna.VPN.Helper in the system "
                                          "launchd domain\n")));
}

TEST_F(Registry, RemoveWithoutPrivilegeGetsNoAuthorization) {
  ASSERT_EQ(Native(install_helper, kLabel).first, 1);
  // Without authorization, the remove fails before touching the registry, so the job stays
  // byte-identical.
  const auto run = RunAsUser(kNobody, [] { return remove_helper(kLabel); });
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.output, "ERROR GETTING AUTHORIZATION\n");
  EXPECT_EQ(ReadFileText(Job()), kExpectedLaunchdPlist);
  // Everyone may ask whether it is there.
  EXPECT_EQ(RunAsUser(kNobody, [] { return is_helper_installed(kLabel); }).result, 1);
}

TEST_F(Registry, RemoveNeedsTheModifyRight) {
  ASSERT_EQ(Native(install_helper, kLabel).first, 1);
  // Created with no rights. The process is root (SetUp skips otherwise), so the failure comes from
  // the missing modify right, not from the user.
  AuthorizationRef plain;
  ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &plain),
            errAuthorizationSuccess);
  std::optional<JobError> error;
  EXPECT_FALSE(SMJobRemove(kSMDomainSystemLaunchd, kLabel, plain, true, &error));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code, kSMErrorAuthorizationFailure);
  EXPECT_TRUE(fs::exists(Job()));
}

}  // namespace
}  // namespace qirna::launchd
