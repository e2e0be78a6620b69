// product_paths_test.cc -- the product's path conventions and name strings; the folder of the
// running program through a probe program copied to odd places and run there.
// SPDX-License-Identifier: MIT
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "paths/paths.h"
#include "tests/mount_namespace.h"
#include "tests/paths_test_support.h"

namespace {

namespace fs = std::filesystem;
using paths_test::expand;
using paths_test::kChildSetupFailed;
using paths_test::ProcessResult;
using paths_test::run_process;
using paths_test::ScopedEnv;
using paths_test::TempDir;
using paths_test::write_file;

constexpr char kProbe[] = PRODUCT_PATHS_PROBE;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// The home folder of this process's user, read here without the code under test.
std::string passwd_home() {
  const struct passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr ? entry->pw_dir : ".";
}

// What the probe prints when its folder is `exe_dir` (ending in "/") and its user's home folder
// is `home`.
std::string probe_output(const std::string& exe_dir, const std::string& home) {
  return "executable_dir=" + exe_dir + "\n" +       //
         "skin_dir=" + exe_dir + "../res/skin\n" +  //
         "icon_dir=" + exe_dir + "../res/icon\n" +  //
         "font_dir=" + exe_dir + "../res/font\n" +  //
         "home_dir=" + home + "\n" +                //
         "user_config_path=" + home + "/Yova/control_config.conf\n";
}

// Copies the probe to `path` (creating its folders) and makes it executable by everyone.
bool place_probe(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) return false;
  fs::copy_file(kProbe, path, fs::copy_options::overwrite_existing, error);
  if (error) return false;
  fs::permissions(path,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  error);
  return !error;
}

// `base` + "/" + folders + "/" + a file name, `length` bytes in all; folder and file names stay
// below the 255-byte limit of a name.
std::string path_of_length(const std::string& base, std::size_t length) {
  constexpr std::size_t kFolder = 200;
  std::string path = base;
  while (length - path.size() > kFolder + 1 + 100) path += "/" + std::string(kFolder, 'd');
  path += "/";
  path += std::string(length - path.size(), 'f');
  return path;
}

// In a child process: a private mount namespace, so that what the child mounts stays its own.
// Writes why it failed on the captured output and returns false when it cannot have one.
bool enter_private_mount_namespace() {
  const std::string why = mount_test::enter_private_mount_namespace();
  if (!why.empty()) std::fprintf(stderr, "%s\n", why.c_str());
  return why.empty();
}

// Restores the name strings that a test changed.
class ProductPathsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    set_company_name(saved_company_);
    set_product_name(saved_product_);
  }

  ScopedEnv env_{{"HOME", "XDG_CONFIG_HOME"}};
  std::string saved_company_ = company_name;
  std::string saved_product_ = product_name;
};

TEST_F(ProductPathsTest, NameStrings) {
  // Runs first in its own process under ctest, so these are the values at start-up.
  EXPECT_EQ(company_name, "Yova");
  EXPECT_EQ(product_name, "Corvexia");

  set_company_name("Acme");
  set_product_name("");
  EXPECT_EQ(company_name, "Acme");
  EXPECT_EQ(product_name, "");
  set_company_name(company_name);  // a copy of itself changes nothing
  EXPECT_EQ(company_name, "Acme");
}

TEST_F(ProductPathsTest, FixedPaths) {
  struct Case {
    const char* name;
    std::string (*get)();
    const char* want;
  };
  const Case cases[] = {
      {"system_config_path", system_config_path, "/etc/yovaconfig.conf"},
      {"install_dir", install_dir, "/usr/local/corvexia"},
      {"install_res_dir", install_res_dir, "/usr/local/corvexia/res"},
      {"desktop_entry_install_path", desktop_entry_install_path,
       "/usr/local/corvexia/../../share/applications/corvexiaremote.desktop"},
      {"platform_tag", platform_tag, "CORVEXIA_X_LINUX"},
  };
  // Fixed text: none of them follows the name strings.
  set_company_name("Acme");
  set_product_name("Widget");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.get(), c.want);
  }
  EXPECT_EQ(fs::path(desktop_entry_install_path()).lexically_normal(),
            "/usr/share/applications/corvexiaremote.desktop");
}

// The per-user paths read the name strings, the password database and the user-dirs file at
// each call, and join them without normalising anything.
TEST_F(ProductPathsTest, NamesAndPerUserPaths) {
  struct Case {
    const char* name;
    const char* company;  // nullptr: as at start-up
    const char* product;  // nullptr: as at start-up
    bool home_set;
    const char* user_dirs;  // the user-dirs file; nullptr: none
    const char* want_user_config;
    const char* want_transfer;
    const char* want_files;
  };
  const Case cases[] = {
      {"start-up names", nullptr, nullptr, true, "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n",
       "{P}/Yova/control_config.conf", "{H}/Documents/Yova/Corvexia/FileTransferFiles",
       "{H}/Documents/Yova/Corvexia/Files"},
      {"company Acme", "Acme", nullptr, true, "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n",
       "{P}/Acme/control_config.conf", "{H}/Documents/Acme/Corvexia/FileTransferFiles",
       "{H}/Documents/Acme/Corvexia/Files"},
      {"empty product name", nullptr, "", true, "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n",
       "{P}/Yova/control_config.conf", "{H}/Documents/Yova//FileTransferFiles",
       "{H}/Documents/Yova//Files"},
      {"documents folder with a trailing slash", nullptr, nullptr, true,
       "XDG_DOCUMENTS_DIR=\"$HOME/Documents/\"\n", "{P}/Yova/control_config.conf",
       "{H}/Documents//Yova/Corvexia/FileTransferFiles", "{H}/Documents//Yova/Corvexia/Files"},
      {"no documents entry: HOME", nullptr, nullptr, true, nullptr, "{P}/Yova/control_config.conf",
       "{H}/Yova/Corvexia/FileTransferFiles", "{H}/Yova/Corvexia/Files"},
      {"HOME unset: /tmp, and the configuration still under the password home", "Acme", "X", false,
       nullptr, "{P}/Acme/control_config.conf", "/tmp/Acme/X/FileTransferFiles",
       "/tmp/Acme/X/Files"},
      {"names are pieces of text, not checked", "../x", "a/b", true,
       "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n", "{P}/../x/control_config.conf",
       "/srv/docs/../x/a/b/FileTransferFiles", "/srv/docs/../x/a/b/Files"},
  };
  TempDir sandbox;
  ASSERT_FALSE(sandbox.path().empty());
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string home = sandbox.path() + "/" + std::to_string(n++);
    ScopedEnv::set("HOME", c.home_set ? std::optional<std::string>(home) : std::nullopt);
    ScopedEnv::set("XDG_CONFIG_HOME", std::nullopt);
    if (c.user_dirs) {
      ASSERT_TRUE(write_file(home + "/.config/user-dirs.dirs", c.user_dirs));
    }
    set_company_name(c.company ? c.company : saved_company_);
    set_product_name(c.product ? c.product : saved_product_);

    const std::vector<std::pair<std::string, std::string>> vars = {{"{H}", home},
                                                                   {"{P}", passwd_home()}};
    EXPECT_EQ(user_config_path(), expand(c.want_user_config, vars));
    EXPECT_EQ(transfer_files_dir(), expand(c.want_transfer, vars));
    EXPECT_EQ(files_dir(), expand(c.want_files, vars));
    EXPECT_EQ(system_config_path(), "/etc/yovaconfig.conf");
  }
}

// The probe copied into folders with odd names and run there: the folder of the program comes
// from the link "/proc/self/exe", however long, with "\" counted as a separator.
TEST_F(ProductPathsTest, ExecutableDirOfACopiedProgram) {
  TempDir sandbox;
  ASSERT_FALSE(sandbox.path().empty());
  const std::string& t = sandbox.path();
  struct Case {
    std::string name;
    std::string program;   // where the probe goes
    std::string want_dir;  // what executable_dir gives there
  };
  std::vector<Case> cases = {
      {"plain folders", t + "/opt/corvexia/bin/client", t + "/opt/corvexia/bin/"},
      {"backslash in a folder name", t + "/a\\b/client", t + "/a\\b/"},
      {"backslash in the file name: it counts as a separator", t + "/opt/a\\b", t + "/opt/a/"},
      {"blanks, quotes, $, backquotes and a newline", t + "/My Apps \"$x\" `y`\n'z' %%/client",
       t + "/My Apps \"$x\" `y`\n'z' %%/"},
  };
  // Link targets around the 260 bytes that the link buffer first holds, and far beyond.
  for (std::size_t length : {259, 260, 261, 1000}) {
    const std::string program = path_of_length(t + "/len" + std::to_string(length), length);
    cases.push_back({"link target of " + std::to_string(length) + " bytes", program,
                     program.substr(0, program.rfind('/') + 1)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(place_probe(c.program));
    const ProcessResult result = run_process({c.program});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, probe_output(c.want_dir, passwd_home()));
  }
}

// A program directly in "/" and one in a folder directly under "/".
TEST_F(ProductPathsTest, ExecutableDirNextToTheRoot) {
  const std::string pid = std::to_string(::getpid());
  const std::string in_root = "/paths_probe_" + pid;
  const std::string folder = "/paths probe \\ " + pid;
  struct Cleanup {
    std::string file, folder;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove(file, ignored);
      fs::remove_all(folder, ignored);
    }
  } cleanup{in_root, folder};
  if (::access("/", W_OK) != 0 || !place_probe(in_root)) {
    GTEST_SKIP() << "cannot write to \"/\" (not root, or a read-only root folder)";
  }
  ASSERT_TRUE(place_probe(folder + "/client"));

  const struct {
    const char* name;
    std::string program;
    std::string want_dir;
  } cases[] = {
      // The text before the separator is empty: the folder is "/" alone.
      {"program directly in /", in_root, "/"},
      {"folder directly under /", folder + "/client", folder + "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult result = run_process({c.program});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, probe_output(c.want_dir, passwd_home()));
  }
}

// Without a readable link every getter built on executable_dir prints the line again and gives
// its relative piece alone.
TEST_F(ProductPathsTest, UnreadableLink) {
  if (kAddressSanitizer) {
    GTEST_SKIP() << "the AddressSanitizer runtime cannot start a program without /proc";
  }
  const ProcessResult result = run_process({kProbe}, [] {
    if (!enter_private_mount_namespace()) return false;
    if (::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
      std::perror("mount tmpfs on /proc");
      return false;
    }
    return true;
  });
  if (result.status == kChildSetupFailed) {
    GTEST_SKIP() << "cannot hide /proc in a mount namespace of its own (needs root): "
                 << result.output;
  }
  EXPECT_EQ(result.status, 0);
  const std::string home = passwd_home();
  EXPECT_EQ(result.output,
            "[ERROR] get dest folder failed\n"
            "executable_dir=\n"
            "[ERROR] get dest folder failed\n"
            "skin_dir=../res/skin\n"
            "[ERROR] get dest folder failed\n"
            "icon_dir=../res/icon\n"
            "[ERROR] get dest folder failed\n"
            "font_dir=../res/font\n"
            "home_dir=" +
                home + "\nuser_config_path=" + home + "/Yova/control_config.conf\n");
}

// home_dir from the password database as a user without an entry, and as a user whose entry
// (in a password file of the child's own) holds odd home folders.
TEST_F(ProductPathsTest, HomeFromThePasswordDatabase) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  uid_t uid = 4000000;  // far above the ranges that systems hand out
  while (::getpwuid(uid) != nullptr) ++uid;

  TempDir sandbox;
  ASSERT_FALSE(sandbox.path().empty());
  // The user must reach the probe: the folder from mkdtemp is the owner's only.
  fs::permissions(sandbox.path(), fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
  const std::string program = sandbox.path() + "/bin/client";
  ASSERT_TRUE(place_probe(program));
  const std::string exe_dir = sandbox.path() + "/bin/";

  const struct {
    const char* name;
    std::optional<std::string> home;  // the entry's home field; nullopt: no entry
    const char* want_home;
  } cases[] = {
      {"no entry", std::nullopt, "."},
      {"home folder /", "/", "/"},
      {"empty home field", "", ""},
      {"home kept as stored", "/srv/../home/ann/", "/srv/../home/ann/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string passwd = sandbox.path() + "/passwd";
    if (c.home) {
      ASSERT_TRUE(write_file(passwd, "probe:x:" + std::to_string(uid) + ":" + std::to_string(uid) +
                                         "::" + *c.home + ":/bin/sh\n"));
    }
    const bool own_passwd = c.home.has_value();
    const ProcessResult result = run_process({program}, [&] {
      if (own_passwd) {
        if (!enter_private_mount_namespace()) return false;
        if (::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
          std::perror("bind a password file on /etc/passwd");
          return false;
        }
      }
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
        std::perror("become the test user");
        return false;
      }
      return true;
    });
    if (result.status == kChildSetupFailed) {
      GTEST_SKIP() << "cannot run as a user of a password file of the test's own: "
                   << result.output;
    }
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, probe_output(exe_dir, c.want_home));
  }
}

}  // namespace
