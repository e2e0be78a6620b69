// main.cc -- the launcher's entry point: the steps of one launch, in order.
// SPDX-License-Identifier: MIT
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "bundle_layout/bundle_layout.h"
#include "desktop/desktop.h"
#include "launch_state/launch_state.h"
#include "launcher/launcher.h"
#include "launcher/manage_program.h"
#include "untar/tar_extractor.h"

namespace {

// Runs the launch; returns the step that failed, after printing its summary line, or no step.
std::optional<LaunchStep> launch(const std::string& tgz_path) {
  if (extract_payload(tgz_path) != 0) {
    std::puts("[ERROR] extract file failed");
    return LaunchStep::kExtract;
  }

  // A second, independent read of the link: the destination is the folder of the launcher file.
  const std::string self = read_self_path();
  const std::string::size_type separator = self.find_last_of("/\\");
  if (separator == std::string::npos) {
    static_cast<void>(finish_payload_copy());  // the copy-out ends before the launch does
    std::puts("[ERROR] get dest folder failed");
    return LaunchStep::kDestination;
  }
  const std::string dest_dir = self.substr(0, separator) + "/";

  if (unpack_bundle(tgz_path, dest_dir) != 0) {
    // The copy-out runs beside the unpacking: when it failed, that is what failed.
    if (finish_payload_copy() != 0) {
      std::puts("[ERROR] extract file failed");
      return LaunchStep::kExtract;
    }
    std::puts("[ERROR] unzip file failed");
    return LaunchStep::kUnpack;
  }
  const std::string bundle_dir = dest_dir + kBundleFolder;
  // The program that the entries' desktop actions run (remove, go back): the client works without
  // it, and the entries then go without the actions.
  static_cast<void>(put_manage_program(bundle_dir));

  // Without its desktop copy (no desktop folder, one that cannot be written) the client still
  // starts from the menu and from the bundle folder: the launch makes it usable there and opens
  // the folder first, then reports that failure.
  const bool entry_made = generate_desktop_entry(bundle_dir) == 0;
  if (!entry_made && !desktop_copy_left_out()) {
    std::puts("[ERROR] generate desktop file failed");
    return LaunchStep::kDesktopEntry;
  }
  if (set_bundle_permissions(bundle_dir) != 0) {
    std::puts("[ERROR] chmod file failed");
    return LaunchStep::kPermissions;
  }
  if (open_bundle_folder(bundle_dir) != 0) {
    std::puts("[ERROR] open folder failed");
    return LaunchStep::kOpenFolder;
  }
  if (!entry_made) {
    std::puts("[ERROR] generate desktop file failed");
    return LaunchStep::kDesktopEntry;
  }
  return std::nullopt;
}

}  // namespace

// Arguments and environment are ignored: a launch depends only on where the file lies, what it
// carries and the clock.
int main(int /*argc*/, char** /*argv*/) {
  // Before anything is written: the bundle goes only where no other user can change it, or the
  // entries that the desktop trusts would run whatever they put there.
  const std::string self = read_self_path();
  if (check_install_location(self) != 0) {
    std::puts("[ERROR] check dest folder failed");
    static_cast<void>(notify_launch_failure(LaunchStep::kLocation, std::string()));
    return -1;
  }
  // Before anything is copied out: a second start of the same file waits for the first, and
  // ends without a notice of its own, whatever the first one's outcome.
  if (wait_for_overlapping_launches(self) != 0) return -1;
  if (installed_by_awaited_launch()) return 0;
  // A logout or Ctrl+C in the middle of the launch: the steps remove what they made, and the
  // launch then ends by that signal, with no notice (the user asked for it). (A launch that only
  // waits has nothing to remove: the signal ends it as it comes.)
  catch_stop_signals();
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  const std::string tgz_path = claim_temp_archive(static_cast<std::uint32_t>(std::rand()));
  start_progress_display();
  const std::optional<LaunchStep> failed = launch(tgz_path);
  end_progress_display(failed ? -1 : 0);
  end_by_stop_signal();
  if (!failed) return 0;
  // Started from a file manager, the lines above reach nobody: the user sees this notice.
  static_cast<void>(notify_launch_failure(*failed, tgz_path));
  return -1;
}
