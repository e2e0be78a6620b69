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

// ---- keyed hashes ----------------------------------------------------------------------------
// An update decodes only the members of its payload that it does not know already: a member whose
// compressed bytes are those of a member that an earlier launch of the bundle decoded holds what
// that one held (every member decodes on its own). The launch tells them apart by a hash of the
// compressed bytes under a secret of the bundle's own, drawn at its first install and kept in its
// record, so that no payload can be made to match a member it does not repeat byte for byte: its
// author knows neither the key nor the hashes (XXH3 under a random secret of kKeyedSecretSize
// bytes). Whoever can read the record can; but whoever runs as the user owns the bundle anyway.

/// The bytes of a bundle's key.
constexpr std::size_t kHashKeySize = 32;

/// A bundle's key for the hashes of its payloads' members.
struct HashKey {
  unsigned char bytes[kHashKeySize] = {};
};

/// Draws a new random key from the kernel. Returns 0, or -1 with errno set.
int make_hash_key(HashKey* key);

/// The key as 64 lower-case hex digits.
std::string key_text(const HashKey& key);

/// Reads 64 hex digits (either case) as key_text writes them. Returns 0, or -1 leaving `key` as it
/// was.
int parse_key_text(std::string_view text, HashKey* key);

/// Hashes under a key, in one go or as the bytes come. One object a thread.
class KeyedHasher {
 public:
  explicit KeyedHasher(const HashKey& key);
  ~KeyedHasher();
  KeyedHasher(const KeyedHasher&) = delete;
  KeyedHasher& operator=(const KeyedHasher&) = delete;

  /// The hash of the `size` bytes at `data` (does not touch the running hash).
  ContentHash Of(const void* data, std::size_t size) const;

  /// Starts a running hash again.
  void Reset();
  /// The next `size` bytes of the running hash.
  void Update(const void* data, std::size_t size);
  /// The running hash of everything given since Reset.
  ContentHash Digest() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

#endif  // INSTALL_RECORD_CONTENT_HASH_H_
