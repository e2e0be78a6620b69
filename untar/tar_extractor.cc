// tar_extractor.cc -- reads the payload tar stream into a directory.
// SPDX-License-Identifier: MIT
//
// Implementation details: untar_file and untar_buffer read the archive through the tar format's
// one reader (TarReader, which the checker behind `mklauncher verify` reads it through too), each
// with its own end rules, and hand what it reads to one sink, Extraction. What is done with each
// member is decided by UnpackPlanner (member_plan.h), which the checker asks as well; the sink
// only carries its verdicts out, through TreeWriter (tree_writer.h): folders and files as they
// come, links at the end in the order the planner gives them, folder modes and times last. An entry
// that is refused or that could not be created or written completely does not stop the reader: the
// rest of the archive is still unpacked and the result is 0 at the end, as GNU tar does. What makes
// the position in the archive uncertain -- a bad checksum, a short read, a size that does not fit
// -- stops it at once.
#include "untar/tar_extractor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "bundle_layout/bundle_layout.h"
#include "fileio/file_io.h"
#include "install_record/content_hash.h"
#include "install_record/install_record.h"
#include "launch_state/launch_state.h"
#include "untar/blocked_gunzip.h"
#include "untar/bundle_staging.h"
#include "untar/installed_tree.h"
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

namespace {

// The install record of the new tree, written as its members are: into a file of its own in the
// staging folder that has no name until it goes into the tree (where the file system has no
// nameless files, in memory), so that a large tree's record takes no memory.
class NewRecord {
 public:
  explicit NewRecord(const std::string& folder) {
    file_ = UniqueFd(open_nameless_locked(folder));
    pending_ = format_record_signature();
  }

  void Add(const std::string& line) {
    // Written out before it would pass kFlushSize, so that the text held never grows past it.
    if (file_.valid() && pending_.size() + line.size() > kFlushSize) Flush();
    pending_ += line;
  }

  /// Puts the record into the new tree below the folder open as `root`, in the bundle folder's
  /// own folder of the launcher. Returns 0, or the errno; 0 with nothing done for a tree without
  /// a bundle folder (which the staging check refuses).
  int Place(int root) {
    const UniqueFd bundle(::openat(root, kBundleFolder, kDirFlags));
    if (!bundle.valid()) return errno == ENOENT ? 0 : errno;
    const std::string record = kRecordFile;
    const std::string folder = record.substr(0, record.rfind('/'));
    const std::string name = record.substr(record.rfind('/') + 1);
    // Made open to its owner whatever the umask (0222 would close it to the record), and given
    // its mode once the record is in it.
    if (::mkdirat(bundle.get(), folder.c_str(), S_IRWXU) != 0) return errno;
    const UniqueFd own(::openat(bundle.get(), folder.c_str(), kDirFlags));
    if (!own.valid() || ::fchmod(own.get(), S_IRWXU) != 0) return errno;
    if (const int error = PlaceIn(own.get(), name); error != 0) return error;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return ::fchmod(own.get(), kOwnFolderMode & ~mask) == 0 ? 0 : errno;
  }

 private:
  static constexpr std::size_t kFlushSize = std::size_t{64} * 1024;
  static constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  static constexpr mode_t kOwnFolderMode = 0755;  // less the umask
  static constexpr mode_t kRecordMode = 0644;

  // Puts the record as `name` into the folder `dir`, with kRecordMode exactly.
  int PlaceIn(int dir, const std::string& name) {
    if (file_.valid()) {
      Flush();
      if (error_ != 0) return error_;
      if (::fchmod(file_.get(), kRecordMode) != 0 ||
          link_nameless_at(file_.get(), dir, name) != 0) {
        return errno;
      }
      return file_.Close() == 0 ? 0 : errno;
    }
    UniqueFd out(
        ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (!out.valid() || write_all(out.get(), pending_.data(), pending_.size()) != 0 ||
        ::fchmod(out.get(), kRecordMode) != 0 || out.Close() != 0) {
      return errno;
    }
    return 0;
  }

  void Flush() {
    if (error_ == 0 && write_all(file_.get(), pending_.data(), pending_.size()) != 0) {
      error_ = errno;
    }
    pending_.clear();
  }

  UniqueFd file_;
  std::string pending_;
  int error_ = 0;
};

// The members of the earlier install's payload that held nothing but bytes of one file, by the
// hash of their compressed bytes (install_record.h): what an update need not decode, as long as
// the file is still as installed. Of a path that the record names twice, the last entry counts.
class KnownPieces {
 public:
  explicit KnownPieces(const InstallRecord* earlier) {
    if (earlier == nullptr || !earlier->has_key) return;
    std::map<std::string_view, const RecordedEntry*> files;
    for (const RecordedEntry& entry : earlier->entries) {
      if (entry.type == RecordedType::kFile && !entry.pieces.empty()) {
        files[entry.path] = &entry;
      } else {
        files.erase(entry.path);
      }
    }
    for (const auto& [path, file] : files) {
      for (const RecordedPiece& piece : file->pieces) {
        pieces_.push_back(Known{piece.hash, piece.offset, file});
      }
    }
    std::sort(pieces_.begin(), pieces_.end(),
              [](const Known& a, const Known& b) { return Less(a.hash, b.hash); });
    for (const auto& [path, file] : files) files_.emplace(path, file);
  }

  /// True when some member of `hash` is known. Safe from any thread.
  bool Has(const ContentHash& hash) const {
    const auto it = Find(hash);
    return it != pieces_.end() && it->hash == hash;
  }

  /// Calls `take(file, offset)` for each piece of `hash` until it returns true; returns whether
  /// one did.
  template <typename Take>
  bool Each(const ContentHash& hash, Take take) const {
    for (auto it = Find(hash); it != pieces_.end() && it->hash == hash; ++it) {
      if (take(it->file, it->offset)) return true;
    }
    return false;
  }

  /// The entry of the file at `path` whose pieces are known, or null.
  const RecordedEntry* File(const std::string& path) const {
    const auto it = files_.find(path);
    return it == files_.end() ? nullptr : it->second;
  }

 private:
  struct Known {
    ContentHash hash;
    std::uint64_t offset;
    const RecordedEntry* file;
  };
  static bool Less(const ContentHash& a, const ContentHash& b) {
    return a.high != b.high ? a.high < b.high : a.low < b.low;
  }
  std::vector<Known>::const_iterator Find(const ContentHash& hash) const {
    return std::lower_bound(
        pieces_.begin(), pieces_.end(), hash,
        [](const Known& known, const ContentHash& h) { return Less(known.hash, h); });
  }

  std::vector<Known> pieces_;  // by hash
  std::map<std::string, const RecordedEntry*, std::less<>> files_;
};

}  // namespace

// The tar stage's sink: carries out what the planner decides for each member below `dest_dir`.
class TarExtractor::Extraction : public ArchiveSink {
 public:
  explicit Extraction(TarExtractor* extractor)
      : Extraction(extractor, extractor->dest_dir, TreeWriter::Root::kExisting, nullptr, nullptr) {}
  /// Writes below `root` what belongs below `dest_dir` (the staging folder of unpack_bundle, a new
  /// root): names, their limits and the failure lines are those of the destination. A member
  /// whose bytes are those of the file of its name in `installed` (when set: the destination's
  /// tree) is not written but kept, the installed file itself going into the new tree; what goes
  /// in is noted in `record` (when set).
  /// The pieces that `known` (when set) names need not come through Data: they may be passed
  /// over (CanPass).
  Extraction(TarExtractor* extractor, const std::string& root, TreeWriter::Root kind,
             InstalledTree* installed, NewRecord* record, const KnownPieces* known = nullptr)
      : extractor_(extractor),
        planner_(extractor->dest_dir.size(), !extractor->dest_dir.empty()),
        writer_(root, kind),
        installed_(installed),
        record_(record),
        known_(known) {
    // An update's links are judged against the tree it leaves: the earlier install's links too.
    if (installed != nullptr) {
      planner_.SetInstalledLinks([installed](const std::string& path, std::string* target) {
        return installed->LinkAt(path, target);
      });
    }
  }

  void Member(const ArchiveMember& member) override {
    writing_ = false;
    pieces_.clear();
    passed_ = 0;
    known_file_ = nullptr;
    const MemberPlan plan = planner_.Plan(member);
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
        // it always was; one the system cannot take, or one that an earlier member stands in the
        // way of, is named, with the reason.
        if (plan.error != EACCES) Failed(plan.error);
        return;
      case MemberPlan::Action::kFolder:
        if (Failed(writer_.MakeFolder(plan.path, plan.mode, time)) == 0 && !plan.path.empty()) {
          Note(RecordedType::kFolder, plan);
        }
        return;
      case MemberPlan::Action::kFile:
        file_ = plan;
        file_size_ = member.size;
        began_after_match_ = false;
        hasher_.Reset();
        if (installed_ != nullptr) {
          UniqueFd fd = installed_->OpenFile(plan.path, member.size, &kept_dir_, &kept_name_);
          if (fd.valid()) {
            known_file_ = KnownAsInstalled(plan.path, member, fd.get());
            match_ = std::make_unique<InstalledMatch>(std::move(fd));
            writing_ = true;
            return;
          }
        }
        match_.reset();
        writing_ = Failed(writer_.BeginFile(plan.path, plan.mode, time)) == 0;
        return;
    }
  }

  // After a failed write nothing more is written; the earlier file stays as it was. (The hash
  // takes the bytes after Matching, which hashes the equal part anew where bytes were passed.)
  void Data(const unsigned char* data, std::size_t size) override {
    if (!writing_) return;
    const bool equal = Matching(match_ != nullptr && match_->Next(data, size));
    hasher_.Update(data, size);
    if (!equal && writing_) (void)writer_.Write(data, size);
  }

  void Hole(std::uint64_t size) override {
    if (!writing_) return;
    const bool equal = Matching(match_ != nullptr && match_->NextZeros(size));
    hasher_.UpdateZeros(size);
    if (!equal && writing_) (void)writer_.Hole(size);
  }

  // Bytes that CanPass allowed: the installed file's own, unseen.
  void Passed(std::uint64_t size) override {
    match_->Skip(size);
    passed_ += size;
  }

  /// True when the piece that an earlier install decoded into the file `file` of its record, from
  /// `position` on, may be passed over as the current file's bytes from `position`: the file is
  /// `file`'s path, as installed (size and time as the record says), and every byte of it so far
  /// was the installed file's.
  bool CanPass(const RecordedEntry* file, std::uint64_t position) const {
    return writing_ && known_file_ == file && match_ != nullptr && match_->same() &&
           match_->equal_before() == position;
  }

  /// The current file's bytes from `position` on are what the member of hash `hash` decodes to,
  /// and nothing else: the record notes it with the file.
  void NotePiece(const ContentHash& hash, std::uint64_t position) {
    pieces_.push_back(RecordedPiece{hash, position});
  }

  void MemberEnd() override {
    if (!writing_) return;
    writing_ = false;
    const MemberTime time{file_.mtime, file_.mtime_nsec};
    int error = 0;
    if (match_ != nullptr && match_->same()) {
      // The installed file goes into the new tree as it is; where the file system takes no
      // second name, it is written after all, from itself.
      error = writer_.KeepFile(file_.path, kept_dir_, kept_name_, file_.mode, time);
      if (error == EXDEV || error == EPERM || error == EMLINK || error == EOPNOTSUPP) {
        error = writer_.BeginFile(file_.path, file_.mode, time);
        if (error == 0) error = writer_.CopyIn(match_->fd(), match_->equal_before());
        if (error == 0) error = writer_.CommitFile();
      }
    } else {
      error = writer_.CommitFile();  // a full disk shows here at the latest
    }
    // A file kept whole, bytes passed over: its content is the installed one's, whose hash the
    // record has.
    const ContentHash hash =
        match_ != nullptr && match_->same() && passed_ > 0 ? known_file_->hash : hasher_.Digest();
    match_.reset();
    if (Failed(error) == 0) Note(RecordedType::kFile, file_, hash);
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
    for (const MemberPlan& link : planner_.Links()) {
      path_ = extractor_->dest_dir + link.path;
      const MemberTime time{link.mtime, link.mtime_nsec};
      switch (link.action) {
        case MemberPlan::Action::kHardLink:
          if (Failed(writer_.MakeHardLink(link.path, link.link)) == 0) {
            NoteLink(true, link.path, link.link, time);
          }
          break;
        case MemberPlan::Action::kSymlink:
          if (Failed(MakeOrKeepSymlink(link.path, link.link, time)) == 0) {
            NoteLink(false, link.path, link.link, time);
          }
          break;
        case MemberPlan::Action::kRefuse:
          Failed(link.error);
          break;
        default:  // skipped
          break;
      }
    }
  }
  void FinishFolders() { writer_.Finish(); }

  /// Gives the kept files their new modes and times: call only once the new tree is to go in.
  void FinishKept() { writer_.FinishKept(); }

  /// Notes `error` for `path`, as for a member that failed.
  void FailedAt(const std::string& path, int error) {
    path_ = path;
    Failed(error);
  }

  /// No entry refused, none left missing or short.
  bool all_done() const { return all_done_; }

  /// An entry could not be written for want of room (ENOSPC, EDQUOT): nothing after it can be
  /// either, and the unpacking has failed, so there is nothing left to decode.
  bool out_of_room() const { return out_of_room_; }

 private:
  // Notes `error` (when not 0) for the member at path_. Returns it.
  int Failed(int error) {
    if (error == 0) return 0;
    all_done_ = false;
    if (error == ENOSPC || error == EDQUOT) out_of_room_ = true;
    extractor_->note_failure(path_.c_str(), error);
    return error;
  }

  // True while the current file's bytes are all the installed file's, `equal` saying whether the
  // piece just compared was. At the first piece that is not, the file is begun after all, with
  // the equal part before it copied from the installed file, and the piece is to be written.
  bool Matching(bool equal) {
    if (match_ == nullptr) return false;
    if (equal) return true;
    if (!began_after_match_) {
      began_after_match_ = true;
      // The hash never saw the bytes passed over: it takes the equal part from the installed file.
      if (passed_ > 0) HashInstalledPart();
      const MemberTime time{file_.mtime, file_.mtime_nsec};
      int error = writer_.BeginFile(file_.path, file_.mode, time);
      if (error == 0) error = writer_.CopyIn(match_->fd(), match_->equal_before());
      if (Failed(error) != 0) writing_ = false;
    }
    return false;
  }

  // The hash of the equal part of the current file, read from the installed file.
  void HashInstalledPart() {
    hasher_.Reset();
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kStreamBufferSize]);
    for (std::uint64_t done = 0; done < match_->equal_before();) {
      const auto n = static_cast<std::size_t>(
          std::min<std::uint64_t>(match_->equal_before() - done, kStreamBufferSize));
      if (pread_exact(match_->fd(), buffer.get(), n, done) != 0) {
        Failed(errno != 0 ? errno : EIO);
        writing_ = false;
        return;
      }
      hasher_.Update(buffer.get(), n);
      done += n;
    }
  }

  // The earlier record's entry of the file `path` when its pieces are known and the installed
  // file open as `fd` is as that entry says (the member's size and the recorded time): only then
  // may what a known piece holds count as its bytes. Null otherwise.
  const RecordedEntry* KnownAsInstalled(const std::string& path, const ArchiveMember& member,
                                        int fd) const {
    const RecordedEntry* file = known_ == nullptr ? nullptr : known_->File(path);
    struct stat st {};
    if (file == nullptr || file->size != member.size || ::fstat(fd, &st) != 0 ||
        static_cast<std::uint64_t>(st.st_size) != file->size || st.st_mtim.tv_sec != file->mtime ||
        st.st_mtim.tv_nsec != static_cast<long>(file->mtime_nsec)) {
      return nullptr;
    }
    return file;
  }

  // Makes the symbolic link `path` -> `target`, or keeps the installed one of the same target.
  int MakeOrKeepSymlink(const std::string& path, const std::string& target, MemberTime time) {
    int dir = -1;
    std::string name;
    if (installed_ != nullptr && installed_->HasLink(path, target, &dir, &name) &&
        writer_.KeepFile(path, dir, name, 0777, time) == 0) {
      return 0;
    }
    return writer_.MakeSymlink(path, target, time);
  }

  // Notes the entry `plan` made as `type` in the record, with `hash` for a file.
  void Note(RecordedType type, const MemberPlan& plan, const ContentHash& hash = ContentHash()) {
    if (record_ == nullptr) return;
    RecordedEntry entry;
    entry.type = type;
    entry.path = plan.path;
    entry.mode = plan.mode & ~writer_.umask_bits() & 07777;
    entry.size = type == RecordedType::kFile ? file_size_ : 0;
    entry.mtime = plan.mtime;
    entry.mtime_nsec = plan.mtime_nsec;
    entry.hash = hash;
    record_->Add(format_record_entry(entry));
    // Each piece a line of its own after the entry's, so that what the record holds in memory
    // stays within its flush size, however many pieces a large file has.
    if (type == RecordedType::kFile) {
      for (const RecordedPiece& piece : pieces_) record_->Add(format_record_piece(piece));
      pieces_.clear();
    }
  }

  // A link made: a symbolic one as a link, a second name as the file it names. Where the file
  // system took no link, what is there is a copy, and is recorded as what it is.
  void NoteLink(bool hard, const std::string& path, const std::string& link, MemberTime time) {
    if (record_ == nullptr) return;
    RecordedEntry entry;
    entry.path = path;
    entry.mtime = time.seconds;
    entry.mtime_nsec = time.nanoseconds;
    struct stat st {};
    if (!hard && (!writer_.copies_links() ||
                  (::fstatat(writer_.root_fd(), path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                   S_ISLNK(st.st_mode)))) {
      entry.type = RecordedType::kLink;
      entry.mode = 0777;
      entry.target = link;
      record_->Add(format_record_entry(entry));
      return;
    }
    NoteAsOnDisk(path);
  }

  // The file, or the folder and all in it, at `path` in the new tree, as it is there (written,
  // kept or copied); a file's content is read once more.
  void NoteAsOnDisk(const std::string& path) {
    const UniqueFd fd(::openat(writer_.root_fd(), path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    RecordedEntry entry;
    entry.path = path;
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return;
    entry.mode = st.st_mode & 07777;
    entry.mtime = st.st_mtim.tv_sec;
    entry.mtime_nsec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    if (S_ISDIR(st.st_mode)) {
      entry.type = RecordedType::kFolder;
      record_->Add(format_record_entry(entry));
      const int copy = ::openat(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      DIR* listing = copy < 0 ? nullptr : ::fdopendir(copy);
      if (listing == nullptr) {
        if (copy >= 0) ::close(copy);
        return;
      }
      std::vector<std::string> names;
      while (const dirent* found = ::readdir(listing)) {
        if (std::strcmp(found->d_name, ".") != 0 && std::strcmp(found->d_name, "..") != 0) {
          names.emplace_back(found->d_name);
        }
      }
      ::closedir(listing);
      for (const std::string& name : names) {
        std::string inside = path;
        NoteAsOnDisk(inside.append("/").append(name));
      }
      return;
    }
    if (!S_ISREG(st.st_mode) || hash_file(fd.get(), &entry.hash) != 0) return;
    entry.type = RecordedType::kFile;
    entry.size = static_cast<std::uint64_t>(st.st_size);
    record_->Add(format_record_entry(entry));
  }

  TarExtractor* extractor_;
  UnpackPlanner planner_;
  TreeWriter writer_;
  std::string path_;  // the current member's target, for the failure line
  bool writing_ = false;
  bool all_done_ = true;
  bool out_of_room_ = false;
  InstalledTree* installed_ = nullptr;
  NewRecord* record_ = nullptr;
  const KnownPieces* known_ = nullptr;
  // The current file's pieces so far, the bytes of it passed over, and the earlier record's entry
  // of the installed file when its pieces are known and it is as installed.
  std::vector<RecordedPiece> pieces_;
  std::uint64_t passed_ = 0;
  const RecordedEntry* known_file_ = nullptr;
  // The file being read: its plan, its hash so far, and its installed twin while they match.
  MemberPlan file_;
  std::uint64_t file_size_ = 0;
  ContentHasher hasher_;
  std::unique_ptr<InstalledMatch> match_;
  int kept_dir_ = -1;
  std::string kept_name_;
  bool began_after_match_ = false;
};

namespace {

// Hands the decoded archive to the tar reader as the payload's decoding produces it, in order:
// the archive never exists whole anywhere. Stops the decoding when the reader has failed (a bad
// header: nothing after it can be placed) or a stop signal came.
//
// With a key (`key` set), it has the blocked decoder hash each member, and notes, through `note`,
// which members hold nothing but bytes of one file, for the record. A member that `known` names is
// offered to it undecoded: it takes it when the reader stands where the earlier install decoded
// the same member into the same file and `can_pass` says that file is still as installed, and the
// reader passes the bytes over; anywhere else it asks for them, and they are decoded after all.
class ReaderFeed : public DecodedSink {
 public:
  using CanPass = std::function<bool(const RecordedEntry*, std::uint64_t)>;
  using NotePiece = std::function<void(const ContentHash&, std::uint64_t)>;

  // `full` tells when the destination has no room left for what follows.
  ReaderFeed(TarReader* reader, std::uint64_t archive_size, std::function<bool()> full,
             const HashKey* key = nullptr, const KnownPieces* known = nullptr,
             CanPass can_pass = nullptr, NotePiece note = nullptr)
      : reader_(reader),
        archive_size_(archive_size),
        full_(std::move(full)),
        key_(key),
        known_(known),
        can_pass_(std::move(can_pass)),
        note_(std::move(note)) {}
  bool TakesAnyOrder() const override { return false; }
  int Put(std::uint64_t offset, const unsigned char* data, std::size_t size) override {
    if (const int error = Going(); error != 0) return error;
    if (hashed_ && offset == hashed_offset_) {
      hashed_ = false;
      std::uint64_t position = 0;
      std::uint64_t left = 0;
      if (note_ && reader_->InFileData(&position, &left) && hashed_size_ <= left) {
        note_(hashed_hash_, position);
      }
    }
    // The zero fill after the end block is decoded too; the reader only counts it.
    if (reader_->Feed(data, size) == TarReader::State::kFailed) return EBADMSG;
    if (archive_size_ != 0) note_unpack_progress(offset + size, archive_size_);
    return 0;
  }

  const HashKey* member_key() const override { return key_; }
  bool MayKnow(const ContentHash& hash) const override {
    return known_ != nullptr && known_->Has(hash);
  }
  int PutKnown(std::uint64_t offset, std::size_t size, const ContentHash& hash,
               bool* taken) override {
    *taken = false;
    if (const int error = Going(); error != 0) return error;
    std::uint64_t position = 0;
    std::uint64_t left = 0;
    if (!reader_->InFileData(&position, &left) || size > left) return 0;
    const bool known = known_->Each(hash, [&](const RecordedEntry* file, std::uint64_t at) {
      return at == position && can_pass_(file, position);
    });
    if (!known) return 0;
    note_(hash, position);
    *taken = reader_->Pass(size);
    if (archive_size_ != 0) note_unpack_progress(offset + size, archive_size_);
    return 0;
  }
  void MemberHash(std::uint64_t offset, std::size_t size, const ContentHash& hash) override {
    hashed_ = true;
    hashed_offset_ = offset;
    hashed_size_ = size;
    hashed_hash_ = hash;
  }

 private:
  // 0 while the decoding is to go on; the errno that stops it otherwise.
  int Going() const {
    if (stop_signal() != 0) return EINTR;
    // Bounded work whatever the payload says: a payload that states no size (plain gzip) is not
    // decoded to its end once the destination is full, however much of it is left.
    if (full_()) return ENOSPC;
    return 0;
  }

  TarReader* reader_;
  std::uint64_t archive_size_;
  std::function<bool()> full_;
  const HashKey* key_;
  const KnownPieces* known_;
  CanPass can_pass_;
  NotePiece note_;
  // The hash of the part that Put hands over next, when the decoder gave one.
  bool hashed_ = false;
  std::uint64_t hashed_offset_ = 0;
  std::size_t hashed_size_ = 0;
  ContentHash hashed_hash_;
};

}  // namespace

int TarExtractor::untar_payload(int fd, std::uint64_t offset, std::uint64_t size,
                                std::uint64_t archive_size, BundleStaging* staging) {
  // What the destination holds: the files whose bytes a member repeats are kept as they are, and
  // the earlier record's files outside the bundle, and the folders made for them, stay the
  // launch's own in the new one.
  const UniqueFd dest(
      ::open(dest_dir.empty() ? "." : dest_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  InstalledTree installed(dest.get());
  InstallRecord earlier;
  std::string unreadable;
  const bool has_earlier =
      dest.valid() && read_install_record(dest_dir + kBundleFolder, &earlier, &unreadable) == 1;
  NewRecord record(staging->root());
  // The bundle's key, kept from its first install on; a new one where the record has none. (Where
  // the kernel gives no random bytes, the members go unhashed, and the next update decodes all.)
  HashKey key;
  bool keyed = has_earlier && earlier.has_key;
  if (keyed) {
    key = earlier.key;
  } else {
    keyed = make_hash_key(&key) == 0;
  }
  if (keyed) record.Add(format_record_key(key));
  const KnownPieces known(has_earlier ? &earlier : nullptr);
  Extraction extraction(this, staging->root(), TreeWriter::Root::kNew,
                        dest.valid() ? &installed : nullptr, &record, &known);
  TarReader reader(&extraction);
  ReaderFeed feed(
      &reader, archive_size, [&extraction] { return extraction.out_of_room(); },
      keyed ? &key : nullptr, &known,
      [&extraction](const RecordedEntry* file, std::uint64_t position) {
        return extraction.CanPass(file, position);
      },
      [&extraction](const ContentHash& hash, std::uint64_t position) {
        extraction.NotePiece(hash, position);
      });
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
    if (has_earlier) {
      for (const RecordedOutside& outside : earlier.outside) {
        record.Add(format_record_outside(outside));
      }
      for (const std::string& folder : earlier.made_folders) record.Add(format_record_made(folder));
    }
    // The record goes in with the tree it describes.
    const UniqueFd root(::open(staging->root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int placed = root.valid() ? record.Place(root.get()) : errno;
    if (placed != 0) {
      extraction.FailedAt(dest_dir + kBundleFolder + "/" + kRecordFile, placed);
      whole = false;
    }
  }
  if (whole) {
    StagingFailure failure;
    if (staging->Check(require_bundle_, &failure) != 0) {
      // A refusal is said in a line of its own (unpack_bundle); any other failure as an entry's.
      if (failure.refusal != Refusal::kNone && failure.refusal != Refusal::kInTheWay) {
        refused_ = failure;
      } else {
        extraction.FailedAt(failure.path, failure.error);
      }
      whole = false;
    }
  }
  // A copy of the payload that failed beside the unpacking fails the launch before anything goes
  // in (its line is printed when it is waited for).
  if (whole && finish_payload_copy() != 0) whole = false;
  extraction.FinishFolders();
  if (!whole) return 0;
  // The version that the update replaces, kept as it is, before the files kept from it take the
  // new version's modes and times.
  staging->KeepPrevious();
  extraction.FinishKept();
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
