// tar_extractor.cc -- reads the payload tar stream into a directory.
// SPDX-License-Identifier: MIT
//
// Implementation details: untar_file and untar_buffer read the archive through the tar format's
// one reader (TarReader, which the checker behind `mklauncher verify` reads it through too), each
// with its own end rules, and hand what it reads to one sink, Extraction. What is done with each
// member is decided by UnpackPlanner (member_plan.h), which the checker asks as well; the sink
// only carries it out, through TreeWriter (tree_writer.h): folders and files as they come, links
// at the end, folder modes and times last. An entry that is refused or that could not be created
// or written completely does not stop the reader: the rest of the archive is still unpacked and
// the result is 0 at the end, as GNU tar does. What makes the position in the archive uncertain --
// a bad checksum, a short read, a size that does not fit -- stops it at once.
#include "untar/tar_extractor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "fileio/file_io.h"
#include "untar/blocked_gunzip.h"
#include "untar/bundle_staging.h"
#include "untar/member_plan.h"
#include "untar/payload_reader.h"
#include "untar/tar_format.h"
#include "untar/tar_reader.h"
#include "untar/tree_writer.h"

namespace {

// untar_file reads the archive through a buffer of this size: one read() per 256 blocks.
constexpr std::size_t kStreamBufferSize = std::size_t{128} * 1024;

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// Reads a file strictly in sequence, in chunks of kStreamBufferSize bytes through a buffer of its
// own: one read() per chunk, and the tar reader takes each chunk whole.
class ChunkInput {
 public:
  explicit ChunkInput(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}

  bool IsOpen() const { return fd_.valid(); }

  /// Reads the next chunk; sets `size` to its bytes and returns them. Returns null at the end of
  /// the file or on a read error. The chunk is valid until the next call.
  const unsigned char* Next(std::size_t* size) {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer_.get(), kStreamBufferSize);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return nullptr;
      *size = static_cast<std::size_t>(n);
      return buffer_.get();
    }
  }

 private:
  UniqueFd fd_;
  std::unique_ptr<unsigned char[]> buffer_{new unsigned char[kStreamBufferSize]};  // not zeroed
};

}  // namespace

void TarExtractor::set_destination(const std::string& path) {
  // A path with a NUL inside would open as its first part only.
  if (path.empty() || path.find('\0') != std::string::npos) return;
  const std::unique_ptr<DIR, DirCloser> dir(opendir(path.c_str()));
  if (!dir) return;
  dest_dir = path;
}

// The format's own readers (tar_format.cc), under the names the extractor has always offered.
std::uint32_t TarExtractor::parse_octal(const char* text, std::size_t width) {
  return static_cast<std::uint32_t>(tar::parse_octal(text, width));
}

int TarExtractor::verify_checksum(const unsigned char* header) {
  return tar::verify_checksum(header);
}

bool TarExtractor::is_zero_block(const unsigned char* block) { return tar::is_zero_block(block); }

void TarExtractor::note_failure(const char* path, int error) {
  if (!first_failure_.path.empty()) return;
  first_failure_.path = path;
  first_failure_.error = error;
}

// The tar stage's sink: carries out what the planner decides for each member below `dest_dir`.
class TarExtractor::Extraction : public ArchiveSink {
 public:
  explicit Extraction(TarExtractor* extractor)
      : Extraction(extractor, extractor->dest_dir, TreeWriter::Root::kExisting) {}
  /// Writes below `root` what belongs below `dest_dir` (the staging folder of unpack_bundle, a new
  /// root): names, their limits and the failure lines are those of the destination.
  Extraction(TarExtractor* extractor, const std::string& root, TreeWriter::Root kind)
      : extractor_(extractor), planner_(extractor->dest_dir.size()), writer_(root, kind) {}

  void Member(const ArchiveMember& member) override {
    writing_ = false;
    MemberPlan plan = planner_.Plan(member);
    // Without a destination in front of it, a name that begins with "/" is anywhere.
    if (extractor_->dest_dir.empty() && plan.leading_slash &&
        plan.action != MemberPlan::Action::kSkip) {
      plan.action = MemberPlan::Action::kRefuse;
      plan.error = EACCES;
    }
    path_ = extractor_->dest_dir + plan.path;
    const MemberTime time{plan.mtime, plan.mtime_nsec};
    switch (plan.action) {
      case MemberPlan::Action::kSkip:
      case MemberPlan::Action::kSymlink:   // made at the end
      case MemberPlan::Action::kHardLink:  // made at the end
        return;
      case MemberPlan::Action::kRefuse:
        all_done_ = false;
        // A name that would lead out of the destination is refused without a word of its own, as
        // it always was; one the system cannot take is named, with the reason.
        if (plan.error != EACCES) Failed(plan.error);
        return;
      case MemberPlan::Action::kFolder:
        Failed(writer_.MakeFolder(plan.path, plan.mode, time));
        return;
      case MemberPlan::Action::kFile:
        writing_ = Failed(writer_.BeginFile(plan.path, plan.mode, time)) == 0;
        return;
    }
  }

  // After a failed write nothing more is written; the earlier file stays as it was.
  void Data(const unsigned char* data, std::size_t size) override {
    if (writing_) (void)writer_.Write(data, size);
  }

  void Hole(std::uint64_t size) override {
    if (writing_) (void)writer_.Hole(size);
  }

  void MemberEnd() override {
    if (!writing_) return;
    writing_ = false;
    Failed(writer_.CommitFile());  // a full disk shows here at the latest
  }

  /// Makes the links, then gives the folders their modes and times. A member cut short is never
  /// committed: its new file is dropped, and the earlier one stays.
  void Finish() {
    MakeLinks();
    FinishFolders();
  }

  /// Finish in two halves, for what must go into the tree before its folders get their modes.
  void MakeLinks() {
    writing_ = false;
    writer_.DiscardFile();
    const std::vector<LinkPlan> links = planner_.Links();
    // Second names first: they name files, which are all there now; symbolic links may name
    // anything, second names included.
    for (const bool hard : {true, false}) {
      for (const LinkPlan& link : links) {
        if (link.hard != hard || !link.skip.empty()) continue;
        path_ = extractor_->dest_dir + link.path;
        Failed(hard ? writer_.MakeHardLink(link.path, link.link)
                    : writer_.MakeSymlink(link.path, link.link, {link.mtime, link.mtime_nsec}));
      }
    }
  }
  void FinishFolders() { writer_.Finish(); }

  /// Notes `error` for `path`, as for a member that failed.
  void FailedAt(const std::string& path, int error) {
    path_ = path;
    Failed(error);
  }

  /// No entry refused, none left missing or short.
  bool all_done() const { return all_done_; }

 private:
  // Notes `error` (when not 0) for the member at path_. Returns it.
  int Failed(int error) {
    if (error == 0) return 0;
    all_done_ = false;
    extractor_->note_failure(path_.c_str(), error);
    return error;
  }

  TarExtractor* extractor_;
  UnpackPlanner planner_;
  TreeWriter writer_;
  std::string path_;  // the current member's target, for the failure line
  bool writing_ = false;
  bool all_done_ = true;
};

namespace {

// Hands the decoded archive to the tar reader as the payload's decoding produces it, in order:
// the archive never exists whole anywhere. Stops the decoding when the reader has failed (a bad
// header: nothing after it can be placed) or a stop signal came.
class ReaderFeed : public DecodedSink {
 public:
  ReaderFeed(TarReader* reader, std::uint64_t archive_size)
      : reader_(reader), archive_size_(archive_size) {}
  bool TakesAnyOrder() const override { return false; }
  int Put(std::uint64_t offset, const unsigned char* data, std::size_t size) override {
    if (stop_signal() != 0) return EINTR;
    // The zero fill after the end block is decoded too; the reader only counts it.
    if (reader_->Feed(data, size) == TarReader::State::kFailed) return EBADMSG;
    if (archive_size_ != 0) note_unpack_progress(offset + size, archive_size_);
    return 0;
  }

 private:
  TarReader* reader_;
  std::uint64_t archive_size_;
};

}  // namespace

int TarExtractor::untar_payload(int fd, std::uint64_t offset, std::uint64_t size,
                                std::uint64_t archive_size, BundleStaging* staging) {
  Extraction extraction(this, staging->root(), TreeWriter::Root::kNew);
  TarReader reader(&extraction);
  ReaderFeed feed(&reader, archive_size);
  PayloadDecoding decoding;
  decode_payload(fd, offset, size, &feed, blocked_gunzip_workers(), &decoding);
  if (decoding.decoded && reader.state() == TarReader::State::kReading) reader.Finish();
  extraction.MakeLinks();
  // A payload that turns out damaged, an archive cut short, a stop: nothing goes in place. Gzip
  // data cut short end the archive only after its end block: the bytes after a member there are
  // no end of the archive.
  const bool cut_short = decoding.cut_short && !reader.end_block_read();
  bool whole = decoding.decoded && reader.state() == TarReader::State::kEnded && !cut_short &&
               extraction.all_done() && stop_signal() == 0;
  if (whole) {
    StagingFailure failure;
    if (staging->Check(&failure) != 0) {
      extraction.FailedAt(failure.path, failure.error);
      whole = false;
    }
  }
  extraction.FinishFolders();
  if (!whole) return 0;
  StagingFailure failure;
  if (staging->Commit(&failure) != 0) {
    extraction.FailedAt(failure.path, failure.error);
    return 0;
  }
  return 1;
}

int TarExtractor::untar_file() {
  ChunkInput input(tar_path);
  if (!input.IsOpen()) return 0;
  Extraction extraction(this);
  TarReader reader(&extraction);
  // Only what comes before the end block is read: the reading stops there.
  while (reader.state() == TarReader::State::kReading) {
    std::size_t size = 0;
    const unsigned char* chunk = input.Next(&size);
    if (chunk == nullptr) {
      reader.Finish();  // an archive that stops without its end block, or a read error
      break;
    }
    reader.Feed(chunk, size);
  }
  extraction.Finish();
  return reader.state() == TarReader::State::kEnded && extraction.all_done() ? 1 : 0;
}

int TarExtractor::untar_buffer(const std::vector<unsigned char>& archive) {
  // The last two blocks are the end marker and are never examined; every entry must end exactly
  // where they begin, and there must be one. A shorter buffer has no room for them.
  if (archive.size() <= 2 * tar::kBlockSize) return 0;
  const std::size_t end = archive.size() - 2 * tar::kBlockSize;
  Extraction extraction(this);
  TarReader reader(&extraction);
  reader.Feed(archive.data(), end);
  // A zero block before the end position ends the reading early: the archive is broken. So is
  // an entry that runs into the end marker, whose file is then never committed.
  const bool whole = reader.state() == TarReader::State::kReading && reader.AtMemberBoundary();
  extraction.Finish();
  return whole && extraction.all_done() ? 1 : 0;
}
