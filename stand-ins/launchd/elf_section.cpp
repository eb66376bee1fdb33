// A small reader of 64-bit ELF section headers, enough to copy out one
// section by name. Every offset and size read from the file is checked
// against the file before it is used.
#include "stand-ins/launchd/elf_section.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qirna::launchd {
namespace {

// Bounds for what a section table and a property list can sensibly be.
constexpr std::uint64_t kMaxSections = 1u << 16;
constexpr std::uint64_t kMaxSectionSize = 1u << 20;
constexpr std::uint64_t kMaxNameTableSize = 1u << 24;

class File final {
 public:
  explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool ok() const { return fd_ >= 0; }
  std::uint64_t Size() const {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }
  // Reads exactly `n` bytes at `offset`; false past the end of the file.
  bool ReadAt(std::uint64_t offset, void* out, std::uint64_t n) const {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
      const ssize_t r = ::pread(fd_, p, n, static_cast<off_t>(offset));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      p += r;
      offset += static_cast<std::uint64_t>(r);
      n -= static_cast<std::uint64_t>(r);
    }
    return true;
  }

 private:
  int fd_;
};

bool Within(std::uint64_t offset, std::uint64_t size, std::uint64_t file_size) {
  return offset <= file_size && size <= file_size - offset;
}

}  // namespace

Result<std::string> ReadElfSection(const std::string& path, std::string_view name) {
  File file(path);
  if (!file.ok()) return Fail("open " + path + ": " + std::strerror(errno));
  const std::uint64_t file_size = file.Size();
  const std::string bad = path + ": not a readable 64-bit ELF file";

  Elf64_Ehdr eh{};
  if (!file.ReadAt(0, &eh, sizeof eh)) return Fail(bad);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_shentsize != sizeof(Elf64_Shdr) ||
      eh.e_shoff == 0) {
    return Fail(bad);
  }

  // Large tables keep their true count and name-table index in section 0.
  Elf64_Shdr first{};
  if (!file.ReadAt(eh.e_shoff, &first, sizeof first)) return Fail(bad);
  const std::uint64_t count = eh.e_shnum != 0 ? eh.e_shnum : first.sh_size;
  const std::uint64_t names_index = eh.e_shstrndx != SHN_XINDEX ? eh.e_shstrndx : first.sh_link;
  if (count == 0 || count > kMaxSections || names_index >= count ||
      !Within(eh.e_shoff, count * sizeof(Elf64_Shdr), file_size)) {
    return Fail(bad);
  }
  std::vector<Elf64_Shdr> sections(count);
  if (!file.ReadAt(eh.e_shoff, sections.data(), count * sizeof(Elf64_Shdr))) return Fail(bad);

  const Elf64_Shdr& names = sections[names_index];
  if (names.sh_size > kMaxNameTableSize || !Within(names.sh_offset, names.sh_size, file_size)) {
    return Fail(bad);
  }
  std::string table(names.sh_size, '\0');
  if (!file.ReadAt(names.sh_offset, table.data(), table.size())) return Fail(bad);

  for (const auto& s : sections) {
    if (s.sh_name >= table.size()) continue;
    // The table holds NUL-terminated names; strnlen keeps within it.
    const char* start = table.data() + s.sh_name;
    const std::string_view section_name(start, ::strnlen(start, table.size() - s.sh_name));
    if (section_name != name) continue;
    if (s.sh_type == SHT_NOBITS) return std::string();
    if (s.sh_size > kMaxSectionSize || !Within(s.sh_offset, s.sh_size, file_size)) {
      return Fail(bad);
    }
    std::string bytes(s.sh_size, '\0');
    if (!file.ReadAt(s.sh_offset, bytes.data(), bytes.size())) return Fail(bad);
    return bytes;
  }
  return Fail(path + ": no section " + std::string(name));
}

}  // namespace qirna::launchd
