// tar_extractor.cc -- reads the payload tar stream into a directory.
// SPDX-License-Identifier: MIT
// Placeholder until the unpacking lands: every stage fails.
#include "untar/tar_extractor.h"

void TarExtractor::set_destination(const std::string&) {}
int TarExtractor::gunzip_to_tar(const std::string&) { return 0; }
int TarExtractor::gunzip_to_memory(const std::string&, std::vector<unsigned char>&) { return 0; }
int TarExtractor::untar_file() { return 0; }
int TarExtractor::untar_buffer(const std::vector<unsigned char>&) { return 0; }
std::uint32_t TarExtractor::parse_octal(const char*, std::size_t) { return 0; }
int TarExtractor::verify_checksum(const unsigned char*) { return 0; }
bool TarExtractor::is_zero_block(const unsigned char*) { return false; }
void TarExtractor::open_output_file(char*, std::ofstream&) {}
void TarExtractor::write_file(char*, const unsigned char*, std::int32_t) {}
void make_dirs(char*, int) {}
int unpack_bundle(const std::string&, const std::string&) { return -1; }
