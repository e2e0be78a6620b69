// unpack_bundle.cc -- the gzip stage, and the launch step that unpacks the payload.
// SPDX-License-Identifier: MIT
#include "untar/tar_extractor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "bundle_layout/bundle_layout.h"
#include "fileio/file_io.h"
#include "launch_state/launch_state.h"
#include "untar/blocked_gunzip.h"
#include "untar/bundle_staging.h"
#include "untar/payload_reader.h"
#include "untar/tree_room.h"

namespace {

constexpr mode_t kNewFileMode = 0666;  // less the umask, as for any new file

// The gzip path cut before its last ".", wherever that stands: /tmp/x_7.tar.gz gives
// /tmp/x_7.tar, /tmp/a.b/archive gives /tmp/a; a path without "." is its own output name.
std::string tar_name_for(const std::string& gz_path) {
  return gz_path.substr(0, gz_path.rfind('.'));
}

// The destination `dest_dir` ("" or ending in "/") as a folder is named in a message: "/a/b" for
// "/a/b/", "/" for "/", "." for "".
std::string folder_named(const std::string& dest_dir) {
  if (dest_dir.empty()) return ".";
  return dest_dir.size() == 1 ? dest_dir : dest_dir.substr(0, dest_dir.size() - 1);
}

// The archive in memory, for gunzip_to_memory.
class VectorSink : public DecodedSink {
 public:
  explicit VectorSink(std::vector<unsigned char>* data) : data_(data) {}
  bool TakesAnyOrder() const override { return false; }
  int Put(std::uint64_t /*offset*/, const unsigned char* data, std::size_t size) override {
    data_->insert(data_->end(), data, data + size);
    return 0;
  }

 private:
  std::vector<unsigned char>* data_;
};

// The line for a payload that the staging check refused, for the destination `dest_dir`.
std::string refusal_line(const StagingFailure& refused, const std::string& dest_dir) {
  const std::string where = printable_path(refused.path);
  switch (refused.refusal) {
    case Refusal::kMissing: {
      // As verify names it: relative to the bundle folder.
      const std::string prefix = dest_dir + kBundleFolder + "/";
      const std::string name = refused.path.compare(0, prefix.size(), prefix) == 0
                                   ? refused.path.substr(prefix.size())
                                   : refused.path;
      return "[ERROR] the bundle has no " + printable_path(name) + ", which the launcher needs";
    }
    case Refusal::kNotOwn:
      return "[ERROR] cannot write " + where +
             ": the payload puts it outside the bundle folder, where the launcher replaces "
             "nothing it did not install";
    case Refusal::kUsersFiles: {
      std::string line = "[ERROR] cannot replace the folder " + where +
                         ": it holds files the launcher did not install: ";
      for (std::size_t i = 0; i < refused.files.size(); ++i) {
        if (i > 0) line += ", ";
        line += printable_path(refused.files[i]);
      }
      if (refused.more_files > 0) line += " and " + std::to_string(refused.more_files) + " more";
      return line;
    }
    case Refusal::kNone:
    case Refusal::kInTheWay:
      break;
  }
  return "[ERROR] cannot write " + where + ": " + std::strerror(refused.error);
}

LaunchRefusal launch_refusal_of(Refusal refusal) {
  switch (refusal) {
    case Refusal::kMissing:
      return LaunchRefusal::kMissingFile;
    case Refusal::kNotOwn:
      return LaunchRefusal::kNotOwn;
    case Refusal::kUsersFiles:
      return LaunchRefusal::kUsersFiles;
    case Refusal::kNone:
    case Refusal::kInTheWay:
      break;
  }
  return LaunchRefusal::kNone;
}

}  // namespace

int TarExtractor::gunzip_to_tar(const std::string& gz_path) {
  const UniqueFd fd(::open(gz_path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || info.st_size < 0) return 0;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  tar_path = tar_name_for(gz_path);

  // A blocked payload (our packer's) states the size of its archive in its members: the room for
  // it is checked before anything is decoded, so that a full file system fails the stage before
  // the ".tar" takes any of it (on a "/tmp" in memory, that is memory). A payload whose members
  // do not follow one another is refused by the decoding as well, before anything is written.
  if (payload_form(fd.get(), 0, size) == PayloadForm::kBlocked) {
    std::uint64_t archive_size = 0;
    std::string broken;
    if (blocked_payload_size(fd.get(), 0, size, &archive_size, &broken) != 0) return 0;
    if (check_room(folder_of(tar_path), archive_size, &room_shortage_) != 0) return 0;
  }

  // O_EXCL: created as a new file only; an existing file, folder or link of the name (a dangling
  // one too) makes the creation fail and stays untouched.
  UniqueFd output(::open(tar_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode));
  if (!output.valid()) {
    note_failure(tar_path.c_str(), errno);
    return 0;
  }
  FileSink sink(output.get());
  PayloadDecoding decoding;
  decode_payload(fd.get(), 0, size, &sink, blocked_gunzip_workers(), &decoding);
  // A full disk, a quota, a file too large: the ".tar" is named with the reason, as the tar
  // stage names the files it could not write.
  if (decoding.sink_error != 0) note_failure(tar_path.c_str(), decoding.sink_error);
  // close() is where a delayed write error (quota, network file system) shows up last.
  if (output.Close() != 0) {
    if (decoding.decoded) note_failure(tar_path.c_str(), errno);
    return 0;
  }
  return decoding.decoded ? 1 : 0;
}

int TarExtractor::gunzip_to_memory(const std::string& gz_path, std::vector<unsigned char>& data) {
  data.clear();
  const UniqueFd fd(::open(gz_path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || info.st_size < 0) return 0;
  VectorSink sink(&data);
  PayloadDecoding decoding;
  decode_payload(fd.get(), 0, static_cast<std::uint64_t>(info.st_size), &sink,
                 blocked_gunzip_workers(), &decoding);
  return decoding.decoded ? 1 : 0;
}

int unpack_bundle(const std::string& tgz_path, const std::string& dest_dir) {
  return unpack_payload(tgz_path, dest_dir, true);
}

int unpack_archive(const std::string& tgz_path, const std::string& dest_dir) {
  return unpack_payload(tgz_path, dest_dir, false);
}

int unpack_payload(const std::string& tgz_path, const std::string& dest_dir, bool bundle) {
  // An empty `tgz_path`: the launch has no temporary archive, and reads its payload in place.
  // The copy of the payload that runs beside the unpacking ends first, and goes with the archive.
  const auto remove_archive = [&tgz_path]() {
    static_cast<void>(finish_payload_copy());
    if (!tgz_path.empty()) unlink(tgz_path.c_str());
  };
  const RaisedFileLimit deep_trees;  // the folders of the trees held open, a level each
  auto extractor = std::make_unique<TarExtractor>();
  extractor->require_bundle_ = bundle;
  extractor->set_destination(dest_dir);
  // A destination that is not a folder (a launcher named "x\y" where there is no "x") would
  // leave `dest_dir` empty and put the bundle into whatever the working folder happens to be.
  if (extractor->dest_dir != dest_dir) {
    remove_archive();
    return -1;
  }

  // The payload: the temporary archive, or the end of the launcher file itself, where the copy-out
  // found no room for it and left the archive empty, or had no archive, or where it copies the
  // payload while the unpacking reads it in place.
  UniqueFd copy;
  struct stat info {};
  if (!tgz_path.empty()) {
    copy = UniqueFd(::open(tgz_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!copy.valid() || ::fstat(copy.get(), &info) != 0 || info.st_size < 0) {
      remove_archive();
      return -1;
    }
  } else if (payload_in_place().fd < 0) {
    return -1;
  }
  int fd = copy.get();
  std::uint64_t offset = 0;
  auto size = static_cast<std::uint64_t>(info.st_size);
  if (const PayloadInPlace& place = payload_in_place(); place.fd >= 0) {
    fd = place.fd;
    offset = place.offset;
    size = place.size;
  }

  // A blocked payload (our packer's) states the size of its archive in its members: the
  // destination's room for the new tree is checked before anything is written there. (An update
  // needs that room too: the new tree is built whole beside the earlier one.)
  int result = 1;
  // The archive's size is also what the progress counts towards: known for a blocked payload and
  // for a plain one (the payload is the archive). A gzip payload states it only at its end: there
  // the payload's reader counts the compressed bytes it has read instead.
  const PayloadForm form = payload_form(fd, offset, size);
  std::uint64_t archive_size = form == PayloadForm::kPlain ? size : 0;
  if (form == PayloadForm::kBlocked) {
    std::string broken;
    if (blocked_payload_size(fd, offset, size, &archive_size, &broken) != 0) result = 0;
  }
  // What the tree takes there: as the packer counted it at the start of the archive (its data in
  // the destination's blocks, folders, names), or else the archive's bytes, where known.
  if (result == 1) {
    const std::string folder = folder_named(dest_dir);
    TreeRoom room;
    int room_check = 0;
    if (parse_tree_room(payload_start(fd, offset, size, kTreeRoomBytes), &room)) {
      room_check = check_tree_room(folder, room, &extractor->room_shortage_);
    } else if (form == PayloadForm::kBlocked) {
      room_check = check_room(folder, archive_size, &extractor->room_shortage_);
    }
    if (room_check != 0) result = 0;
  }
  if (result == 1) {
    BundleStaging staging(dest_dir);
    StagingFailure failure;
    if (staging.Create(&failure) != 0) {
      extractor->note_failure(failure.path.c_str(), failure.error);
      result = 0;
    } else {
      result = extractor->untar_payload(fd, offset, size, archive_size, &staging);
    }
    // A file of the earlier version that the user changed and the new one lacks stays; the user
    // is told, beside the launch's own output (a successful launch prints nothing there).
    if (result == 1) {
      for (const std::string& kept : staging.kept_changed()) {
        std::fprintf(
            stderr,
            "kept %s: changed since it was installed, and the new version has no such file\n",
            printable_path(kept).c_str());
      }
    }
    // The new tree when it was not put in place, the earlier one when it was.
    staging.Discard();
  }

  // Room checked and found short: nothing was written. The user learns how much room the bundle
  // needs and how much there is.
  const RoomShortage& shortage = extractor->room_shortage_;
  if (!shortage.folder.empty() && shortage.names_needed > 0) {
    // The file system has the bytes but not the names (inodes) for every file and folder.
    note_launch_failure(shortage.folder, ENOSPC);
    const std::string line = "[ERROR] not enough room in " + printable_path(shortage.folder) +
                             ": " + std::to_string(shortage.names_needed) +
                             " files and folders needed, " + std::to_string(shortage.names_free) +
                             " free";
    std::puts(line.c_str());
  } else if (!shortage.folder.empty()) {
    note_launch_room_failure(shortage);
    const std::string line =
        "[ERROR] not enough room in " + printable_path(shortage.folder) + ": " +
        std::to_string(whole_megabytes(shortage.needed, true)) + " MB needed, " +
        std::to_string(whole_megabytes(shortage.available, false)) + " MB free";
    std::puts(line.c_str());
  }
  // Refused before anything was written: the line says why, in the words `mklauncher verify`
  // uses for the same payload.
  const StagingFailure& refused = extractor->refused_;
  if (refused.refusal != Refusal::kNone && stop_signal() == 0) {
    std::puts(refusal_line(refused, dest_dir).c_str());
    note_launch_refusal(launch_refusal_of(refused.refusal), refused.path, refused.files,
                        refused.more_files);
  }
  // The reader goes on past an entry it could not write; the user learns which one stopped the
  // launch (a full disk gives "No space left on device") and why.
  // A stop signal is no failure of a file: the launch ends by it, as the user asked.
  const TarExtractor::EntryFailure& failure = extractor->first_failure_;
  if (!failure.path.empty() && stop_signal() == 0) {
    note_launch_failure(failure.path, failure.error);  // for the notice on the desktop
    // A drive that holds files of less than 4 GiB (FAT) refuses a larger one with EFBIG, which
    // strerror words as the file's fault.
    const std::string line =
        "[ERROR] cannot write " + printable_path(failure.path) + ": " +
        std::strerror(failure.error) +
        (failure.error == EFBIG ? ": this drive cannot hold files that big" : "");
    std::puts(line.c_str());
  }
  remove_archive();
  return result == 1 ? 0 : -1;
}
