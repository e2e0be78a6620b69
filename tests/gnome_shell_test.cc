// gnome_shell_test.cc -- GNOME Shell 43 itself, headless on Wayland with software rendering, as
// an ordinary user, with the desktop-icons extension (DING) as Ubuntu ships it: the entry shows
// on its desktop as the client with its icon and starts the client on a double-click, and the
// shell's own application search (what the overview and the application grid use) finds the
// client after a launch.
// SPDX-License-Identifier: MIT
//
// The shell's D-Bus method Eval is off in GNOME 43; a test-only extension, enabled beside DING,
// switches the shell to its unsafe mode so that Eval asks the shell's own objects
// (Shell.AppSystem) and moves the pointer through a virtual input device of the shell's seat,
// as remote desktop input does. Pictures come from gnome-screenshot, through the shell.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/desktop_sandbox.h"
#include "tests/desktop_session.h"
#include "tests/launcher_files.h"

namespace {

namespace fs = std::filesystem;
using desktop_test::DesktopSession;
using desktop_test::ordinary_user;
using desktop_test::read_file;
using desktop_test::SessionOptions;
using desktop_test::ToolResult;
using desktop_test::wait_until;
using desktop_test::write_file;

constexpr char kSampleLauncher[] = SAMPLE_LAUNCHER;  // packed by the build from the sample
constexpr char kSampleIcon[] = SAMPLE_BUNDLE_DIR "/res/icon/corvexia_client.png";
constexpr char kDingUuid[] = "ding@rastersoft.com";
constexpr char kDingDir[] = "/usr/share/gnome-shell/extensions/ding@rastersoft.com";
constexpr char kTestExtensionUuid[] = "corvexia-test@corvexia.invalid";
constexpr char kMonitorSize[] = "1280x800";
// Where DING draws the first icon of its grid (top left, as the extension's defaults have it):
// the icon's centre, and the square it fills at the standard icon size.
constexpr int kIconX = 64;
constexpr int kIconY = 70;
constexpr int kIconLeft = 32;
constexpr int kIconTop = 38;
constexpr int kIconSize = 64;

// A GNOME Shell session as an ordinary user (nobody when the tests run as root): the session bus
// of a DesktopSession, a private system bus that allows everything (the shell dies without one,
// looking for logind), DING and the test-only extension enabled, hot corners off.
class ShellSession {
 public:
  ShellSession()
      : session_(SessionOptions{false,
                                false,
                                "GNOME",
                                ordinary_user(),
                                {"XDG_SESSION_TYPE=wayland", "LIBGL_ALWAYS_SOFTWARE=1"}}) {
    if (!session_.skip_reason().empty()) {
      skip_reason_ = session_.skip_reason();
      return;
    }
    if (!session_.have_programs({"gnome-shell", "gnome-screenshot", "gsettings", "gdbus"}) ||
        !desktop_test::exists(kDingDir)) {
      skip_reason_ =
          "gnome-shell, gnome-screenshot or the desktop-icons extension "
          "(gnome-shell-extension-desktop-icons-ng) is not installed";
      return;
    }
    if (!x11_socket_folder() || !start_system_bus() || !configure()) return;
    session_.start_program(
        {"gnome-shell", "--headless", "--wayland", "--virtual-monitor", kMonitorSize},
        "gnome-shell.log");
    // Eval answers once the test-only extension has put the shell in unsafe mode. A shell that
    // failed logs an error of mutter's or its own and ends.
    const auto failed = [this] { return log().find("-ERROR **") != std::string::npos; };
    if (!wait_until([&] { return failed() || eval("1") == "1"; }, 90) || failed()) {
      skip_reason_ = "GNOME Shell did not start within 90 s: " + log();
      return;
    }
    session_.add_env({"WAYLAND_DISPLAY=wayland-0"});
    session_.set_screenshot_command({"gnome-screenshot", "-f", "{file}"});
    eval("Main.overview.hide(); 1");
    // DING draws the desktop in a process of its own, which takes the name of its application.
    if (!wait_until([this] { return has_bus_name("com.rastersoft.ding"); }, 60)) {
      skip_reason_ = "the desktop-icons extension did not start within 60 s: " + log();
    }
  }

  DesktopSession& session() { return session_; }
  const std::string& skip_reason() const { return skip_reason_; }
  std::string log() const { return read_file(session_.root() + "/gnome-shell.log"); }

  /// Runs `code` in the shell (org.gnome.Shell.Eval) and returns its JSON result; empty when the
  /// call failed.
  std::string eval(const std::string& code) const {
    const ToolResult r =
        session_.run({"gdbus", "call", "--session", "--dest", "org.gnome.Shell", "--object-path",
                      "/org/gnome/Shell", "--method", "org.gnome.Shell.Eval", code});
    // gdbus prints (true, 'RESULT')
    static const std::string kOk = "(true, '";
    if (r.status != 0 || r.output.rfind(kOk, 0) != 0) return std::string();
    const std::string::size_type end = r.output.rfind("')");
    return end == std::string::npos ? std::string() : r.output.substr(kOk.size(), end - kOk.size());
  }

  /// Double-clicks at `x`, `y` of the screen with a pointer of the shell's seat: a move, then two
  /// clicks of the first button a tenth of a second apart, each as its own call so that the
  /// events carry the times at which they really happen.
  void double_click(int x, int y) const {
    eval(
        "const C = imports.gi.Clutter; global.corvexiaTestPointer = "
        "C.get_default_backend().get_default_seat().create_virtual_device("
        "C.InputDeviceType.POINTER_DEVICE); global.corvexiaTestPointer.notify_absolute_motion("
        "imports.gi.GLib.get_monotonic_time(), " +
        std::to_string(x) + ", " + std::to_string(y) + "); 1");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string click =
        "const C = imports.gi.Clutter; const G = imports.gi.GLib; const p = "
        "global.corvexiaTestPointer; p.notify_button(G.get_monotonic_time(), C.BUTTON_PRIMARY, "
        "C.ButtonState.PRESSED); p.notify_button(G.get_monotonic_time(), C.BUTTON_PRIMARY, "
        "C.ButtonState.RELEASED); 1";
    eval(click);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    eval(click);
  }

 private:
  bool has_bus_name(const std::string& name) const {
    return session_
               .run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                     "--object-path", "/org/freedesktop/DBus", "--method",
                     "org.freedesktop.DBus.NameHasOwner", name})
               .output.find("true") != std::string::npos;
  }

  // Xwayland, which the shell starts with it, puts its sockets in /tmp/.X11-unix, which the
  // system makes at boot (a private /tmp lacks it): made as the system would, when this process
  // may.
  bool x11_socket_folder() {
    constexpr char kFolder[] = "/tmp/.X11-unix";
    if (::access(kFolder, W_OK | X_OK) == 0 ||
        (::mkdir(kFolder, 01777) == 0 && ::chmod(kFolder, 01777) == 0)) {
      return true;
    }
    skip_reason_ = std::string(kFolder) + " is missing or not writable, which Xwayland needs";
    return false;
  }

  bool start_system_bus() {
    const std::string config = session_.root() + "/system-bus.conf";
    write_file(
        config,
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n  <type>system</type>\n"
        "  <listen>unix:path=" +
            session_.runtime_dir() +
            "/system_bus</listen>\n"
            // Without the eavesdrop rules a system bus never answers its clients' Hello.
            "  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
            "    <allow user=\"*\"/>\n  </policy>\n"
            "</busconfig>\n");
    const std::string address = session_.start_daemon(
        {"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address={fd}"});
    if (address.empty()) {
      skip_reason_ = "the private system bus (dbus-daemon) did not start";
      return false;
    }
    session_.add_env({"DBUS_SYSTEM_BUS_ADDRESS=" + address});
    return true;
  }

  // DING and the test-only extension enabled; no hot corner (a pointer in the top left corner
  // would open the overview); DING with the entry first in its grid (no home or trash icon).
  bool configure() {
    const std::string extension =
        session_.data_home() + "/gnome-shell/extensions/" + kTestExtensionUuid;
    write_file(extension + "/metadata.json",
               std::string("{\"uuid\": \"") + kTestExtensionUuid +
                   "\", \"name\": \"Corvexia test access\", \"description\": \"Turns on the "
                   "shell's unsafe mode for the tests\", \"shell-version\": [\"43\"]}\n");
    write_file(extension + "/extension.js",
               "function init() {}\n"
               "function enable() { global.context.unsafe_mode = true; }\n"
               "function disable() { global.context.unsafe_mode = false; }\n");
    session_.give_to_user(session_.data_home());
    const std::vector<std::vector<std::string>> settings = {
        {"org.gnome.shell", "enabled-extensions",
         std::string("['") + kDingUuid + "', '" + kTestExtensionUuid + "']"},
        {"org.gnome.shell", "disable-user-extensions", "false"},
        {"org.gnome.desktop.interface", "enable-hot-corners", "false"},
        {"org.gnome.shell.extensions.ding", "show-home", "false"},
        {"org.gnome.shell.extensions.ding", "show-trash", "false"},
        {"org.gnome.shell.extensions.ding", "show-volumes", "false"},
    };
    for (const auto& s : settings) {
      const ToolResult set = session_.run({"gsettings", "set", s[0], s[1], s[2]});
      if (set.status != 0) {
        skip_reason_ = "gsettings set " + s[0] + " " + s[1] + ": " + set.output;
        return false;
      }
    }
    return true;
  }

  DesktopSession session_;
  std::string skip_reason_;
};

// The root-mean-square difference (0 to 1) between the square of `shot` at the first icon and
// the sample's icon laid on the desktop's background there; 1 when it cannot be measured.
double icon_difference(const DesktopSession& session, const std::string& shot) {
  const std::string crop = session.root() + "/icon-crop.png";
  const std::string geometry = std::to_string(kIconSize) + "x" + std::to_string(kIconSize) + "+" +
                               std::to_string(kIconLeft) + "+" + std::to_string(kIconTop);
  if (desktop_test::run_tool({"convert", shot, "-crop", geometry, "+repage", crop}, session.env())
          .status != 0) {
    return 1;
  }
  // The background is the colour of the square's corner, outside the rounded icon.
  const std::string expected = session.root() + "/icon-expected.png";
  const ToolResult corner = desktop_test::run_tool(
      {"convert", crop, "-format", "%[pixel:p{1,1}]", "info:"}, session.env());
  if (desktop_test::run_tool({"convert", kSampleIcon, "-resize",
                              std::to_string(kIconSize) + "x" + std::to_string(kIconSize),
                              "-background", corner.output, "-flatten", expected},
                             session.env())
          .status != 0) {
    return 1;
  }
  // compare prints "absolute (normalised)" on its standard error and exits 1 when they differ.
  const ToolResult compared = desktop_test::run_tool(
      {"compare", "-metric", "RMSE", crop, expected, "null:"}, session.env());
  const std::string::size_type open = compared.output.find('(');
  return open == std::string::npos ? 1 : std::atof(compared.output.c_str() + open + 1);
}

class GnomeShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktop_test::exists(kSampleLauncher)) {
      GTEST_SKIP() << "the sample launcher file " << kSampleLauncher << " has not been built";
    }
  }
};

TEST_F(GnomeShellTest, DesktopIconsShowTheEntryAndSearchFindsTheClient) {
  ShellSession shell;
  if (!shell.skip_reason().empty()) GTEST_SKIP() << shell.skip_reason();
  DesktopSession& session = shell.session();
  const std::string search = "JSON.stringify(imports.gi.Shell.AppSystem.search('corvexia'))";
  EXPECT_EQ(shell.eval(search), "\"[]\"") << "the shell knows the client before any launch";

  const desktop_test::ChildResult r = session.launch(kSampleLauncher, "apps");
  ASSERT_EQ(r.exit_status, 0) << r.output << r.errors;
  const std::string bundle = session.root() + "/apps/corvexiaclientsos";

  // The shell's own search, as the overview runs it, finds the menu entry.
  std::string found;
  EXPECT_TRUE(wait_until(
      [&] {
        found = shell.eval(search);
        return found.find("corvexia.desktop") != std::string::npos;
      },
      20))
      << found;
  // And the shell's list of applications (the grid) has it, by the entry's name, once it has
  // reloaded the menu folders.
  std::string name;
  EXPECT_TRUE(wait_until(
      [&] {
        name = shell.eval(
            "imports.gi.Shell.AppSystem.get_default().lookup_app('corvexia.desktop').get_name()");
        return name == "\"Corvexia Client\"";
      },
      20))
      << name;

  // DING shows the entry on the desktop, with the client's icon.
  double difference = 1;
  std::string shot;
  wait_until(
      [&] {
        shot = session.screenshot("gnome-shell-desktop.png", 5);
        difference = icon_difference(session, shot);
        return difference < 0.1;
      },
      60);
  EXPECT_LT(difference, 0.1) << "no client icon where DING puts the entry; see " << shot << " and "
                             << shell.log();

  shell.double_click(kIconX, kIconY);
  const std::string log = bundle + "/log/client.log";
  EXPECT_TRUE(wait_until([&] { return !read_file(log).empty(); }, 20))
      << "the client did not start; see " << session.screenshot("gnome-shell-clicked.png", 1)
      << " and " << shell.log();
  const std::string after = session.screenshot("gnome-shell-clicked.png", 10);
  std::cout << "GNOME Shell with DING: the entry " << shot << " (icon difference " << difference
            << "), after the double-click " << after << "; search: " << found << "\n";
}

}  // namespace
