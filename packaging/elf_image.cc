// elf_image.cc -- finds the payload record and the end of a launcher image from its ELF headers.
// SPDX-License-Identifier: MIT
#include "packaging/elf_image.h"

#include <elf.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "fileio/file_io.h"

namespace {

// The headers are read into the <elf.h> structures as they lie in the file, which holds only
// when the tool runs on a little-endian machine, as every host of x86-64 images does.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "ELF64LSB headers are read in place");

constexpr char kRecordSectionName[] = ".tgzfile";
constexpr std::uint64_t kMaxSectionNames = 1 << 20;  // far more than any linker writes
constexpr std::uint64_t kMaxHeaders = 1 << 16;

// a + b, or false when the sum does not fit 64 bits.
bool add_fits(std::uint64_t a, std::uint64_t b, std::uint64_t* sum) {
  return !__builtin_add_overflow(a, b, sum);
}

// Whether `count` entries of `size` bytes starting at `offset` lie inside `file_size` bytes;
// sets `end` to the offset after the last one.
bool table_fits(std::uint64_t offset, std::uint64_t count, std::uint64_t size,
                std::uint64_t file_size, std::uint64_t* end) {
  std::uint64_t bytes = 0;
  return !__builtin_mul_overflow(count, size, &bytes) && add_fits(offset, bytes, end) &&
         *end <= file_size;
}

std::string read_failure(const char* what, int error) {
  return std::string("cannot read the ") + what + ": " + error_text(error);
}

// The fields of the ELF header up to e_machine, which lie alike in ELF32 and ELF64 files.
constexpr std::size_t kMachineEnd = offsetof(Elf64_Ehdr, e_machine) + sizeof(Elf64_Half);
static_assert(offsetof(Elf32_Ehdr, e_machine) == offsetof(Elf64_Ehdr, e_machine),
              "e_machine lies alike in both classes");

struct MachineName {
  std::uint16_t machine;
  const char* name;
};
// file(1) names x86-64 so; the others by the name their toolchains go by.
constexpr MachineName kMachineNames[] = {
    {EM_X86_64, "x86-64"}, {EM_AARCH64, "aarch64"}, {EM_386, "i386"},   {EM_ARM, "arm"},
    {EM_RISCV, "riscv"},   {EM_PPC64, "ppc64"},     {EM_PPC, "ppc"},    {EM_S390, "s390"},
    {EM_MIPS, "mips"},     {EM_SPARCV9, "sparc64"}, {EM_IA_64, "ia64"}, {EM_LOONGARCH, "loongarch"},
};

}  // namespace

int read_elf_image_layout(int fd, std::uint64_t file_size, ElfImageLayout* layout,
                          std::string* reason) {
  Elf64_Ehdr header;
  if (file_size < sizeof header) {
    *reason = "not an ELF file: too short";
    return -1;
  }
  if (pread_exact(fd, &header, sizeof header, 0) != 0) {
    *reason = read_failure("ELF header", errno);
    return -1;
  }
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
    *reason = "not an ELF file";
    return -1;
  }
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
      (header.e_machine != EM_X86_64 && header.e_machine != EM_AARCH64)) {
    *reason = "not an ELF64 little-endian x86-64 or aarch64 file";
    return -1;
  }
  if (header.e_type != ET_EXEC && header.e_type != ET_DYN) {
    *reason = "not an executable ELF file";
    return -1;
  }
  if (header.e_shoff == 0 || header.e_shentsize != sizeof(Elf64_Shdr)) {
    *reason = "the ELF file has no section header table";
    return -1;
  }
  if (header.e_phnum > 0 && header.e_phentsize != sizeof(Elf64_Phdr)) {
    *reason = "the ELF program header table has entries of the wrong size";
    return -1;
  }

  // Section 0 carries the real count and string table index when they don't fit the header.
  Elf64_Shdr first;
  if (file_size < header.e_shoff || file_size - header.e_shoff < sizeof first ||
      pread_exact(fd, &first, sizeof first, header.e_shoff) != 0) {
    *reason = "the ELF section header table lies outside the file";
    return -1;
  }
  const std::uint64_t section_count = header.e_shnum != 0 ? header.e_shnum : first.sh_size;
  const std::uint64_t names_index =
      header.e_shstrndx != SHN_XINDEX ? header.e_shstrndx : first.sh_link;

  std::uint64_t end = sizeof header;
  std::uint64_t table_end = 0;
  if (section_count > kMaxHeaders ||
      !table_fits(header.e_shoff, section_count, sizeof(Elf64_Shdr), file_size, &table_end) ||
      !table_fits(header.e_phoff, header.e_phnum, sizeof(Elf64_Phdr), file_size, &end)) {
    *reason = "an ELF header table lies outside the file";
    return -1;
  }
  end = std::max<std::uint64_t>({end, sizeof header, table_end});

  std::vector<Elf64_Phdr> segments(header.e_phnum);
  if (!segments.empty() &&
      pread_exact(fd, segments.data(), segments.size() * sizeof(Elf64_Phdr), header.e_phoff) != 0) {
    *reason = read_failure("ELF program headers", errno);
    return -1;
  }
  std::vector<Elf64_Shdr> sections(section_count);
  if (pread_exact(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), header.e_shoff) != 0) {
    *reason = read_failure("ELF section headers", errno);
    return -1;
  }

  for (const Elf64_Phdr& segment : segments) {
    std::uint64_t segment_end = 0;
    if (!add_fits(segment.p_offset, segment.p_filesz, &segment_end) || segment_end > file_size) {
      *reason = "an ELF segment lies outside the file";
      return -1;
    }
    end = std::max(end, segment_end);
  }

  if (names_index >= section_count) {
    *reason = "the ELF file has no section name table";
    return -1;
  }
  const Elf64_Shdr& names_header = sections[names_index];
  std::uint64_t names_end = 0;
  if (names_header.sh_size > kMaxSectionNames ||
      !add_fits(names_header.sh_offset, names_header.sh_size, &names_end) ||
      names_end > file_size) {
    *reason = "the ELF section name table lies outside the file";
    return -1;
  }
  std::vector<char> names(names_header.sh_size + 1, '\0');  // one NUL more: every name ends
  if (names_header.sh_size > 0 &&
      pread_exact(fd, names.data(), names_header.sh_size, names_header.sh_offset) != 0) {
    *reason = read_failure("ELF section names", errno);
    return -1;
  }

  const Elf64_Shdr* record = nullptr;
  for (const Elf64_Shdr& section : sections) {
    if (section.sh_type != SHT_NOBITS && section.sh_type != SHT_NULL) {
      std::uint64_t section_end = 0;
      if (!add_fits(section.sh_offset, section.sh_size, &section_end) || section_end > file_size) {
        *reason = "an ELF section lies outside the file";
        return -1;
      }
      end = std::max(end, section_end);
    }
    if (section.sh_name < names_header.sh_size &&
        std::strcmp(names.data() + section.sh_name, kRecordSectionName) == 0) {
      if (record != nullptr) {
        *reason = "the image has two sections .tgzfile";
        return -1;
      }
      record = &section;
    }
  }

  if (record == nullptr) {
    *reason = "the image has no section .tgzfile";
    return -1;
  }
  if (record->sh_type != SHT_PROGBITS || record->sh_size != kRecordSize ||
      (record->sh_flags & (SHF_ALLOC | SHF_WRITE)) != (SHF_ALLOC | SHF_WRITE)) {
    *reason = "section .tgzfile of the image is not 8 bytes of allocated, writable data";
    return -1;
  }
  // The launcher reads the record from memory, so the loader must map these very file bytes.
  bool mapped = false;
  for (const Elf64_Phdr& segment : segments) {
    if (segment.p_type == PT_LOAD && (segment.p_flags & PF_W) != 0 &&
        segment.p_offset <= record->sh_offset &&
        record->sh_offset + kRecordSize <= segment.p_offset + segment.p_filesz) {
      mapped = true;
    }
  }
  if (!mapped) {
    *reason = "section .tgzfile of the image lies outside its writable loadable segment";
    return -1;
  }

  layout->image_size = end;
  layout->record_offset = record->sh_offset;
  layout->machine = header.e_machine;
  return 0;
}

int read_record(int fd, std::uint64_t record_offset, std::uint64_t* value, std::string* reason) {
  unsigned char bytes[kRecordSize];
  if (pread_exact(fd, bytes, sizeof bytes, record_offset) != 0) {
    *reason = read_failure("record", errno);
    return -1;
  }
  std::uint64_t result = 0;
  for (std::size_t i = kRecordSize; i > 0; --i) result = (result << 8) | bytes[i - 1];
  *value = result;
  return 0;
}

void encode_record(std::uint64_t value, unsigned char bytes[kRecordSize]) {
  for (std::size_t i = 0; i < kRecordSize; ++i) {
    bytes[i] = static_cast<unsigned char>(value & 0xff);
    value >>= 8;
  }
}

int read_elf_machine(int fd, std::uint16_t* machine) {
  unsigned char header[kMachineEnd];
  const long long got = read_full(fd, header, sizeof header);
  if (got < 0) return -1;
  if (static_cast<std::size_t>(got) < sizeof header) return 0;  // too short for an ELF file
  if (std::memcmp(header, ELFMAG, SELFMAG) != 0) return 0;
  const unsigned char* field = header + offsetof(Elf64_Ehdr, e_machine);
  *machine = header[EI_DATA] == ELFDATA2MSB ? static_cast<std::uint16_t>(field[0] << 8 | field[1])
                                            : static_cast<std::uint16_t>(field[1] << 8 | field[0]);
  return 1;
}

std::string machine_name(std::uint16_t machine) {
  for (const MachineName& known : kMachineNames) {
    if (known.machine == machine) return known.name;
  }
  return "ELF machine " + std::to_string(machine);
}
