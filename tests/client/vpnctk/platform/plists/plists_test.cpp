// Tests of the property lists that the executable carries, read back from
// the built test executable (which links them as the client does) and from
// the client executable itself, with objcopy and with the stand-in's own
// section reader.
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "client/vpnctk/vpnctk.h"
#include "common/process/process.h"
#include "stand-ins/launchd/elf_section.h"
#include "tests/client/vpnctk/platform/plists/expected_plists.h"
#include "tests/support/install/support.h"
#include "tests/support/testing/scratch_dir.h"

namespace qirna::platform {
namespace {

namespace fs = std::filesystem;
using qirna::testing::ReadFileText;
using qirna::testing::ScratchDir;

std::string SelfPath() {
  return fs::read_symlink("/proc/self/exe").string();
}

std::string ExtractWithObjcopy(const std::string& section, const std::string& exe = SelfPath()) {
  ScratchDir dir;
  const fs::path out = dir.PathOf(section);
  auto run = process::CombinedOutput(
      "objcopy", {"-O", "binary", "--only-section=" + section, exe, out.string()});
  EXPECT_TRUE(run.status.has_value()) << run.output;
  return ReadFileText(out);
}

struct SectionCase {
  const char* section;
  const std::string* expected;
};

// The section's name stands for the case in test names and messages.
void PrintTo(const SectionCase& c, std::ostream* os) {
  *os << c.section;
}

class EmbeddedPlist : public ::testing::TestWithParam<SectionCase> {};

TEST_P(EmbeddedPlist, SectionHoldsExactlyTheList) {
  const auto& c = GetParam();
  const std::string bytes = ExtractWithObjcopy(c.section);
  EXPECT_EQ(bytes, *c.expected);
  EXPECT_EQ(bytes.find('\0'), std::string::npos);
  EXPECT_EQ(launchd::ReadElfSection(SelfPath(), c.section), *c.expected);
}

TEST_P(EmbeddedPlist, ClientExecutableCarriesTheList) {
  const auto& c = GetParam();
  EXPECT_EQ(ExtractWithObjcopy(c.section, QIRNA_CLIENT_EXECUTABLE), *c.expected);
}

TEST_P(EmbeddedPlist, SectionIsLoadedReadOnly) {
  auto run = process::CombinedOutput("readelf", {"-S", "-W", SelfPath()});
  ASSERT_TRUE(run.status.has_value()) << run.output;
  // "[17] __info_plist PROGBITS addr off size es flags ..."
  std::istringstream lines(run.output);
  std::string line;
  bool found = false;
  while (std::getline(lines, line)) {
    std::istringstream fields(line.substr(line.find(']') + 1));
    std::string name, type, addr, off, size, entsize, flags;
    fields >> name >> type >> addr >> off >> size >> entsize >> flags;
    if (name != GetParam().section) continue;
    found = true;
    EXPECT_EQ(type, "PROGBITS");
    EXPECT_EQ(flags, "A") << line;
  }
  EXPECT_TRUE(found) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Sections, EmbeddedPlist,
    ::testing::Values(SectionCase{"__info_plist", &qirna::testing::kExpectedInfoPlist},
                      SectionCase{"__launchd_plist", &qirna::testing::kExpectedLaunchdPlist}),
    [](const auto& info) { return std::string(info.param.section).substr(2); });

TEST(EmbeddedPlistVersion, BundleVersionIsTheProductVersion) {
  const std::string info = ExtractWithObjcopy("__info_plist");
  EXPECT_NE(info.find("\t<key>CFBundleVersion</key>\n\t<string>" +
                      std::string(vpnctk::ProductVersion) + "</string>\n"),
            std::string::npos)
      << info;
}

}  // namespace
}  // namespace qirna::platform
