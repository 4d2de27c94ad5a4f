/*
 * Tells whether a file is a complete ELF shared object for the running machine by reading its
 * headers, without loading it. check_plugin_elf() opens the file and makes sure it is a regular
 * one; check() then compares the header with this process and tests that segments and sections end
 * within the file. A mapping past the end of a file raises SIGBUS when touched, whereas here a
 * file cut short gives an error text.
 */
#include "plugin_elf_check.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

using Ehdr = ElfW(Ehdr);
using Phdr = ElfW(Phdr);
using Shdr = ElfW(Shdr);

// Owns the descriptor. Copying is deleted because two destructors would close the same number.
class File {
 public:
  explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }

  // Exactly `size` bytes at `offset`.
  bool read_at(std::uint64_t offset, void* out, std::size_t size) const {
    auto* p = static_cast<unsigned char*>(out);
    while (size > 0) {
      // pread may return fewer bytes than asked, so the rest is read in further turns; 0 means the
      // file ended early and counts as failure.
      const ssize_t n = ::pread(fd_, p, size, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      offset += static_cast<std::uint64_t>(n);
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
};

// [offset, offset + count * size) within a file of `file_size` bytes, without overflow.
bool inside(std::uint64_t offset, std::uint64_t count, std::uint64_t size,
            std::uint64_t file_size) {
  // Must come first, or the subtraction below would wrap. Dividing avoids overflow in count *
  // size: with 100 bytes, offset 40 and size 20, a count of 3 fits and 4 does not.
  if (offset > file_size) return false;
  if (size != 0 && count > (file_size - offset) / size) return false;
  return true;
}

// Takes the machine number from the running program's own ELF header, so no list of architectures
// is needed here.
bool running_machine(std::uint16_t* machine) {
  const File self("/proc/self/exe");
  Ehdr own;
  if (self.fd() < 0 || !self.read_at(0, &own, sizeof own)) return false;
  *machine = own.e_machine;
  return true;
}

// Returns an empty string when the file passes, otherwise the reason. The order matters: class and
// byte order are single bytes in e_ident, and the wider fields can be read rightly only once both
// match.
std::string check(const File& file, std::uint64_t file_size) {
  Ehdr h;
  if (file_size < sizeof h || !file.read_at(0, &h, sizeof h)) return "shorter than an ELF header";
  if (std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0) return "not an ELF file";
  if (h.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32)) {
    return sizeof(void*) == 8 ? "a 32-bit ELF file" : "a 64-bit ELF file";
  }
  const bool little = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
  if (h.e_ident[EI_DATA] != (little ? ELFDATA2LSB : ELFDATA2MSB)) return "of the other byte order";
  std::uint16_t machine = 0;
  // If the program's own header cannot be read, this comparison is skipped rather than failing the
  // file.
  if (running_machine(&machine) && h.e_machine != machine) {
    return "built for ELF machine " + std::to_string(h.e_machine) + ", this one is " +
           std::to_string(machine);
  }
  if (h.e_type != ET_DYN) return "not a shared object (ELF type " + std::to_string(h.e_type) + ")";
  if (h.e_phnum == 0 || h.e_phentsize != sizeof(Phdr) ||
      !inside(h.e_phoff, h.e_phnum, sizeof(Phdr), file_size)) {
    return "its program headers lie outside the file";
  }
  for (unsigned i = 0; i < h.e_phnum; ++i) {
    Phdr p;
    if (!file.read_at(h.e_phoff + i * sizeof p, &p, sizeof p)) return "cannot be read";
    // p_filesz, not p_memsz: the memory size may be larger, for zero-filled data that the file
    // does not hold.
    if (!inside(p.p_offset, 1, p.p_filesz, file_size)) {
      return "program header " + std::to_string(i) + " lies outside the file";
    }
  }
  // Having no section headers is accepted, as loading works from the program headers.
  if (h.e_shnum != 0) {
    if (h.e_shentsize != sizeof(Shdr) || !inside(h.e_shoff, h.e_shnum, sizeof(Shdr), file_size)) {
      return "its section headers lie outside the file";
    }
    for (unsigned i = 0; i < h.e_shnum; ++i) {
      Shdr s;
      if (!file.read_at(h.e_shoff + i * sizeof s, &s, sizeof s)) return "cannot be read";
      // SHT_NOBITS sections such as .bss take no space in the file, so their size may reach past
      // its end.
      if (s.sh_type != SHT_NOBITS && !inside(s.sh_offset, 1, s.sh_size, file_size)) {
        return "section " + std::to_string(i) + " lies outside the file";
      }
    }
  }
  return std::string();
}

}  // namespace

bool check_plugin_elf(const std::string& path, std::string* error) {
  const File file(path);
  struct stat st {};
  // The message uses errno from open or fstat, so no call that may change it can come in between.
  if (file.fd() < 0 || ::fstat(file.fd(), &st) != 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  // A directory can be opened for reading too, and st_size is the content's length only for a
  // regular file.
  if (!S_ISREG(st.st_mode)) {
    *error = path + ": not a regular file";
    return false;
  }
  const std::string why = check(file, static_cast<std::uint64_t>(st.st_size));
  if (why.empty()) return true;
  *error = path + ": not a whole ELF shared object for this machine: " + why;
  return false;
}
