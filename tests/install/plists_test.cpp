// Tests of the property lists that the executable carries, read back from
// the built test executable (which links them as the client does) and from
// the client executable itself, with objcopy and with the stand-in's own
// section reader.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "client/vpnctk/vpnctk.h"
#include "common/process/process.h"
#include "stand-ins/launchd/elf_section.h"
#include "tests/install/expected_plists.h"
#include "tests/install/support.h"

namespace qirna::platform {
namespace {

namespace fs = std::filesystem;
using qirna::testing::ReadFileText;
using qirna::testing::ScratchDir;

std::string SelfPath() {
  return fs::read_symlink("/proc/self/exe").string();
}

// Runs objcopy with -O binary and --only-section, which writes only the raw bytes of that one
// section into a scratch file, and returns that file's text. A failed run counts as a non-fatal
// failure, and the file is still read afterwards. The default for exe is evaluated on each call,
// so it always names the running test binary.
std::string ExtractWithObjcopy(const std::string& section, const std::string& exe = SelfPath()) {
  ScratchDir dir;
  const auto out = dir.path() / section;
  auto run = process::CombinedOutput(
      "objcopy", {"-O", "binary", "--only-section=" + section, exe, out.string()});
  EXPECT_TRUE(run.status.has_value()) << run.output;
  return ReadFileText(out);
}

// Pairs a section name with a pointer to its expected text, which lives at namespace scope for as
// long as the suite runs.
struct SectionCase {
  const char* section;
  const std::string* expected;
};

class EmbeddedPlist : public ::testing::TestWithParam<SectionCase> {};

TEST_P(EmbeddedPlist, SectionHoldsExactlyTheList) {
  const auto& c = GetParam();
  const std::string bytes = ExtractWithObjcopy(c.section);
  EXPECT_EQ(bytes, *c.expected);
  // The section holds the list and nothing after it, so there is no terminating NUL byte and no
  // zero padding.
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
    // Parsing starts after the closing bracket so that a padded index such as "[ 1]" does not
    // shift the fields. On a line with no bracket, find gives npos, and npos + 1 wraps to 0, so
    // the whole line is parsed and simply fails the name check.
    std::istringstream fields(line.substr(line.find(']') + 1));
    std::string name, type, addr, off, size, entsize, flags;
    fields >> name >> type >> addr >> off >> size >> entsize >> flags;
    if (name != GetParam().section) continue;
    found = true;
    EXPECT_EQ(type, "PROGBITS");
    // Flags of exactly "A" mean the section is allocated into memory, with neither W (writable)
    // nor X (executable) set.
    EXPECT_EQ(flags, "A") << line;
  }
  EXPECT_TRUE(found) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Sections, EmbeddedPlist,
    ::testing::Values(SectionCase{"__info_plist", &qirna::testing::kExpectedInfoPlist},
                      SectionCase{"__launchd_plist", &qirna::testing::kExpectedLaunchdPlist}));

TEST(EmbeddedPlistVersion, BundleVersionIsTheProductVersion) {
  const std::string info = ExtractWithObjcopy("__info_plist");
  EXPECT_NE(info.find("\t<key>CFBundleVersion</key>\n\t<string>" +
                      std::string(vpnctk::ProductVersion) + "</string>\n"),
            std::string::npos)
      << info;
}

TEST(ElfSectionReader, RefusesWhatIsNotAWholeElfFile) {
  ScratchDir dir;
  const auto text = dir.path() / "text";
  std::ofstream(text) << "just some text, long enough to be taken for a header if misread......";
  // The first bytes of a real executable: a valid header whose section
  // table lies beyond the end of the file.
  const auto truncated = dir.path() / "truncated";
  {
    std::ifstream in(SelfPath(), std::ios::binary);
    // A buffer of 4096 zero bytes. If the executable were shorter, its tail would stay zero.
    std::string head(4096, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    std::ofstream(truncated, std::ios::binary) << head;
  }
  const auto missing = dir.path() / "missing";

  struct Case {
    fs::path path;
    std::string error;
  };
  // Four cases: plain text that is not ELF, a valid header whose section table lies past the end,
  // a path that does not exist, and a real ELF file that lacks the section.
  const Case cases[] = {
      {text, text.string() + ": not a readable 64-bit ELF file"},
      {truncated, truncated.string() + ": not a readable 64-bit ELF file"},
      {missing, "open " + missing.string() + ": No such file or directory"},
      {"/bin/true", "/bin/true: no section __info_plist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = launchd::ReadElfSection(c.path.string(), "__info_plist");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace qirna::platform
