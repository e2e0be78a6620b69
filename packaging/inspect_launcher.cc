// inspect_launcher.cc -- checks a launcher file without running it, and lists its members.
// SPDX-License-Identifier: MIT
#include "packaging/inspect_launcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <vector>

#include "bundle_layout/bundle_layout.h"
#include "fileio/file_io.h"
#include "packaging/bundle.h"
#include "packaging/elf_image.h"
#include "untar/installed_tree.h"
#include "untar/update_judge.h"

namespace {

// Watches the members for what the launch's later steps need of the bundle, and for members
// outside it; passes everything on to the caller.
class BundleWatch : public PayloadObserver {
 public:
  BundleWatch(const std::function<void(const CheckedMember&)>& on_member,
              const std::function<void(const std::string&)>& on_warning)
      : on_member_(on_member), on_warning_(on_warning), folder_(kBundleFolder) {
    for (const char* required : kRequiredFiles) files_[folder_ + "/" + required] = false;
  }

  void OnMember(const CheckedMember& member) override {
    if (on_member_) on_member_(member);
    capturing_ = false;
    const bool created = member.action == CheckedMember::Action::kFile ||
                         member.action == CheckedMember::Action::kFolder;
    if (!created) return;
    // The last member of a path is what the launch leaves there.
    if (const auto it = files_.find(member.path); it != files_.end()) {
      it->second = member.action == CheckedMember::Action::kFile;
    }
    if (member.action == CheckedMember::Action::kFile &&
        member.path == folder_ + "/" + kTemplateFile) {
      capturing_ = true;
      template_.clear();
    }
    // The launcher file's folder itself ("./") is where the bundle folder goes.
    const bool inside =
        member.path == folder_ || member.path.compare(0, folder_.size() + 1, folder_ + "/") == 0;
    if (!inside && !member.path.empty()) {
      OnWarning("member " + member.name + ": outside the bundle folder " + folder_ +
                "/; the launch writes it beside the launcher file, as " + member.path +
                ", and refuses the payload where anything it did not install has that name");
    }
  }

  void OnData(const unsigned char* data, std::size_t size) override {
    if (!capturing_) return;
    // One byte more than the launcher reads tells a template that is too long.
    const std::size_t room = kMaxTemplateSize + 1 - template_.size();
    template_.append(reinterpret_cast<const char*>(data), std::min(size, room));
  }

  void OnWarning(const std::string& text) override {
    ++warnings_;
    if (on_warning_) on_warning_(text);
  }

  /// What the launch's later steps miss in the bundle, as one line; empty when nothing.
  std::string Problem() const {
    for (const char* required : kRequiredFiles) {
      if (!files_.at(folder_ + "/" + required)) {
        return std::string("the bundle has no ") + required + ", which the launcher needs";
      }
    }
    const std::string problem = template_problem(template_);
    return problem.empty() ? problem : std::string(kTemplateFile) + ": " + problem;
  }

  std::uint64_t warnings() const { return warnings_; }

 private:
  const std::function<void(const CheckedMember&)>& on_member_;
  const std::function<void(const std::string&)>& on_warning_;
  const std::string folder_;
  std::map<std::string, bool> files_;  // the required files' paths: a file is there at the end
  bool capturing_ = false;             // the current member's data are the template's
  std::string template_;
  std::uint64_t warnings_ = 0;
};

}  // namespace

int inspect_launcher(const std::string& path,
                     const std::function<void(const CheckedMember&)>& on_member,
                     const std::function<void(const std::string&)>& on_warning,
                     LauncherSummary* summary, std::string* error) {
  *summary = LauncherSummary();
  // Opening a FIFO for reading waits for a writer, and opening a device may do anything: what is
  // not a regular file is refused by its status first. O_NONBLOCK keeps the open from waiting
  // should the name change in between; on a regular file it changes nothing.
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    *error = "cannot open it: " + error_text(errno);
    return -1;
  }
  if (!S_ISREG(info.st_mode)) {
    *error = "not a regular file";
    return -1;
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0) {
    *error = "cannot open it: " + error_text(errno);
    return -1;
  }
  if (!S_ISREG(info.st_mode)) {
    *error = "not a regular file";
    return -1;
  }
  const auto file_size = static_cast<std::uint64_t>(info.st_size);
  ElfImageLayout layout;
  std::string reason;
  if (read_elf_image_layout(fd.get(), file_size, &layout, &reason) != 0) {
    *error = "not a launcher file: " + reason;
    return -1;
  }
  std::uint64_t record = 0;
  if (read_record(fd.get(), layout.record_offset, &record, error) != 0) return -1;
  summary->machine = machine_name(layout.machine);
  summary->image_size = layout.image_size;
  summary->payload_size = record;
  const std::uint64_t after_image = file_size - layout.image_size;
  if (record == 0) {
    *error = "the record is 0: a bare image, not a launcher file";
    return -1;
  }
  // The launch copies out the last `record` bytes of its file. More than follow the image would
  // take the image's own last bytes for the payload's first.
  if (record > after_image) {
    *error = "the record says " + std::to_string(record) + " payload bytes, but " +
             std::to_string(after_image) + " bytes follow the image";
    return -1;
  }
  summary->launcher_file = true;
  BundleWatch watch(on_member, on_warning);
  if (record < after_image) {
    watch.OnWarning(std::to_string(after_image - record) +
                    " bytes between the image and the payload are never read: the record says " +
                    std::to_string(record) + " payload bytes, " + std::to_string(after_image) +
                    " bytes follow the image");
  }
  summary->payload = check_payload(fd.get(), file_size - record, record, &watch);
  summary->warnings = watch.warnings();
  if (!summary->payload.unpacks) {
    *error = summary->payload.error;
    return -1;
  }
  *error = watch.Problem();
  return error->empty() ? 0 : -1;
}

namespace {

// The tree that the payload makes, as the launch's judge sees it: each member's path and kind,
// and whether a file's bytes (a link's target) are those of the installed entry of its path,
// compared as the launch compares them.
class PlannedTree : public PayloadObserver {
 public:
  explicit PlannedTree(int dest_fd) : installed_(dest_fd) {}

  void OnMember(const CheckedMember& member) override {
    EndFile();
    if (member.path.empty()) return;
    switch (member.action) {
      case CheckedMember::Action::kFolder:
        Put(member.path, {EntryKind::kFolder, false});
        return;
      case CheckedMember::Action::kFile: {
        Put(member.path, {EntryKind::kFile, false});
        int dir = -1;
        std::string name;
        UniqueFd fd = installed_.OpenFile(member.path, member.size, &dir, &name);
        if (fd.valid()) {
          match_ = std::make_unique<InstalledMatch>(std::move(fd));
          file_ = member.path;
        }
        return;
      }
      case CheckedMember::Action::kSymlink: {
        int dir = -1;
        std::string name;
        Put(member.path,
            {EntryKind::kLink, installed_.HasLink(member.path, member.link, &dir, &name)});
        return;
      }
      case CheckedMember::Action::kHardLink:
        Put(member.path, {EntryKind::kFile, false});
        return;
      case CheckedMember::Action::kSkipped:
      case CheckedMember::Action::kRefused:
        return;
    }
  }

  void OnData(const unsigned char* data, std::size_t size) override {
    if (match_ != nullptr) static_cast<void>(match_->Next(data, size));
  }

  void OnWarning(const std::string& /*text*/) override {}

  /// The whole tree, with what the launch adds to it: its own folder and record.
  const std::map<std::string, PlannedEntry>& Finish() {
    EndFile();
    const std::string own = bundle_file(kBundleFolder, kLauncherFolder);
    Put(own, {EntryKind::kFolder, false});
    Put(bundle_file(kBundleFolder, kRecordFile), {EntryKind::kFile, false});
    return tree_;
  }

 private:
  // The path and the folders on the way to it.
  void Put(const std::string& path, PlannedEntry entry) {
    for (std::string::size_type slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      tree_.emplace(path.substr(0, slash), PlannedEntry{EntryKind::kFolder, false});
    }
    tree_[path] = entry;
  }

  void EndFile() {
    if (match_ != nullptr && match_->same()) tree_[file_].same_content = true;
    match_.reset();
  }

  InstalledTree installed_;
  std::map<std::string, PlannedEntry> tree_;
  std::unique_ptr<InstalledMatch> match_;
  std::string file_;
};

// The user's files that a refusal names, as one text.
std::string files_text(const Judgement& judgement) {
  std::string text;
  for (std::size_t i = 0; i < judgement.files.size(); ++i) {
    text += (i == 0 ? "" : ", ") + judgement.files[i];
  }
  if (judgement.more_files > 0) text += " and " + std::to_string(judgement.more_files) + " more";
  return text;
}

}  // namespace

int inspect_update(const std::string& path, const std::string& bundle_dir, UpdateSummary* summary,
                   std::string* error) {
  *summary = UpdateSummary();
  std::string folder = bundle_dir;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const std::string::size_type slash = folder.rfind('/');
  const std::string name = slash == std::string::npos ? folder : folder.substr(slash + 1);
  if (name != kBundleFolder) {
    *error =
        "cannot judge an update of " + bundle_dir + ": a bundle folder is named " + kBundleFolder;
    return -1;
  }
  const std::string dest =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : folder.substr(0, slash));
  const UniqueFd dest_fd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const UniqueFd bundle_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dest_fd.valid() || !bundle_fd.valid()) {
    *error = "cannot open " + folder + ": " + error_text(errno);
    return -1;
  }
  InstallRecord record;
  std::string unreadable;
  summary->recorded = read_install_record(bundle_fd.get(), &record, &unreadable) == 1;

  LauncherSummary launcher;
  if (inspect_launcher(path, nullptr, nullptr, &launcher, error) != 0) return -1;
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0) {
    *error = "cannot open it: " + error_text(errno);
    return -1;
  }
  PlannedTree planned(dest_fd.get());
  const auto size = static_cast<std::uint64_t>(info.st_size);
  static_cast<void>(
      check_payload(fd.get(), size - launcher.payload_size, launcher.payload_size, &planned));

  std::vector<JudgedEntry> judged;
  std::vector<Removal> removals;
  judge_planned_tree(dest_fd.get(), summary->recorded ? &record : nullptr, planned.Finish(),
                     &judged, &removals);
  const std::string own = bundle_file(kBundleFolder, kLauncherFolder);
  for (const JudgedEntry& entry : judged) {
    if (entry.path == own || entry.path.rfind(own + "/", 0) == 0) continue;  // the launch's own
    const Judgement& j = entry.judgement;
    switch (j.verdict) {
      case Verdict::kAdd:
        summary->lines.push_back("add " + entry.path);
        break;
      case Verdict::kReplace:
        summary->lines.push_back("replace " + entry.path);
        break;
      case Verdict::kKeep:
      case Verdict::kEnter:
        ++summary->unchanged;
        break;
      case Verdict::kRefuse: {
        summary->refused = true;
        std::string why;
        switch (j.refusal) {
          case Refusal::kUsersFiles:
            why = "it holds files the launcher did not install: " + files_text(j);
            break;
          case Refusal::kNotOwn:
            why = "it lies outside the bundle folder, and the launcher did not install it";
            break;
          default:
            why = error_text(j.error);
        }
        summary->lines.push_back("refuse " + entry.path + ": " + why);
        break;
      }
      case Verdict::kRemove:
      case Verdict::kKeepChanged:
      case Verdict::kLeave:
        break;
    }
  }
  for (const Removal& removal : removals) {
    if (removal.verdict == Verdict::kRemove) {
      summary->lines.push_back("remove " + removal.path);
    } else if (removal.verdict == Verdict::kKeepChanged) {
      summary->lines.push_back("keep " + removal.path +
                               ": changed since it was installed, and the new version has no "
                               "such file");
    }
  }
  return 0;
}
