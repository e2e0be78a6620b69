// payload_reader.h -- the payload's one reader: decodes a payload, blocked or not, into a sink,
// checking everything on the way.
// SPDX-License-Identifier: MIT
//
// Internal to untar. Its callers differ only in their sink: the launch's gzip stage
// (TarExtractor::gunzip_to_tar) writes the decoded archive into the ".tar", gunzip_to_memory
// appends it to a vector, and the checker behind `mklauncher verify` and `list` (check_payload)
// hands it to the tar reader. The payload is read with pread from the part of a file it lies in
// (the temporary archive whole, or the end of a launcher file); the file's position never moves.
//
// A payload that begins with a blocked member header (blocked_gzip_format.h) is decoded member by
// member, in parallel, and must follow that layout exactly. Anything else is read as zlib's gzread
// reads a file (zlib 1.2.13): a payload that does not begin with the gzip magic is the archive
// itself; otherwise one gzip member after another, each checked to its CRC and length, until the
// payload ends or the next two bytes are not the gzip magic, which ends the data there (the rest
// is ignored); a payload that ends inside a member gives all that its bytes decode to (as gzread
// does with the buffer sizes that the gzip stage gave it; with its default 8 KiB buffer it drops
// the last few hundred bytes of a long stream cut short).
#ifndef UNTAR_PAYLOAD_READER_H_
#define UNTAR_PAYLOAD_READER_H_

#include <cstddef>
#include <cstdint>
#include <string>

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

/// The form of the `size` bytes at `offset` of the file open on `fd` (read with pread). A payload
/// too short to tell, or that can't be read, is kPlain (two bytes or more that can't be read make
/// the decoding fail then).
PayloadForm payload_form(int fd, std::uint64_t offset, std::uint64_t size);

/// Decodes the payload, the `size` bytes at `offset` of the file open on `fd`, into `sink`, and
/// reports in `result` (which it fills afresh). A blocked payload is decoded by up to `workers`
/// threads (the calling one among them; see blocked_gunzip.h); a gzip one inflates on the calling
/// thread while a second one hands the decoded chunks to the sink. The sink gets every byte of
/// the archive exactly once.
void decode_payload(int fd, std::uint64_t offset, std::uint64_t size, DecodedSink* sink,
                    unsigned workers, PayloadDecoding* result);

#endif  // UNTAR_PAYLOAD_READER_H_
