// payload_check.cc -- what a launch would make of a payload: the launch's readers, and a model of
// the folder tree it would build in place of the file system.
// SPDX-License-Identifier: MIT
//
// Implementation details: the checker is the sink of both readers. The payload reader hands it
// the decoded archive in order, which it feeds to the tar reader; the tar reader hands it each
// member, which it judges against the tree of folders and files that the members before made.
// The launch decodes the whole payload before it reads the archive, so a payload that fails to
// decode fails the launch whatever its archive holds: that failure is the one reported.
#include "untar/payload_check.h"

#include <cstdio>
#include <map>
#include <utility>

#include "untar/blocked_gunzip.h"
#include "untar/tar_format.h"
#include "untar/tar_reader.h"

namespace {

constexpr unsigned kModeBits = 07777;
constexpr unsigned kOwnerWrite = 0200;
constexpr unsigned kOwnerSearch = 0100;
constexpr unsigned kParentFolderMode = 0755;  // what make_dirs gives folders on the way

// An archive whose bytes after its end block exceed both this and the bytes before it is "much
// larger than its members": the launch writes all of it into "/tmp" before it reads the archive.
constexpr std::uint64_t kLargeTail = std::uint64_t{1} << 20;

// True when `name` stays below the destination folder: no ".." component.
bool stays_inside(std::string_view name) {
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string octal_mode(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & kModeBits);
  return text;
}

// What a member of a type the launch skips is, for a person.
std::string type_name(char type) {
  switch (type) {
    case tar::kTypeHardLink:
      return "a hard link";
    case tar::kTypeSymlink:
      return "a symbolic link";
    case '3':
      return "a character device";
    case '4':
      return "a block device";
    case '6':
      return "a FIFO";
    case '7':
      return "a contiguous file";
    case tar::kTypeGnuLongName:
      return "a GNU long-name record";
    case 'K':
      return "a GNU long-link-name record";
    case tar::kTypePaxHeader:
      return "a pax header";
    case tar::kTypePaxGlobal:
      return "a pax global header";
    default:
      break;
  }
  const auto byte = static_cast<unsigned char>(type);
  char text[32];
  if (byte >= 0x21 && byte < 0x7f) {
    std::snprintf(text, sizeof text, "of type '%c'", type);
  } else {
    std::snprintf(text, sizeof text, "of type byte %u", byte);
  }
  return text;
}

// The path the launch gives `name` below its destination folder: names joined by one "/", with
// empty and "." names dropped ("./a//b/" gives "a/b", "/abs.txt" gives "abs.txt").
std::string tree_path(std::string_view name) {
  std::string path;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!path.empty()) path += '/';
      path.append(part.data(), part.size());
    }
    start = end + 1;
  }
  return path;
}

// A file's target is a folder's name when its name ends in "/", or in a "." name, or names
// nothing: the launch cannot write a file there.
bool names_a_folder(std::string_view name) {
  if (name.empty() || name.back() == '/') return true;
  const std::size_t slash = name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  return last == ".";
}

// The tree of folders and files that the members make, as the launch would make it in a folder
// of its own: the destination exists, and nothing else does.
class FolderTree {
 public:
  /// Why the launch cannot create anything at `path`, because of the folders on the way to it, or
  /// empty when it can. Makes the missing folders on the way, as make_dirs would.
  std::string MakeWay(const std::string& path) {
    std::string::size_type slash = path.find('/');
    std::string folder;
    while (slash != std::string::npos) {
      folder = path.substr(0, slash);
      const auto it = nodes_.find(folder);
      if (it == nodes_.end()) {
        nodes_[folder] = Node{true, true, kParentFolderMode, ""};
      } else if (!it->second.folder) {
        return "its folder " + folder + " is a file (member " + it->second.by + ")";
      } else if ((it->second.mode & kOwnerSearch) == 0) {
        return "its folder " + folder + " has mode " + octal_mode(it->second.mode) +
               ", which keeps the launch from reaching into it";
      }
      slash = path.find('/', slash + 1);
    }
    if (!folder.empty()) {
      const Node& parent = nodes_[folder];
      if ((parent.mode & kOwnerWrite) == 0) {
        return "its folder " + folder + " has mode " + octal_mode(parent.mode) + " (member " +
               parent.by + "), which keeps the launch from adding to it";
      }
    }
    return std::string();
  }

  struct Node {
    bool folder = false;
    bool made_on_the_way = false;  // made by make_dirs for a member inside it, not by its entry
    unsigned mode = 0;
    std::string by;  // the member that made it
  };

  /// The node at `path`, or null. The destination ("") is a folder that exists.
  Node* Find(const std::string& path) {
    const auto it = nodes_.find(path);
    return it == nodes_.end() ? nullptr : &it->second;
  }

  void Put(const std::string& path, Node node) { nodes_[path] = std::move(node); }

 private:
  std::map<std::string, Node> nodes_{{"", Node{true, false, 0700, "(the destination)"}}};
};

class Checker : public DecodedSink, public ArchiveSink {
 public:
  explicit Checker(PayloadObserver* observer) : observer_(observer) {}

  // ---- DecodedSink: the decoded archive, in order, for the tar reader.
  bool TakesAnyOrder() const override { return false; }
  int Put(std::uint64_t /*offset*/, const unsigned char* data, std::size_t size) override {
    reader_.Feed(data, size);
    return 0;
  }

  // ---- ArchiveSink: each member, judged as the launch would create it.
  void Member(const ArchiveMember& member) override {
    writing_ = false;
    CheckedMember checked;
    checked.name = std::string(member.name);
    checked.type = member.type;
    checked.mode = static_cast<unsigned>(member.mode) & kModeBits;
    const std::string named = "member " + checked.name;
    if (member.kind != ArchiveMember::Kind::kFile && member.kind != ArchiveMember::Kind::kFolder) {
      checked.action = CheckedMember::Action::kSkipped;
      checked.note = "skipped: " + type_name(member.type);
      Report(checked);
      Warn(named + ": " + type_name(member.type) + ", which the launch skips");
      return;
    }
    if (!stays_inside(member.name)) {
      checked.action = CheckedMember::Action::kRefused;
      checked.note = "refused: its name leads out of the launcher file's folder";
      Report(checked);
      Problem(named +
              ": a \"..\" in its name would put it outside the launcher file's folder; "
              "the launch refuses it");
      return;
    }
    const bool folder = member.kind == ArchiveMember::Kind::kFolder;
    checked.action = folder ? CheckedMember::Action::kFolder : CheckedMember::Action::kFile;
    checked.size = folder ? 0 : member.size;
    checked.path = tree_path(member.name);
    if (!member.name.empty() && member.name.front() == '/') {
      checked.note = "written as " + Shown(checked.path);
      Warn(named +
           ": the launch drops the leading \"/\" and writes it below the launcher "
           "file's folder, as " +
           Shown(checked.path));
    }
    Report(checked);

    if (!folder && names_a_folder(member.name)) {
      Problem(named + ": a file whose name ends in \"/\" or \".\"; the launch cannot write it");
      return;
    }
    if (const std::string blocked = tree_.MakeWay(checked.path); !blocked.empty()) {
      Problem(named + ": " + blocked);
      return;
    }
    FolderTree::Node* existing = tree_.Find(checked.path);
    if (folder) {
      if (existing == nullptr) {
        tree_.Put(checked.path, FolderTree::Node{true, false, checked.mode, checked.name});
      } else if (!existing->folder) {
        Problem(named + ": a folder where member " + existing->by +
                " is a file; the launch cannot create it");
      } else if (existing->made_on_the_way) {
        // make_dirs leaves a folder that is there as it is.
        if (existing->mode != checked.mode) {
          Warn(named + ": the launch made this folder earlier, for a member inside it, with mode " +
               octal_mode(existing->mode) + ", and leaves it so: its mode " +
               octal_mode(checked.mode) + " is not applied");
        }
        existing->made_on_the_way = false;
        existing->by = checked.name;
      }
      return;
    }
    if (existing != nullptr && existing->folder) {
      Problem(named + ": a file where " +
              (existing->by.empty() ? std::string("a folder") : "member " + existing->by) +
              " made a folder; the launch cannot write it");
      return;
    }
    if (existing != nullptr) {
      Warn(named + " appears twice; the launch keeps the later one");
    }
    tree_.Put(checked.path, FolderTree::Node{false, false, checked.mode, checked.name});
    writing_ = true;
  }

  void Data(const unsigned char* data, std::size_t size) override {
    if (writing_ && observer_ != nullptr) observer_->OnData(data, size);
  }

  void Hole(std::uint64_t /*size*/) override {}

  void MemberEnd() override { writing_ = false; }

  /// Fills `check` once the payload has been decoded as `decoding` says.
  void Conclude(const PayloadDecoding& decoding, PayloadCheck* check) {
    check->form = decoding.form;
    check->gzip_members = decoding.form == PayloadForm::kPlain ? 0 : decoding.members;
    check->piece = decoding.piece;
    check->archive_size = decoding.size;
    if (!decoding.decoded) {
      // The launch's gzip stage fails before its tar stage begins.
      check->error = decoding.error.empty() ? "cannot decode the payload" : decoding.error;
      check->members = reader_.members();
      check->warnings = warnings_;
      return;
    }
    if (reader_.Finish() == TarReader::State::kFailed && problem_.empty()) {
      problem_ = reader_.error();
      if (decoding.cut_short) problem_ += ", where the payload's gzip data end";
    }
    if (reader_.state() == TarReader::State::kEnded) {
      const std::uint64_t end = reader_.end();
      if (reader_.nonzero_after_end() > 0) {
        Warn("the tar archive holds " + std::to_string(reader_.nonzero_after_end()) +
             " bytes of data after its end block, which the launch never reads");
      }
      const std::uint64_t tail = reader_.bytes_after_end();
      if (tail > kLargeTail && tail > end) {
        Warn("the payload decodes to " + std::to_string(decoding.size) +
             " bytes, of which the archive's members and end block take " + std::to_string(end) +
             ": the launch writes all of them to /tmp before it reads the archive");
      }
      if (decoding.cut_short) {
        Warn(
            "the payload's gzip data are cut short after the archive's end: the launch "
            "unpacks the archive without the last gzip member's CRC check");
      }
    }
    if (decoding.ignored > 0) {
      Warn(std::to_string(decoding.ignored) +
           " bytes after the payload's last gzip member are not gzip; the launch ignores them");
    }
    check->members = reader_.members();
    check->warnings = warnings_;
    check->error = problem_;
    check->unpacks = problem_.empty();
  }

 private:
  static std::string Shown(const std::string& path) { return path.empty() ? "." : path; }

  void Report(const CheckedMember& member) {
    if (observer_ != nullptr) observer_->OnMember(member);
  }

  void Warn(const std::string& text) {
    ++warnings_;
    if (observer_ != nullptr) observer_->OnWarning(text);
  }

  // The first thing that makes the launch fail is the one reported.
  void Problem(const std::string& text) {
    if (problem_.empty()) problem_ = text;
  }

  PayloadObserver* const observer_;
  TarReader reader_{this};
  FolderTree tree_;
  bool writing_ = false;  // the current member is a file that the launch writes
  std::string problem_;
  std::uint64_t warnings_ = 0;
};

}  // namespace

PayloadCheck check_payload(int fd, std::uint64_t offset, std::uint64_t size,
                           PayloadObserver* observer) {
  Checker checker(observer);
  PayloadDecoding decoding;
  decode_payload(fd, offset, size, &checker, blocked_gunzip_workers(), &decoding);
  PayloadCheck check;
  checker.Conclude(decoding, &check);
  return check;
}
