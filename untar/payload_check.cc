// payload_check.cc -- what a launch would make of a payload: the launch's readers and the launch's
// planner, run without writing.
// SPDX-License-Identifier: MIT
//
// Implementation details: the checker is the sink of both readers. The payload reader hands it
// the decoded archive in order, which it feeds to the tar reader; the tar reader hands it each
// member, whose verdict the launch's planner (member_plan.h) gives, as it gives it to the launch;
// the checker only words the verdicts. The links come last, as the launch makes them. What stands
// in the way on disk is the staging check's to judge (bundle_staging.h): in a folder of the
// launch's own, which is what the checker answers for, nothing does.
// The launch reads the archive as the payload decodes, but puts nothing in place unless the whole
// payload decodes: a payload that fails to decode fails the launch whatever its archive holds,
// and that failure is the one reported.
#include "untar/payload_check.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "untar/blocked_gunzip.h"
#include "untar/member_plan.h"
#include "untar/tar_format.h"
#include "untar/tar_reader.h"
#include "untar/tree_writer.h"

namespace {

constexpr unsigned kModeBits = 07777;

// An archive whose bytes after its end block exceed both this and the bytes before it is "much
// larger than its members": the launch decodes all of it, though it reads nothing after the end.
constexpr std::uint64_t kLargeTail = std::uint64_t{1} << 20;

std::string octal_mode(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & kModeBits);
  return text;
}

// The set-ID, sticky and others' write bits of `mode`, by name, for the warning that the launch
// does not give them.
std::string dropped_bits(unsigned mode) {
  std::string names;
  const auto add = [&names](const char* name) {
    names += names.empty() ? name : std::string(", ") + name;
  };
  if ((mode & 04000) != 0) add("set-user-ID");
  if ((mode & 02000) != 0) add("set-group-ID");
  if ((mode & 01000) != 0) add("sticky");
  if ((mode & 00002) != 0) add("others' write");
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

  // ---- ArchiveSink: each member, with the planner's verdict as the launch would carry it out.
  void Member(const ArchiveMember& member) override {
    writing_ = false;
    names_.emplace_back(member.name);  // member.number is its place here, from 1
    const MemberPlan plan = planner_.Plan(member);
    CheckedMember checked;
    checked.name = std::string(member.name);
    checked.type = member.type;
    checked.mode = member.mode & kModeBits;
    checked.applied_mode = plan.mode;
    checked.mtime = plan.mtime;
    checked.link = std::string(member.link);
    const std::string named = "member " + checked.name;
    // What an earlier member stands in the way of is reported as what it is, then refused.
    const bool in_the_way =
        plan.action == MemberPlan::Action::kRefuse && plan.conflict != MemberPlan::Conflict::kNone;
    switch (plan.action) {
      case MemberPlan::Action::kSkip:
        checked.action = CheckedMember::Action::kSkipped;
        checked.note = "skipped: " + plan.why;
        Report(checked);
        Warn(named + ": " + plan.why + "; the launch skips it");
        return;
      case MemberPlan::Action::kRefuse:
        if (in_the_way) {
          checked.action = member.kind == ArchiveMember::Kind::kFolder
                               ? CheckedMember::Action::kFolder
                               : CheckedMember::Action::kFile;
          if (checked.action == CheckedMember::Action::kFile) checked.size = member.size;
          break;
        }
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
    if (in_the_way) {
      Problem(named + ": " +
              (member.kind == ArchiveMember::Kind::kFolder
                   ? InTheWay(plan, "a folder", "the launch cannot create it")
                   : InTheWay(plan, "a file", "the launch cannot write it")));
      return;
    }
    switch (plan.conflict) {
      case MemberPlan::Conflict::kKeepsMode:
        // The launch leaves a folder that is there as it is.
        if (plan.mode != static_cast<unsigned>(kParentFolderMode)) {
          Warn(named + ": the launch made this folder earlier, for a member inside it, with mode " +
               octal_mode(kParentFolderMode) + ", and leaves it so: its mode " +
               octal_mode(plan.mode) + " is not applied");
        }
        break;
      case MemberPlan::Conflict::kReplaces:
        Warn(named + " appears twice; the launch keeps the later one");
        break;
      default:
        break;
    }
    // A link is judged at the end, when the launch makes it.
    writing_ = plan.action == MemberPlan::Action::kFile;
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

  // Whether the symbolic link `link` leads, by name from its folder, to the folder that holds it
  // or one above: a copy of that would hold itself.
  static bool LeadsAbove(const MemberPlan& link) {
    std::vector<std::string> at = path_components(link.path);
    at.pop_back();
    for (const std::string& part : path_components(link.link)) {
      if (part != "..") {
        at.push_back(part);
      } else if (!at.empty()) {
        at.pop_back();
      }
    }
    const std::string led_to = joined_path(at, at.size());
    return led_to.empty() || link.path.compare(0, led_to.size() + 1, led_to + "/") == 0;
  }

  // The links' verdicts, in the order the launch makes them once every member is read.
  void JudgeLinks() {
    for (const MemberPlan& link : planner_.Links()) {
      const std::string named = "member " + Name(link.member);
      switch (link.action) {
        case MemberPlan::Action::kSkip:
          // A later member of the name was warned about where it came.
          if (link.conflict != MemberPlan::Conflict::kLaterName) {
            Warn(named + ": " + link.why + "; the launch skips it");
          }
          break;
        case MemberPlan::Action::kSymlink:
          if (LeadsAbove(link)) {
            Warn(named +
                 ": it leads to a folder that holds it; where the drive takes no links "
                 "(exFAT, FAT), the launch puts a copy of what a link leads to in its "
                 "place, and cannot copy this one");
          }
          break;
        case MemberPlan::Action::kRefuse:
          Problem(named + ": " + InTheWay(link, "a link", "the launch cannot make it"));
          break;
        default:
          if (link.conflict == MemberPlan::Conflict::kReplaces) {
            Warn(named + " appears twice; the launch keeps the later one");
          }
          break;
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

  // The name of the archive's member `number` (from 1).
  std::string Name(std::uint64_t number) const {
    return number >= 1 && number <= names_.size() ? names_[number - 1] : std::string();
  }

  // What stands in the way of `plan`, which is `what` ("a file", "a folder", "a link"), and what
  // the launch then `cannot` do, for a person.
  std::string InTheWay(const MemberPlan& plan, const std::string& what,
                       const std::string& cannot) const {
    const std::string by = Name(plan.by);
    switch (plan.conflict) {
      case MemberPlan::Conflict::kFileOnTheWay:
        return "its folder " + plan.in_the_way + " is a file (member " + by + ")";
      case MemberPlan::Conflict::kLinkOnTheWay:
        return "its folder " + plan.in_the_way + " is a link (member " + by +
               "), which the launch never writes through";
      case MemberPlan::Conflict::kFolderThere:
        return what + " where " +
               (plan.by == 0 ? "the members inside it made a folder"
                             : "member " + by + " made a folder") +
               "; " + cannot;
      case MemberPlan::Conflict::kFileThere:
        return what + " where member " + by + " is a file; " + cannot;
      case MemberPlan::Conflict::kNoFile:
        return "the file it names, " + plan.in_the_way + ", is " +
               (plan.by == 0 ? "gone" : "a folder (member " + by + ")") +
               " when the launch makes the link, since a later member took its name; " + cannot;
      default:
        return cannot;
    }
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
  UnpackPlanner planner_{0};  // a folder of its own: the destination's length left out
  TarReader reader_{this};
  std::vector<std::string> names_;  // every member's name, in archive order
  bool writing_ = false;            // the current member is a file that the launch writes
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
