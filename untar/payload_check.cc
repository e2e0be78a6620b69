// payload_check.cc -- what a launch would make of a payload: the launch's readers, and a model of
// the folder tree it would build in place of the file system.
// SPDX-License-Identifier: MIT
//
// Implementation details: the checker is the sink of both readers. The payload reader hands it
// the decoded archive in order, which it feeds to the tar reader; the tar reader hands it each
// member, which the launch's planner (member_plan.h) decides and the checker judges against the
// tree of folders, files and links that the members before made; the links come last, as the
// launch makes them.
// The launch decodes the whole payload before it reads the archive, so a payload that fails to
// decode fails the launch whatever its archive holds: that failure is the one reported.
#include "untar/payload_check.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>

#include "untar/blocked_gunzip.h"
#include "untar/member_plan.h"
#include "untar/tar_format.h"
#include "untar/tar_reader.h"
#include "untar/tree_writer.h"

namespace {

constexpr unsigned kModeBits = 07777;

// An archive whose bytes after its end block exceed both this and the bytes before it is "much
// larger than its members": the launch writes all of it into "/tmp" before it reads the archive.
constexpr std::uint64_t kLargeTail = std::uint64_t{1} << 20;

std::string octal_mode(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & kModeBits);
  return text;
}

// The tree that the members make, as the launch would make it in a folder of its own: the
// destination exists, and nothing else does. Links are made at the end, as the launch makes them.
class Tree {
 public:
  enum class Kind { kFolder, kFile, kLink };
  struct Node {
    Kind kind = Kind::kFolder;
    bool made_on_the_way = false;  // made for a member inside it, not by its own entry
    std::string by;                // the member that made it
  };

  /// Why the launch cannot create anything at `path` because of what is on the way to it, or
  /// empty when it can. Makes the missing folders on the way, as the launch would.
  std::string MakeWay(const std::string& path) {
    for (std::string::size_type slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      const std::string folder = path.substr(0, slash);
      const auto it = nodes_.find(folder);
      if (it == nodes_.end()) {
        nodes_[folder] = Node{Kind::kFolder, true, ""};
      } else if (it->second.kind == Kind::kFile) {
        return "its folder " + folder + " is a file (member " + it->second.by + ")";
      } else if (it->second.kind == Kind::kLink) {
        return "its folder " + folder + " is a link (member " + it->second.by +
               "), which the launch never writes through";
      }
    }
    return std::string();
  }

  /// The node at `path`, or null. The destination ("") is a folder that exists.
  Node* Find(const std::string& path) {
    const auto it = nodes_.find(path);
    return it == nodes_.end() ? nullptr : &it->second;
  }

  void Put(const std::string& path, Node node) { nodes_[path] = std::move(node); }

 private:
  std::map<std::string, Node> nodes_{{"", Node{Kind::kFolder, false, "(the destination)"}}};
};

// A set-ID or sticky bit of `mode`, by name, for the warning that the launch does not give it.
std::string dropped_bits(unsigned mode) {
  std::string names;
  const auto add = [&names](const char* name) {
    names += names.empty() ? name : std::string(", ") + name;
  };
  if ((mode & 04000) != 0) add("set-user-ID");
  if ((mode & 02000) != 0) add("set-group-ID");
  if ((mode & 01000) != 0) add("sticky");
  return names;
}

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
    const MemberPlan plan = planner_.Plan(member);
    CheckedMember checked;
    checked.name = std::string(member.name);
    checked.type = member.type;
    checked.mode = member.mode & kModeBits;
    checked.applied_mode = plan.mode;
    checked.mtime = plan.mtime;
    checked.link = std::string(member.link);
    const std::string named = "member " + checked.name;
    // What an earlier member stands in the way of is judged below, as it was made.
    MemberPlan::Action action = plan.action;
    if (action == MemberPlan::Action::kRefuse && plan.conflict != MemberPlan::Conflict::kNone) {
      action = member.kind == ArchiveMember::Kind::kFolder ? MemberPlan::Action::kFolder
                                                           : MemberPlan::Action::kFile;
    }
    switch (action) {
      case MemberPlan::Action::kSkip:
        checked.action = CheckedMember::Action::kSkipped;
        checked.note = "skipped: " + plan.why;
        Report(checked);
        Warn(named + ": " + plan.why + "; the launch skips it");
        return;
      case MemberPlan::Action::kRefuse:
        checked.action = CheckedMember::Action::kRefused;
        checked.note = "refused: " + plan.why;
        Report(checked);
        Problem(named + ": " + plan.why + "; the launch refuses it");
        return;
      case MemberPlan::Action::kFolder:
        checked.action = CheckedMember::Action::kFolder;
        break;
      case MemberPlan::Action::kFile:
        checked.action = CheckedMember::Action::kFile;
        checked.size = member.size;
        break;
      case MemberPlan::Action::kSymlink:
        checked.action = CheckedMember::Action::kSymlink;
        break;
      case MemberPlan::Action::kHardLink:
        checked.action = CheckedMember::Action::kHardLink;
        break;
    }
    checked.path = plan.path;
    if (plan.leading_slash) {
      checked.note = "written as " + Shown(checked.path);
      Warn(named +
           ": the launch drops the leading \"/\" and writes it below the launcher "
           "file's folder, as " +
           Shown(checked.path));
    }
    if (plan.dropped_bits) {
      const std::string bits = dropped_bits(member.mode);
      checked.note = bits + (bits.find(',') == std::string::npos ? " bit" : " bits") + " dropped";
      Warn(named + ": the launch does not give it its " + bits +
           (bits.find(',') == std::string::npos ? " bit" : " bits"));
    }
    Report(checked);
    if (action == MemberPlan::Action::kSymlink || action == MemberPlan::Action::kHardLink) {
      link_names_[plan.path] = checked.name;
      return;  // judged at the end, when the launch makes it
    }

    if (const std::string blocked = tree_.MakeWay(checked.path); !blocked.empty()) {
      Problem(named + ": " + blocked);
      return;
    }
    Tree::Node* existing = tree_.Find(checked.path);
    if (action == MemberPlan::Action::kFolder) {
      if (existing == nullptr) {
        tree_.Put(checked.path, Tree::Node{Tree::Kind::kFolder, false, checked.name});
      } else if (existing->kind != Tree::Kind::kFolder) {
        Problem(named + ": a folder where member " + existing->by +
                " is a file; the launch cannot create it");
      } else if (existing->made_on_the_way) {
        // The launch leaves a folder that is there as it is.
        if (plan.mode != static_cast<unsigned>(kParentFolderMode)) {
          Warn(named + ": the launch made this folder earlier, for a member inside it, with mode " +
               octal_mode(kParentFolderMode) + ", and leaves it so: its mode " +
               octal_mode(plan.mode) + " is not applied");
        }
        existing->made_on_the_way = false;
        existing->by = checked.name;
      }
      return;
    }
    if (existing != nullptr && existing->kind == Tree::Kind::kFolder) {
      Problem(named + ": a file where " + Folder(*existing) + "; the launch cannot write it");
      return;
    }
    if (existing != nullptr) {
      Warn(named + " appears twice; the launch keeps the later one");
    }
    tree_.Put(checked.path, Tree::Node{Tree::Kind::kFile, false, checked.name});
    writing_ = true;
  }

  void Data(const unsigned char* data, std::size_t size) override {
    if (writing_ && observer_ != nullptr) observer_->OnData(data, size);
  }

  void Hole(std::uint64_t size) override {
    if (!writing_ || observer_ == nullptr) return;
    static const unsigned char kZeros[4096] = {};
    while (size > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof kZeros));
      observer_->OnData(kZeros, n);
      size -= n;
    }
  }

  void MemberEnd() override { writing_ = false; }

  // The links, judged and made as the launch makes them once every member is read: second names
  // first, then symbolic links.
  void JudgeLinks() {
    for (const MemberPlan& link : planner_.Links()) {
      const bool hard = link.action == MemberPlan::Action::kHardLink ||
                        link.conflict == MemberPlan::Conflict::kNoFile;
      {
        const std::string named = "member " + link_names_[link.path];
        if (link.action == MemberPlan::Action::kSkip) {
          // A later member of the name was warned about where it came.
          if (link.conflict != MemberPlan::Conflict::kLaterName) {
            Warn(named + ": " + link.why + "; the launch skips it");
          }
          continue;
        }
        if (const std::string blocked = tree_.MakeWay(link.path); !blocked.empty()) {
          Problem(named + ": " += blocked);
          continue;
        }
        Tree::Node* existing = tree_.Find(link.path);
        if (existing != nullptr && existing->kind == Tree::Kind::kFolder) {
          Problem(named + ": a link where " + Folder(*existing) + "; the launch cannot make it");
          continue;
        }
        if (existing != nullptr) Warn(named + " appears twice; the launch keeps the later one");
        tree_.Put(link.path, Tree::Node{hard ? Tree::Kind::kFile : Tree::Kind::kLink, false,
                                        link_names_[link.path]});
      }
    }
  }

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
    } else if (decoding.cut_short && !reader_.end_block_read() && problem_.empty()) {
      problem_ = "the tar archive is cut short after member " + std::to_string(reader_.members()) +
                 ", where the payload's gzip data end";
    }
    JudgeLinks();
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
             ": the launch decodes all of them before it ends");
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

  // Who made a folder of the tree, for a person.
  static std::string Folder(const Tree::Node& node) {
    return node.by.empty() ? "the members inside it made a folder"
                           : "member " + node.by + " made a folder";
  }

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
  UnpackPlanner planner_{0};  // a destination of its own: length left out of the judging
  TarReader reader_{this};
  Tree tree_;
  std::map<std::string, std::string> link_names_;  // a link's path -> its member's name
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
