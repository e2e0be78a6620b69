// fuzz_workdir.h -- the folder the tar fuzz targets unpack into, and the check that nothing was
// written beside it.
// SPDX-License-Identifier: MIT
#ifndef TESTS_FUZZ_FUZZ_WORKDIR_H_
#define TESTS_FUZZ_FUZZ_WORKDIR_H_

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "untar/tar_format.h"

namespace fuzz {

/// `archive` with a valid checksum in every block that is not all zero. A mutated header almost
/// never keeps its checksum right, so without this the fuzzer would hardly get past it; data
/// blocks get a "checksum" too, which does no harm.
inline std::vector<unsigned char> with_checksums(std::vector<unsigned char> archive) {
  for (std::size_t at = 0; at + tar::kBlockSize <= archive.size(); at += tar::kBlockSize) {
    unsigned char* block = archive.data() + at;
    unsigned sum = 0;
    bool zero = true;
    for (std::size_t i = 0; i < tar::kBlockSize; ++i) {
      zero = zero && block[i] == 0;
      const bool in_field = i >= tar::kChecksum.offset && i < tar::kChecksum.end();
      sum += in_field ? tar::kChecksumFieldByte : block[i];
    }
    if (zero) continue;
    char field[tar::kChecksum.size + 1];
    std::snprintf(field, sizeof field, "%06o", sum);  // then a NUL and a space, as GNU tar
    field[7] = ' ';
    for (std::size_t i = 0; i < tar::kChecksum.size; ++i)
      block[tar::kChecksum.offset + i] = field[i];
  }
  return archive;
}

/// A temp folder <work> with the destination <work>/a/b/c/dest/ four levels down, so that a name
/// that climbs out of the destination lands inside <work>, where check_and_reset sees it.
class WorkDir {
 public:
  WorkDir() {
    // Below UNTAR_FUZZ_DIR when it is set (scripts/fuzz.sh), else in "/tmp".
    const char* root = std::getenv("UNTAR_FUZZ_DIR");
    std::string name = std::string(root != nullptr ? root : "/tmp") + "/work_XXXXXX";
    if (mkdtemp(name.data()) == nullptr) std::abort();
    work_ = name;
    for (const char* level : {"/a", "/a/b", "/a/b/c"}) mkdir((work_ + level).c_str(), 0755);
    reset_dest();
  }

  ~WorkDir() { remove_all(work_); }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  /// The destination, with its trailing "/".
  std::string dest() const { return work_ + "/a/b/c/dest/"; }
  /// A file beside the destination for the archive of untar_file.
  std::string archive() const { return work_ + "/in.tar"; }

  /// Aborts (a finding) when anything but the destination's chain and the archive lies in
  /// <work>; then empties the destination for the next input.
  void check_and_reset() {
    expect_only(work_, {"a", "in.tar"});
    expect_only(work_ + "/a", {"b"});
    expect_only(work_ + "/a/b", {"c"});
    expect_only(work_ + "/a/b/c", {"dest"});
    remove_all(work_ + "/a/b/c/dest");
    reset_dest();
  }

 private:
  static void remove_all(const std::string& path) {
    nftw(
        path.c_str(),
        [](const char* p, const struct stat* st, int, FTW*) {
          if (S_ISDIR(st->st_mode)) chmod(p, 0700);  // a folder made with mode 0 must still go
          remove(p);
          return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
  }

  void reset_dest() const { mkdir(dest().c_str(), 0755); }

  static void expect_only(const std::string& dir, std::initializer_list<const char*> allowed) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      bool ok = false;
      for (const char* a : allowed) ok = ok || name == a;
      if (!ok) {
        std::fprintf(stderr, "written outside the destination: %s/%s\n", dir.c_str(), name.c_str());
        std::abort();
      }
    }
    closedir(d);
  }

  std::string work_;
};

}  // namespace fuzz

#endif  // TESTS_FUZZ_FUZZ_WORKDIR_H_
