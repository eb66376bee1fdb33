// The section reader through which the privileged-helper stand-in finds a
// helper tool's property lists: what it refuses. Reading the lists back from
// executables that carry them is tested with them
// (tests/client/vpnctk/platform/plists).
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "stand-ins/launchd/elf_section.h"
#include "tests/support/testing/scratch_dir.h"

namespace qirna::launchd {
namespace {

namespace fs = std::filesystem;
using qirna::testing::ScratchDir;

std::string SelfPath() {
  return fs::read_symlink("/proc/self/exe").string();
}

TEST(ElfSectionReader, RefusesWhatIsNotAWholeElfFile) {
  ScratchDir dir;
  const fs::path text = dir.PathOf("text");
  std::ofstream(text) << "just some text, long enough to be taken for a header if misread......";
  // The first bytes of a real executable: a valid header whose section
  // table lies beyond the end of the file.
  const fs::path truncated = dir.PathOf("truncated");
  {
    std::ifstream in(SelfPath(), std::ios::binary);
    std::string head(4096, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    std::ofstream(truncated, std::ios::binary) << head;
  }
  const fs::path missing = dir.PathOf("missing");

  struct Case {
    fs::path path;
    std::string error;
  };
  const Case cases[] = {
      {text, text.string() + ": not a readable 64-bit ELF file"},
      {truncated, truncated.string() + ": not a readable 64-bit ELF file"},
      {missing, "open " + missing.string() + ": No such file or directory"},
      {"/bin/true", "/bin/true: no section __info_plist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = ReadElfSection(c.path.string(), "__info_plist");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace qirna::launchd
