// content_hash.h -- the hash that tells one file's content from another's, computed as the bytes
// pass: 128-bit XXH3.
// SPDX-License-Identifier: MIT
//
// The install record keeps it for every file that a launch wrote, so that a later launch can tell
// a file that is still as installed from one that the user changed. It is no defence against
// anyone: the author of a payload decides what it installs anyway, and whether an entry is left
// unchanged by an update is decided by comparing bytes, never by the hash alone. It must only be
// cheap, since the launch hashes every byte it writes (XXH3 runs at memory speed, faster than the
// decoding), and wide enough that two different contents practically never share one.
#ifndef INSTALL_RECORD_CONTENT_HASH_H_
#define INSTALL_RECORD_CONTENT_HASH_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

/// A content's hash: 128 bits.
struct ContentHash {
  std::uint64_t high = 0;
  std::uint64_t low = 0;

  bool operator==(const ContentHash& other) const { return high == other.high && low == other.low; }
  bool operator!=(const ContentHash& other) const { return !(*this == other); }
};

/// The hash as 32 lower-case hex digits, high half first.
std::string hash_text(const ContentHash& hash);

/// Reads 32 hex digits (either case) as hash_text writes them. Returns 0, or -1 leaving `hash` as
/// it was.
int parse_hash_text(std::string_view text, ContentHash* hash);

/// Hashes a content that comes in pieces.
class ContentHasher {
 public:
  ContentHasher();
  ~ContentHasher();
  ContentHasher(const ContentHasher&) = delete;
  ContentHasher& operator=(const ContentHasher&) = delete;

  /// Starts again, as for a new content.
  void Reset();
  /// The next `size` bytes of the content.
  void Update(const void* data, std::size_t size);
  /// The next `count` bytes of the content are zeros (a hole of a sparse file).
  void UpdateZeros(std::uint64_t count);
  /// The hash of everything given since the start; the hasher may go on.
  ContentHash Digest() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// The hash of `data`.
ContentHash hash_of(std::string_view data);

/// Hashes the whole file open as `fd`, from its start (pread: the file's position is left alone).
/// Returns 0, or the errno of the read that failed.
int hash_file(int fd, ContentHash* hash);

#endif  // INSTALL_RECORD_CONTENT_HASH_H_
