// decoded_sink.h -- where a payload's decoded archive goes, and what the decoding found: the
// types that the payload reader and the blocked decoder below it share.
// SPDX-License-Identifier: MIT
//
// Internal to untar. Kept apart from payload_reader.h so that the blocked decoder, which the
// payload reader calls, needs nothing of its caller's.
#ifndef UNTAR_DECODED_SINK_H_
#define UNTAR_DECODED_SINK_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "install_record/content_hash.h"

/// How a payload is laid out, which decides how it is read.
enum class PayloadForm {
  kBlocked,  ///< blocked gzip members (blocked_gzip_format.h), decoded in parallel
  kGzip,     ///< other gzip: zlib's path, one member after another
  kPlain,    ///< no gzip magic at its start: the archive itself
};

/// Where the decoded archive goes.
class DecodedSink {
 public:
  virtual ~DecodedSink() = default;
  /// True when Put may be called from several threads at once, each with a part of its own, in
  /// any order; false when the parts must come one at a time, in archive order.
  virtual bool TakesAnyOrder() const = 0;
  /// Takes `size` decoded bytes that belong at `offset` of the archive. Returns 0, or an errno
  /// value, which stops the decoding.
  virtual int Put(std::uint64_t offset, const unsigned char* data, std::size_t size) = 0;

  // Members that need no decoding, for a sink that takes the parts in order. The blocked decoder
  // hashes each member's compressed bytes, header through trailer, under the sink's key: a member
  // of a hash that the sink may know (an earlier launch decoded one of the same bytes) is offered
  // to it undecoded first, and decoded only when the sink does not take it so.

  /// The key to hash the members under, or null (the default): the sink wants no hashes.
  virtual const HashKey* member_key() const { return nullptr; }
  /// True when the sink may know what the member of hash `hash` holds. Called from any thread.
  virtual bool MayKnow(const ContentHash& /*hash*/) const { return false; }
  /// The part of `size` bytes at `offset` of the archive, which the member of hash `hash` decodes
  /// to, offered undecoded. Sets `taken` when the sink takes it as known (no Put follows for it);
  /// leaves it false when it needs the bytes (they follow through Put). Returns 0, or an errno,
  /// which stops the decoding.
  virtual int PutKnown(std::uint64_t /*offset*/, std::size_t /*size*/, const ContentHash& /*hash*/,
                       bool* taken) {
    *taken = false;
    return 0;
  }
  /// The member of hash `hash` decodes to the part of `size` bytes at `offset`, which Put hands
  /// over next (in one call or several).
  virtual void MemberHash(std::uint64_t /*offset*/, std::size_t /*size*/,
                          const ContentHash& /*hash*/) {}
};

/// A sink that writes each part at its offset of the file open on `fd` (pwrite), from any
/// thread: the gzip stage's ".tar". Put returns the errno of a write that failed.
class FileSink : public DecodedSink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  bool TakesAnyOrder() const override { return true; }
  int Put(std::uint64_t offset, const unsigned char* data, std::size_t size) override;

 private:
  const int fd_;
};

/// What decode_payload found.
struct PayloadDecoding {
  PayloadForm form = PayloadForm::kPlain;
  /// The payload decoded as the gzip stage takes it: every check passed and the sink took every
  /// byte. (A gzip payload cut short, or followed by bytes that are not gzip, counts as decoded:
  /// see cut_short and ignored.)
  bool decoded = false;
  int sink_error = 0;         ///< the errno with which the sink stopped the decoding, or 0
  std::string error;          ///< what is wrong with the payload, one line for a person
  std::uint64_t size = 0;     ///< archive bytes handed to the sink
  std::uint64_t members = 0;  ///< gzip members decoded
  std::uint32_t piece = 0;    ///< blocked: the piece size its members state
  std::uint64_t ignored = 0;  ///< gzip: bytes after the last member that are not gzip
  bool cut_short = false;     ///< gzip: the payload ends inside a member
};

#endif  // UNTAR_DECODED_SINK_H_
