// content_hash.cc -- 128-bit XXH3 over a content that comes in pieces.
// SPDX-License-Identifier: MIT
//
// xxHash is compiled in from its header (XXH_INLINE_ALL), so that the static launcher image links
// no library for it; the header picks the vector unit of the machine it is built for.
#include "install_record/content_hash.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace {

constexpr std::size_t kReadChunk = std::size_t{128} * 1024;
constexpr std::size_t kHexDigits = 32;  // 128 bits, four to a digit
constexpr std::size_t kKeyHexDigits = 2 * kHashKeySize;
// The secret that XXH3 hashes under, made from the key (XXH3_generateSecret spreads it).
constexpr std::size_t kKeyedSecretSize = 192;
static_assert(kKeyedSecretSize >= XXH3_SECRET_SIZE_MIN, "XXH3 takes no shorter secret");

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

struct ContentHasher::State {
  XXH3_state_t* xxh = XXH3_createState();
  ~State() { XXH3_freeState(xxh); }
};

ContentHasher::ContentHasher() : state_(new State) { Reset(); }

ContentHasher::~ContentHasher() = default;

void ContentHasher::Reset() { XXH3_128bits_reset(state_->xxh); }

void ContentHasher::Update(const void* data, std::size_t size) {
  if (size > 0) XXH3_128bits_update(state_->xxh, data, size);
}

void ContentHasher::UpdateZeros(std::uint64_t count) {
  static const unsigned char kZeros[4096] = {};
  while (count > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, sizeof kZeros));
    XXH3_128bits_update(state_->xxh, kZeros, n);
    count -= n;
  }
}

ContentHash ContentHasher::Digest() const {
  const XXH128_hash_t digest = XXH3_128bits_digest(state_->xxh);
  return ContentHash{digest.high64, digest.low64};
}

ContentHash hash_of(std::string_view data) {
  const XXH128_hash_t digest = XXH3_128bits(data.data(), data.size());
  return ContentHash{digest.high64, digest.low64};
}

std::string hash_text(const ContentHash& hash) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text(kHexDigits, '0');
  for (std::size_t i = 0; i < kHexDigits / 2; ++i) {
    const unsigned shift = static_cast<unsigned>(60 - 4 * i);
    text[i] = kDigits[(hash.high >> shift) & 0xf];
    text[i + kHexDigits / 2] = kDigits[(hash.low >> shift) & 0xf];
  }
  return text;
}

int parse_hash_text(std::string_view text, ContentHash* hash) {
  if (text.size() != kHexDigits) return -1;
  ContentHash parsed;
  for (std::size_t i = 0; i < kHexDigits; ++i) {
    const int value = hex_value(text[i]);
    if (value < 0) return -1;
    std::uint64_t& half = i < kHexDigits / 2 ? parsed.high : parsed.low;
    half = (half << 4) | static_cast<unsigned>(value);
  }
  *hash = parsed;
  return 0;
}

int hash_file(int fd, ContentHash* hash) {
  ContentHasher hasher;
  const std::unique_ptr<unsigned char[]> buffer(new unsigned char[kReadChunk]);
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(fd, buffer.get(), kReadChunk, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    hasher.Update(buffer.get(), static_cast<std::size_t>(n));
    offset += n;
  }
  *hash = hasher.Digest();
  return 0;
}

int make_hash_key(HashKey* key) {
  std::size_t got = 0;
  while (got < sizeof key->bytes) {
    const ssize_t n = ::getrandom(key->bytes + got, sizeof key->bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    got += static_cast<std::size_t>(n);
  }
  return 0;
}

std::string key_text(const HashKey& key) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(kKeyHexDigits);
  for (const unsigned char byte : key.bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xf];
  }
  return text;
}

int parse_key_text(std::string_view text, HashKey* key) {
  if (text.size() != kKeyHexDigits) return -1;
  HashKey parsed;
  for (std::size_t i = 0; i < kHashKeySize; ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return -1;
    parsed.bytes[i] = static_cast<unsigned char>(high << 4 | low);
  }
  *key = parsed;
  return 0;
}

struct KeyedHasher::State {
  unsigned char secret[kKeyedSecretSize];
  XXH3_state_t* xxh = XXH3_createState();
  ~State() { XXH3_freeState(xxh); }
};

KeyedHasher::KeyedHasher(const HashKey& key) : state_(new State) {
  static_cast<void>(
      XXH3_generateSecret(state_->secret, sizeof state_->secret, key.bytes, sizeof key.bytes));
  Reset();
}

KeyedHasher::~KeyedHasher() = default;

ContentHash KeyedHasher::Of(const void* data, std::size_t size) const {
  const XXH128_hash_t digest =
      XXH3_128bits_withSecret(data, size, state_->secret, sizeof state_->secret);
  return ContentHash{digest.high64, digest.low64};
}

void KeyedHasher::Reset() {
  XXH3_128bits_reset_withSecret(state_->xxh, state_->secret, sizeof state_->secret);
}

void KeyedHasher::Update(const void* data, std::size_t size) {
  if (size > 0) XXH3_128bits_update(state_->xxh, data, size);
}

ContentHash KeyedHasher::Digest() const {
  const XXH128_hash_t digest = XXH3_128bits_digest(state_->xxh);
  return ContentHash{digest.high64, digest.low64};
}
