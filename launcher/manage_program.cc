// manage_program.cc -- writes the program that the launcher image carries into the bundle.
// SPDX-License-Identifier: MIT
//
// The program's bytes lie in a section of the image's file that is not loaded (manage_program.S):
// they are copied from the running file by the kernel (copy_file_range), and compared piece by
// piece, so that the launch's memory never holds them (it needs a few MiB whatever it carries).
#include "launcher/manage_program.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "bundle_layout/bundle_layout.h"
#include "fileio/file_io.h"

// 1, from manage_program.S, whose section holds the program: read, so that it is linked in.
extern "C" const unsigned char manage_program_linked;

namespace {

constexpr mode_t kProgramMode = 0755;
constexpr std::size_t kPiece = std::size_t{16} * 1024;  // two of them, for the comparison
constexpr char kSelf[] = "/proc/self/exe";
// The section of the image's file that holds the program (manage_program.S).
constexpr char kSection[] = ".corvexia_manage";

// Finds the section kSection in the ELF file open as `fd` (the image: ELF64, of this machine's
// byte order). Returns true with its file offset and size.
bool find_section(int fd, long long* offset, std::size_t* size) {
  Elf64_Ehdr header{};
  if (::pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shstrndx >= header.e_shnum) {
    return false;
  }
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  const std::size_t table = sections.size() * sizeof(Elf64_Shdr);
  if (::pread(fd, sections.data(), table, static_cast<off_t>(header.e_shoff)) !=
      static_cast<ssize_t>(table)) {
    return false;
  }
  const Elf64_Shdr& names = sections[header.e_shstrndx];
  std::string strings(names.sh_size, '\0');
  if (::pread(fd, strings.data(), strings.size(), static_cast<off_t>(names.sh_offset)) !=
      static_cast<ssize_t>(strings.size())) {
    return false;
  }
  for (const Elf64_Shdr& section : sections) {
    if (section.sh_name < strings.size() &&
        std::strcmp(strings.c_str() + section.sh_name, kSection) == 0 &&
        section.sh_type == SHT_PROGBITS) {
      *offset = static_cast<long long>(section.sh_offset);
      *size = section.sh_size;
      return true;
    }
  }
  return false;
}

// True when the file open as `fd` holds exactly the `size` bytes of `self` from `offset`.
bool same_bytes(int fd, int self, long long offset, std::size_t size) {
  const std::unique_ptr<char[]> a(new char[kPiece]);
  const std::unique_ptr<char[]> b(new char[kPiece]);
  for (std::size_t done = 0; done < size;) {
    const std::size_t n = size - done < kPiece ? size - done : kPiece;
    if (::pread(fd, a.get(), n, static_cast<off_t>(done)) != static_cast<ssize_t>(n) ||
        ::pread(self, b.get(), n, static_cast<off_t>(offset + done)) != static_cast<ssize_t>(n) ||
        std::memcmp(a.get(), b.get(), n) != 0) {
      return false;
    }
    done += n;
  }
  return true;
}

// Copies `size` bytes of `self` from `offset` into `out`. Returns 0, or -1 with errno set.
int copy_bytes(int self, long long offset, int out, std::size_t size) {
  loff_t from = offset;
  std::size_t left = size;
  while (left > 0) {
    const ssize_t n = ::copy_file_range(self, &from, out, nullptr, left, 0);
    if (n > 0) {
      left -= static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      errno = EIO;  // the file is shorter than its mapping says
      return -1;
    }
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return -1;
    // Where the kernel copies no bytes between these files, a piece at a time through memory.
    const std::unique_ptr<char[]> piece(new char[kPiece]);
    while (left > 0) {
      const std::size_t want = left < kPiece ? left : kPiece;
      const ssize_t got = ::pread(self, piece.get(), want, from);
      if (got <= 0) {
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) errno = EIO;
        return -1;
      }
      if (write_all(out, piece.get(), static_cast<std::size_t>(got)) != 0) return -1;
      from += got;
      left -= static_cast<std::size_t>(got);
    }
  }
  return 0;
}

}  // namespace

int put_manage_program(const std::string& bundle_dir) {
  if (manage_program_linked != 1) return -1;
  const UniqueFd self(::open(kSelf, O_RDONLY | O_CLOEXEC));
  long long offset = 0;
  std::size_t size = 0;
  if (!self.valid() || !find_section(self.get(), &offset, &size) || size == 0) return -1;
  const std::string path = bundle_file(bundle_dir, kManageProgram);
  {
    const UniqueFd there(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (there.valid() && ::fstat(there.get(), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == ::geteuid() && (st.st_mode & 07777) == kProgramMode &&
        static_cast<std::size_t>(st.st_size) == size &&
        same_bytes(there.get(), self.get(), offset, size)) {
      return 0;
    }
  }
  // Written under a hidden name beside it, then renamed over it: a removal that runs the earlier
  // program keeps it.
  const std::string partial = path + ".new-" + std::to_string(::getpid());
  static_cast<void>(::unlink(partial.c_str()));
  UniqueFd out(
      ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kProgramMode));
  if (!out.valid()) return -1;
  const bool written = copy_bytes(self.get(), offset, out.get(), size) == 0 &&
                       ::fchmod(out.get(), kProgramMode) == 0 && out.Close() == 0 &&
                       ::rename(partial.c_str(), path.c_str()) == 0;
  if (!written) static_cast<void>(::unlink(partial.c_str()));
  return written ? 0 : -1;
}
