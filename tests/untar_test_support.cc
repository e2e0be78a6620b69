// untar_test_support.cc -- temp folders, hand-made tar archives and tree snapshots for the
// unpacking tests.
// SPDX-License-Identifier: MIT
#include "untar_test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "bundle_layout/bundle_layout.h"
#include "tests/mount_namespace.h"
#include "untar/tar_format.h"

namespace untar_test {

namespace {

// Builds and reads back the material of the unpacking tests: temp folders, tar archives assembled
// byte by byte, and folder trees written as maps from a relative path to "dir", "link:target" or
// "file:content". A test typically turns entries into an archive with make_tar, lays out a
// starting tree with make_tree, runs the code under test, and compares snapshot with the map it
// expects. Both directions share that notation, except that file_entry shortens long contents to a
// hash, which make_tree can't turn back. Most helpers report no errors, so a failed setup step
// shows up only in a later comparison.
void put_field(std::string& header, tar::Field field, const std::string& text) {
  // Overwrites as many bytes as it inserts, so the header keeps its length: longer text is cut at
  // the field's end, and shorter text leaves the bytes after it as they were.
  header.replace(field.offset, std::min(text.size(), field.size), text, 0, field.size);
}

// Pads with zeros on the left, so octal(8, 6) gives "000010". `digits` is a minimum: a larger
// value comes out longer.
std::string octal(unsigned long long value, std::size_t digits) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(digits), value);
  return text;
}

void snapshot_into(const std::string& root, const std::string& rel,
                   std::map<std::string, std::string>& out) {
  DIR* dir = opendir((root + rel).c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  // Closed before the recursion below, so a deep tree never holds more than one folder open.
  closedir(dir);
  // The launcher's own folder in a bundle folder holds the record of the install, which is
  // checked on its own: a snapshot shows the bundle.
  const std::string::size_type slash = rel.rfind('/');
  // Compares only the last component of `rel`. At the root `rel` is empty, so a snapshot taken of
  // the bundle folder itself does not leave the launcher's folder out.
  const bool in_bundle_folder = rel.compare(slash == std::string::npos ? 0 : slash + 1,
                                            std::string::npos, kBundleFolder) == 0;
  for (const std::string& name : names) {
    if (in_bundle_folder && name == kLauncherFolder) continue;
    std::string child = rel;
    child += "/" + name;
    const std::string key = child.substr(1);
    struct stat st {};
    // lstat, not stat: a link is recorded as a link, even a dangling one, and never descended
    // into.
    if (lstat((root + child).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      out[key] = "dir";
      snapshot_into(root, child, out);
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096] = {};
      const ssize_t n = readlink((root + child).c_str(), target, sizeof target - 1);
      out[key] = "link:" + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    } else if (S_ISREG(st.st_mode)) {
      out[key] = file_entry(read_file(root + child));
    } else {
      out[key] = "other";
    }
  }
}

}  // namespace

// The standard fixes the output of mt19937, so the same size and seed give the same bytes on each
// call; tests call this again instead of keeping the data.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

TempDir::TempDir() {
  // An array, not a pointer to a literal, because mkdtemp writes the chosen name over the X's.
  char name[] = "/tmp/untar_test_XXXXXX";
  if (mkdtemp(name) == nullptr) std::abort();
  path_ = name;
}

TempDir::~TempDir() { remove_tree(path_); }

// FTW_DEPTH visits a folder's contents before the folder, which remove needs empty; FTW_PHYS
// removes a link and leaves its target alone. A missing path is no error.
void remove_tree(const std::string& path) {
  nftw(
      path.c_str(),
      [](const char* p, const struct stat* st, int, FTW*) {
        // Folders a test made unreadable or unwritable must still go.
        if (S_ISDIR(st->st_mode)) chmod(p, 0700);
        remove(p);
        return 0;
      },
      16, FTW_DEPTH | FTW_PHYS);
}

TarEntry tar_file(const std::string& name, const std::string& data, int mode) {
  return TarEntry{name, tar::kTypeRegular, data, mode, "", ""};
}

TarEntry tar_dir(const std::string& name, int mode) {
  return TarEntry{name, tar::kTypeDirectory, "", mode, "", ""};
}

std::string tar_header(const TarEntry& entry) {
  std::string header(tar::kBlockSize, '\0');
  put_field(header, tar::kName, entry.name);
  put_field(header, tar::kMode, octal(static_cast<unsigned>(entry.mode), tar::kMode.size - 1));
  put_field(header, tar::kUid, octal(0, tar::kUid.size - 1));
  put_field(header, tar::kGid, octal(0, tar::kGid.size - 1));
  // A non-empty size_field is written as it stands, so a test can state a size that is malformed
  // or differs from the data.
  put_field(
      header, tar::kSize,
      entry.size_field.empty() ? octal(entry.data.size(), tar::kSize.size - 1) : entry.size_field);
  put_field(header, tar::kMtime, octal(0, tar::kMtime.size - 1));
  header[tar::kTypeFlag.offset] = entry.type;
  put_field(header, tar::kLinkName, entry.link_name);
  put_field(header, tar::kMagic, std::string(tar::kMagicUstar, sizeof tar::kMagicUstar));
  put_field(header, tar::kVersion, tar::kVersionUstar);
  // Must come last: the sum covers the fields written above.
  set_checksum(header);
  return header;
}

// Counts the checksum field as filler whatever it holds, so this can be called again after a test
// edits a header. With `signed_bytes`, a byte of 0xe9 adds -23 instead of 233.
void set_checksum(std::string& header, bool signed_bytes) {
  long sum = 0;
  for (std::size_t i = 0; i < tar::kBlockSize; ++i) {
    const bool in_field = i >= tar::kChecksum.offset && i < tar::kChecksum.end();
    if (in_field) {
      sum += tar::kChecksumFieldByte;
    } else if (signed_bytes) {
      sum += static_cast<signed char>(header[i]);
    } else {
      sum += static_cast<unsigned char>(header[i]);
    }
  }
  // Six digits, a NUL and a space: the form GNU tar writes.
  std::string field = octal(static_cast<unsigned long long>(sum), 6);
  field += '\0';
  field += ' ';
  header.replace(tar::kChecksum.offset, tar::kChecksum.size, field);
}

// Pads by the real length of the data, not by size_field, so the next header starts on a block
// boundary.
std::string tar_data(const TarEntry& entry) {
  return entry.data + std::string(tar::block_padding(entry.data.size()), '\0');
}

std::string make_tar(const std::vector<TarEntry>& entries, int zero_blocks) {
  std::string archive;
  for (const TarEntry& entry : entries) archive += tar_header(entry) + tar_data(entry);
  for (int i = 0; i < zero_blocks; ++i) archive += zero_block();
  return archive;
}

std::string zero_block() { return std::string(tar::kBlockSize, '\0'); }

// A missing file reads as "", just like an empty one.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_bytes(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void make_tree(const std::string& root, const std::map<std::string, std::string>& tree) {
  // The map's order puts "a" before "a/b", so a folder is made before its contents, provided the
  // tree lists it.
  for (const auto& [path, kind] : tree) {
    std::string full = root;
    full += "/" + path;
    if (kind == "dir") {
      mkdir(full.c_str(), 0755);
    } else if (kind.rfind("link:", 0) == 0) {
      symlink(kind.substr(5).c_str(), full.c_str());
    } else {
      // "file:" and "link:" are both five characters long.
      write_bytes(full, kind.substr(5));
    }
  }
}

std::string file_entry(const std::string& content) {
  constexpr std::size_t kShown = 64;
  // 64 bytes are shown as they are; 65 become "file:65 bytes, hash ...", which keeps failure
  // messages readable.
  if (content.size() <= kShown) return "file:" + content;
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const char c : content) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  char text[64];
  std::snprintf(text, sizeof text, "file:%zu bytes, hash %016llx", content.size(),
                static_cast<unsigned long long>(hash));
  return text;
}

std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  snapshot_into(root, "", out);
  return out;
}

// Returns the exit status, 127 if the program can't be started, and -1 if fork or the wait fails
// or a signal ends the program. `argv` must not be empty.
int run(const std::vector<std::string>& argv, const std::string& output_path) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const char* out = output_path.empty() ? "/dev/null" : output_path.c_str();
    const int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      close(fd);
    }
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool have_program(const std::string& program) {
  // `command` is built into the shell, hence the sh.
  return run({"sh", "-c", "command -v " + program}) == 0;
}

int mode_of(const std::string& path) {
  struct stat st {};
  // Follows links, so a link gives its target's mode.
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Returns "" once mounted, else the reason, for the test to skip with. The process stays in the
// private namespace afterwards.
std::string mount_small_tmpfs(const std::string& dir, int size_kib) {
  std::string why = mount_test::enter_private_mount_namespace();
  if (!why.empty()) return why;
  const std::string options = "size=" + std::to_string(size_kib) + "k,mode=0755";
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    return std::string("cannot mount a tmpfs: ") + std::strerror(errno);
  }
  return "";
}

// MNT_DETACH detaches the mount even while a file in it is still open.
void unmount(const std::string& dir) { umount2(dir.c_str(), MNT_DETACH); }

}  // namespace untar_test
