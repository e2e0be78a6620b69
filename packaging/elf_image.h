// elf_image.h -- finds the payload record, the end and the machine of a launcher image from its
// ELF headers, and the machine of any ELF file.
// SPDX-License-Identifier: MIT
//
// A launcher file is the launcher image followed by the payload. The image is an ELF64
// little-endian executable for x86-64 or aarch64; its headers say where it ends and where the 8
// bytes of the section ".tgzfile" (the payload length record) lie in the file. Only the headers
// are read.
#ifndef PACKAGING_ELF_IMAGE_H_
#define PACKAGING_ELF_IMAGE_H_

#include <cstdint>
#include <string>

/// Where the parts of a launcher image lie in its file.
struct ElfImageLayout {
  /// Bytes from the ELF header to the last byte that a header describes (the end of the section
  /// header table, of the last segment or of the last section with file contents).
  std::uint64_t image_size = 0;
  /// File offset of the 8-byte record, the only content of section ".tgzfile".
  std::uint64_t record_offset = 0;
  /// The machine that the image runs on (e_machine): EM_X86_64 or EM_AARCH64.
  std::uint16_t machine = 0;
};

/// Size in bytes of the payload length record.
constexpr std::uint64_t kRecordSize = 8;

/// Reads the ELF headers of the file open on `fd`, which is `file_size` bytes long, and checks
/// that it is an ELF64 little-endian x86-64 or aarch64 executable whose section ".tgzfile" is an
/// 8-byte PROGBITS section, allocated and writable, inside a writable loadable segment. Returns 0
/// and fills `layout`; -1 with `reason` set to what is wrong (no file name in it) when a header is
/// missing, damaged or says otherwise, or when the file can't be read.
[[nodiscard]] int read_elf_image_layout(int fd, std::uint64_t file_size, ElfImageLayout* layout,
                                        std::string* reason);

/// Reads the record at `record_offset` of the file open on `fd` into `value` (little-endian).
/// Returns 0, or -1 with `reason` set when the 8 bytes can't be read.
[[nodiscard]] int read_record(int fd, std::uint64_t record_offset, std::uint64_t* value,
                              std::string* reason);

/// The record `value` as the 8 little-endian bytes that the launcher reads, into `bytes`.
void encode_record(std::uint64_t value, unsigned char bytes[kRecordSize]);

/// Reads the machine (e_machine, in the file's own byte order) from the ELF header of the file
/// just opened on `fd` (read from its position, the start). Returns 1 with `machine` set; 0 when
/// the file is not an ELF file (shorter than the header's first fields, or another magic number);
/// -1 with errno set when it can't be read.
[[nodiscard]] int read_elf_machine(int fd, std::uint16_t* machine);

/// The name of the ELF machine `machine` (e_machine), as the packer writes it in its messages
/// and reads it after --machine: "x86-64", "aarch64", the common name of a few others (i386,
/// arm, riscv...), or "ELF machine <number>".
std::string machine_name(std::uint16_t machine);

#endif  // PACKAGING_ELF_IMAGE_H_
