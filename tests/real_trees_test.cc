// real_trees_test.cc -- the trees that real applications ship, packed and launched as processes:
// a Node.js program with the tree that npm installs, a client that loads its bundled shared
// library through the soname link, hostile and broken payloads (links and names that lead out,
// damaged headers and gzip streams), and an update whose links and modes changed while the old
// client runs.
// SPDX-License-Identifier: MIT
//
// Every launch runs as an ordinary user (the user nobody, through setpriv, when this runs as
// root) with the umask 022, from a folder that user owns, as a launch from a file manager would:
// root would be let through where a user is stopped, and would keep modes that a user's launch
// must drop. The unpacked tree is compared with its source name by name, as lstat sees it.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bundle_layout/bundle_layout.h"
#include "fileio/file_io.h"
#include "tests/launcher_files.h"
#include "tests/mount_namespace.h"
#include "tests/untar_test_support.h"
#include "untar/tar_format.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using mount_test::PrivateMounts;

constexpr char kSetpriv[] = "/usr/bin/setpriv";
constexpr uid_t kNobody = 65534;
constexpr mode_t kUmask = 022;
constexpr char kBundleName[] = "corvexiaclientsos";
constexpr char kPrefix[] = "./corvexiaclientsos/";
constexpr int kMaxLinkHops = 40;  // the kernel's own limit before ELOOP
constexpr std::size_t kShownDifferences = 20;
constexpr char kNpmTimeout[] = "900";  // seconds; an install takes a few with a warm cache

// The launch gives these the mode 0775, whatever they were packed with, and fills the template.
const char* const kLaunchFiles[] = {"corvexia.desktop", "bin/corvexiaclientsos",
                                    "bin/corvexiaclient_desktop"};
constexpr mode_t kLaunchFileMode = 0775;
constexpr char kTemplateName[] = "corvexia.desktop";

// What bin/app.js of the Node.js program prints: the request that the S3 client built, the
// answer of its own handler, and what the other packages of the tree computed.
constexpr char kAppOutput[] =
    "PUT corvexia-bucket.s3.eu-west-1.amazonaws.com/reports/today.txt\n"
    "content-length 6\n"
    "etag \"e1\"\n"
    "corvexia newest 1.10.0\n"
    "id 8b947203-ea7e-57af-b6c5-007a4c619c80\n";

// ---- trees as lstat sees them -----------------------------------------------------------------

// One name of a tree, not followed when it is a link.
struct Node {
  char type = '?';  // 'f' regular file, 'd' folder, 'l' symbolic link, '?' anything else
  mode_t mode = 0;  // permission, set-ID and sticky bits
  uid_t uid = 0;
  gid_t gid = 0;
  nlink_t links = 0;
  std::int64_t mtime = 0;     // whole seconds
  std::int64_t mtime_ns = 0;  // and the nanoseconds within the second
  std::string data;           // a file's bytes, a link's target
};

// Relative path ("." for the folder itself) -> what is there.
using Tree = std::map<std::string, Node>;

Node node_of(const std::string& path) {
  Node node;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "cannot lstat " << path << ": " << std::strerror(errno);
    return node;
  }
  node.mode = st.st_mode & 07777;
  node.uid = st.st_uid;
  node.gid = st.st_gid;
  node.links = st.st_nlink;
  node.mtime = st.st_mtim.tv_sec;
  node.mtime_ns = st.st_mtim.tv_nsec;
  if (S_ISREG(st.st_mode)) {
    node.type = 'f';
    node.data = read_file(path);
  } else if (S_ISDIR(st.st_mode)) {
    node.type = 'd';
  } else if (S_ISLNK(st.st_mode)) {
    node.type = 'l';
    std::error_code ec;
    node.data = fs::read_symlink(path, ec).string();
  }
  return node;
}

// Everything below `dir` and `dir` itself; links are listed, never followed.
Tree snapshot(const std::string& dir) {
  Tree tree;
  tree["."] = node_of(dir);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_launcher_own_folder(it->path().string())) {
      it.disable_recursion_pending();
      continue;
    }
    tree[it->path().lexically_relative(dir).string()] = node_of(it->path().string());
  }
  if (ec) ADD_FAILURE() << "cannot read the tree " << dir << ": " << ec.message();
  return tree;
}

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

std::string describe(const Node& node) {
  switch (node.type) {
    case 'f':
      return "file " + octal(node.mode) + " of " + std::to_string(node.data.size()) + " bytes";
    case 'd':
      return "folder " + octal(node.mode);
    case 'l':
      return "link to " + node.data;
    default:
      return "neither file, folder nor link";
  }
}

// The first kShownDifferences lines of `text`, and how many more there are: what verify says of
// a payload of thousands of members.
std::string first_lines(const std::string& text) {
  const std::vector<std::string> lines = lines_of(text);
  std::string shown;
  for (std::size_t i = 0; i < lines.size() && i < kShownDifferences; ++i) shown += lines[i] + "\n";
  if (lines.size() > kShownDifferences) {
    shown += "(" + std::to_string(lines.size() - kShownDifferences) +
             " more lines, the last: " + lines.back() + ")\n";
  }
  return shown;
}

// Fails the test with the first few of `differences`, and their count.
void expect_none(const std::vector<std::string>& differences, const std::string& what) {
  if (differences.empty()) return;
  std::string shown;
  for (std::size_t i = 0; i < differences.size() && i < kShownDifferences; ++i) {
    shown += "\n  " + differences[i];
  }
  ADD_FAILURE() << what << ": " << differences.size() << " differences" << shown;
}

// How the packer of a payload stored the permission bits.
enum class Modes {
  kArchived,    // as they are in the source (the tar tools)
  kNormalised,  // folders 0775; files 0775 with an execute bit, else 0664 (mklauncher)
};

bool is_launch_file(const std::string& path) {
  for (const char* name : kLaunchFiles) {
    if (path == name) return true;
  }
  return false;
}

// The mode that the launch by an ordinary user gives the name `path` packed from `source`.
mode_t unpacked_mode(const std::string& path, const Node& source, Modes modes) {
  if (is_launch_file(path)) return kLaunchFileMode;
  mode_t packed = source.mode;
  if (modes == Modes::kNormalised) {
    packed = source.type == 'd' || (source.mode & 0111) != 0 ? 0775 : 0664;
  }
  // Nothing but the permission bits, and never others' write permission; set-ID and sticky never.
  packed &= 0775;
  return packed & ~kUmask;
}

// What the launch makes of the template of the bundle unpacked at `bundle`.
std::string filled_template(std::string text, const std::string& bundle) {
  for (const auto& [placeholder, path] :
       {std::pair<std::string, std::string>{"[PATH_TO_BIN]", "/bin/corvexiaclientsos"},
        std::pair<std::string, std::string>{"[PATH_TO_ICON]", "/res/icon/corvexia_client.png"}}) {
    const std::string::size_type at = text.find(placeholder);
    if (at != std::string::npos) text.replace(at, placeholder.size(), bundle + path);
  }
  return with_launch_actions(text, bundle);
}

// How the bundle folder `unpacked` differs from its source `source`: names, types, link targets,
// contents, modes and modification times in whole seconds (links' own included). The template
// is filled and its time is the launch's.
std::vector<std::string> bundle_differences(const std::string& source, const std::string& unpacked,
                                            Modes modes) {
  std::vector<std::string> differences;
  const Tree want = snapshot(source);
  const Tree got = snapshot(unpacked);
  for (const auto& [path, node] : want) {
    const auto found = got.find(path);
    if (found == got.end()) {
      differences.push_back(path + ": missing (" + describe(node) + ")");
      continue;
    }
    const Node& have = found->second;
    if (have.type != node.type) {
      differences.push_back(path + ": " + describe(have) + ", not " + describe(node));
      continue;
    }
    const bool is_template = path == kTemplateName;
    const std::string data = is_template ? filled_template(node.data, unpacked) : node.data;
    if (have.data != data) {
      differences.push_back(path);
      differences.back() += node.type == 'l' ? ": link to " + have.data + ", not " + data
                                             : std::string(": other contents");
    }
    if (node.type != 'l' && have.mode != unpacked_mode(path, node, modes)) {
      differences.push_back(path + ": mode " + octal(have.mode) + ", not " +
                            octal(unpacked_mode(path, node, modes)));
    }
    if (!is_template && have.mtime != node.mtime) {
      differences.push_back(path + ": modified at " + std::to_string(have.mtime) + ", not " +
                            std::to_string(node.mtime));
    }
  }
  for (const auto& [path, node] : got) {
    if (want.count(path) == 0) differences.push_back(path + ": more (" + describe(node) + ")");
  }
  return differences;
}

// The components of `path` that are neither empty nor ".".
std::deque<std::string> components(const std::string& path) {
  std::deque<std::string> parts;
  for (std::string::size_type start = 0; start <= path.size();) {
    std::string::size_type end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string path;
  for (const std::string& part : parts) path += "/" + part;
  return path.empty() ? "/" : path;
}

// Where the link `link` (an absolute path without links above it) leads: resolved through every
// link on the way as the kernel would, and lexically past names that do not exist. None for a
// loop, which leads nowhere.
std::optional<std::string> link_destination(const std::string& link) {
  std::vector<std::string> done;
  for (const std::string& part : components(fs::path(link).parent_path().string())) {
    done.push_back(part);
  }
  std::error_code ec;
  const std::string target = fs::read_symlink(link, ec).string();
  if (!target.empty() && target[0] == '/') done.clear();
  std::deque<std::string> todo = components(target);
  int hops = 1;
  while (!todo.empty()) {
    const std::string part = todo.front();
    todo.pop_front();
    if (part == "..") {
      if (!done.empty()) done.pop_back();
      continue;
    }
    done.push_back(part);
    const std::string path = joined(done);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    if (++hops > kMaxLinkHops) return std::nullopt;
    const std::string next = fs::read_symlink(path, ec).string();
    done.pop_back();
    if (!next.empty() && next[0] == '/') done.clear();
    std::deque<std::string> more = components(next);
    todo.insert(todo.begin(), more.begin(), more.end());
  }
  return joined(done);
}

// The links below `bundle` (a real path) that lead out of it, each with where it leads.
std::vector<std::string> escaping_links(const std::string& bundle) {
  std::vector<std::string> found;
  for (const auto& [path, node] : snapshot(bundle)) {
    if (node.type != 'l') continue;
    const std::optional<std::string> to =
        link_destination(std::string(bundle).append("/").append(path));
    if (to && *to != bundle && to->rfind(bundle + "/", 0) != 0) {
      found.push_back(path + " -> " + node.data + " leads to " + *to);
    }
  }
  return found;
}

// ---- processes as an ordinary user ------------------------------------------------------------

// `argv` (emulated() applied) as the ordinary user runs it: through setpriv as the user nobody
// when this runs as root, as it is otherwise.
std::vector<std::string> as_ordinary_user(const std::vector<std::string>& argv) {
  std::vector<std::string> command;
  if (::geteuid() == 0) {
    const std::string id = std::to_string(kNobody);
    command = {kSetpriv, "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
  }
  const std::vector<std::string> inner = emulated(argv);
  command.insert(command.end(), inner.begin(), inner.end());
  return command;
}

// Gives `path` and everything below it to the user nobody, when this runs as root.
void give_to_nobody(const std::string& path) {
  if (::geteuid() != 0) return;
  EXPECT_EQ(::lchown(path.c_str(), kNobody, kNobody), 0) << path;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    EXPECT_EQ(::lchown(it->path().c_str(), kNobody, kNobody), 0) << it->path();
  }
}

// Runs the launcher file `launcher` as the ordinary user, from the sandbox's home as a file
// manager would; no temporary archive may be left.
ProcessResult launch_as_user(const std::string& launcher, const LaunchSandbox& sandbox) {
  TempArchiveWatch watch;
  ProcessResult run = run_process(as_ordinary_user({launcher}), sandbox.env, sandbox.home);
  EXPECT_EQ(watch.new_archives(), std::vector<std::string>{});
  return run;
}

// This process's own environment: npm finds its cache, its configuration and the registry there.
std::vector<std::string> own_environment() {
  std::vector<std::string> env;
  for (char** variable = environ; *variable != nullptr; ++variable) env.push_back(*variable);
  return env;
}

// Runs `argv` in `cwd` as run_process does, for as long as it takes (the command bounds its own
// time), with its output in the files `log_prefix` + ".out" and ".err".
ProcessResult run_to_its_end(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env, const std::string& cwd,
                             const std::string& log_prefix) {
  const StartedProcess started = start_process(argv, env, cwd, log_prefix);
  ProcessResult result;
  int status = 0;
  while (::waitpid(started.pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = read_file(started.out_path);
  result.err = read_file(started.err_path);
  return result;
}

// ---- the bundles ------------------------------------------------------------------------------

// The npm tree of real_trees/node_app (package.json, package-lock.json, node_modules), installed
// with `npm ci` once per build folder below REAL_TREES_WORK_DIR, and again when the manifest or
// the lock file changed; tests that want it at the same time wait on a lock. Returns the folder;
// "" after failing the test, when npm could not install it.
std::string installed_node_tree() {
  const std::string source = std::string(REAL_TREES_SOURCE_DIR) + "/node_app";
  std::string work = std::string(REAL_TREES_WORK_DIR) + "/node_app";
  const std::string stamp = work + ".installed";  // the manifest and lock it was installed from
  std::error_code ec;
  fs::create_directories(REAL_TREES_WORK_DIR, ec);
  UniqueFd lock(::open((work + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!lock.valid() || ::flock(lock.get(), LOCK_EX) != 0) {
    ADD_FAILURE() << "cannot lock " << work << ".lock: " << std::strerror(errno);
    return "";
  }
  const std::string wanted =
      read_file(source + "/package.json") + read_file(source + "/package-lock.json");
  if (fs::is_regular_file(stamp, ec) && read_file(stamp) == wanted &&
      fs::is_directory(work + "/node_modules", ec)) {
    return work;
  }
  fs::remove(stamp, ec);
  fs::remove_all(work, ec);
  fs::create_directories(work, ec);
  for (const char* file : {"package.json", "package-lock.json"}) {
    write_file(work + "/" + file, read_file(source + "/" + file));
  }
  // No install scripts: the tree is what the packages ship, and nothing of it runs here.
  const ProcessResult installed = run_to_its_end(
      {"/usr/bin/timeout", kNpmTimeout, "npm", "ci", "--ignore-scripts", "--no-audit", "--no-fund"},
      own_environment(), work, work + ".npm");
  if (installed.status != 0) {
    ADD_FAILURE() << "npm ci in " << work << " failed with status " << installed.status
                  << " (npm comes with the nodejs package; the registry must be reachable)\n"
                  << installed.out << installed.err;
    return "";
  }
  write_file(stamp, wanted);
  return work;
}

// The bundle of the Node.js program below `stage`: the small bundle, and in app/ the npm tree
// `tree` with the program bin/app.js. Two files get modes of their own, which a tar payload
// keeps. Returns the bundle folder.
std::string make_node_bundle(const std::string& stage, const std::string& tree) {
  std::string bundle = stage + "/" + kBundleName;
  make_small_bundle(bundle);
  fs::create_directories(bundle + "/app");
  const ProcessResult copied =
      run_process({"/bin/cp", "-a", tree + "/package.json", tree + "/package-lock.json",
                   tree + "/node_modules", bundle + "/app/"},
                  tool_environment());
  EXPECT_EQ(copied.status, 0) << copied.err;
  write_file(bundle + "/app/bin/app.js",
             read_file(std::string(REAL_TREES_SOURCE_DIR) + "/node_app/bin/app.js"), 0750);
  EXPECT_EQ(::chmod((bundle + "/app/package-lock.json").c_str(), 0640), 0);
  return bundle;
}

// Sets the modification time of everything below `dir`, and of `dir`, to `seconds`; links get
// their own.
void set_times(const std::string& dir, std::int64_t seconds) {
  std::vector<std::string> paths;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    paths.push_back(it->path().string());
  }
  paths.push_back(dir);
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  // Deepest first: setting a folder's time after its contents keeps it.
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
    EXPECT_EQ(::utimensat(AT_FDCWD, it->c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << *it;
  }
}

// Packs the bundle folder below `stage` with `command` (run from `stage`, writing "$OUT"), and
// writes it behind the bare image as `launcher`. Returns whether that worked.
bool pack_with_tool(const std::string& stage, const std::string& command,
                    const std::string& launcher) {
  const std::string payload = stage + "/../payload.tar.gz";
  const ProcessResult packed =
      run_process({"/bin/sh", "-c", "cd \"$1\" && OUT=\"$2\" && " + command, "sh", stage, payload},
                  tool_environment());
  EXPECT_EQ(packed.status, 0) << command << ": " << packed.err;
  if (packed.status != 0) return false;
  write_launcher_file(launcher, LAUNCHER_IMAGE, read_file(payload));
  std::error_code ec;
  fs::remove(payload, ec);
  return true;
}

class RealTrees : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(kUmask);
    if (::geteuid() == 0 && ::access(kSetpriv, X_OK) != 0) {
      FAIL() << kSetpriv << " is missing (util-linux, in scripts/packages-test.txt): the launches "
             << "run as an ordinary user";
    }
    // The ordinary user reaches its folders through this one.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    give_to_nobody(dir_ / "sandbox");
  }
  void TearDown() override { ::umask(old_umask_); }

  /// A new folder `name` below the test's folder, owned by the ordinary user; its real path.
  std::string user_folder(const std::string& name) {
    fs::create_directories(dir_ / name);
    give_to_nobody(dir_ / name);
    return real_path(dir_ / name);
  }

  TempDir dir_;
  LaunchSandbox sandbox_{dir_ / "sandbox"};
  mode_t old_umask_ = 0;
};

// ---- a real application tree ------------------------------------------------------------------

// A Node.js program with the tree that npm installs for it, which nobody here wrote: about 4,400
// names, 2,500 of them longer than 100 bytes in the payload, the .bin links into the packages,
// executable scripts among plain files. Packed by mklauncher and by the tar tools, each payload
// unpacks as its source, the program runs from the unpacked bundle, and so does a .bin link.
TEST_F(RealTrees, NodeProgramWithItsNpmTreeUnpacksAndRuns) {
  const std::string tree = installed_node_tree();
  ASSERT_FALSE(tree.empty());
  const std::string stage = dir_ / "stage";
  const std::string source = make_node_bundle(stage, tree);
  ASSERT_FALSE(HasFailure());

  struct Case {
    const char* name;
    const char* tool;     // /usr/bin/<tool> packs it; "" for mklauncher
    const char* command;  // writes "$OUT" from the folder that holds ./corvexiaclientsos
    Modes modes;
  };
  const Case cases[] = {
      {"mklauncher", "", "", Modes::kNormalised},
      {"GNU tar, gnu format", "tar", "tar --format=gnu -czf \"$OUT\" ./corvexiaclientsos",
       Modes::kArchived},
      {"GNU tar, posix format", "tar", "tar --format=posix -czf \"$OUT\" ./corvexiaclientsos",
       Modes::kArchived},
      {"bsdtar", "bsdtar", "bsdtar -czf \"$OUT\" ./corvexiaclientsos", Modes::kArchived},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string apps = user_folder("apps" + std::to_string(n++));
    const std::string launcher = apps + "/node-app.run";
    if (*c.tool == '\0') {
      // No SOURCE_DATE_EPOCH: every member keeps its own time.
      const ProcessResult packed = run_mklauncher({LAUNCHER_IMAGE, source, launcher});
      EXPECT_EQ(packed.status, 0) << packed.err;
      if (packed.status != 0) continue;
    } else if (::access((std::string("/usr/bin/") + c.tool).c_str(), X_OK) != 0) {
      ADD_FAILURE() << c.tool << " is not installed (scripts/packages-test.txt lists it)";
      continue;
    } else if (!pack_with_tool(stage, c.command, launcher)) {
      continue;
    }
    give_to_nobody(apps);

    const ProcessResult verified = run_mklauncher({"verify", launcher});
    EXPECT_EQ(verified.status, 0) << first_lines(verified.err);
    const ProcessResult run = launch_as_user(launcher, sandbox_);
    EXPECT_EQ(first_lines(run.out), "");
    EXPECT_EQ(run.status, 0);
    const std::string bundle = apps + "/" + kBundleName;
    if (!fs::is_directory(bundle)) {
      ADD_FAILURE() << "nothing unpacked";
      continue;
    }
    expect_none(bundle_differences(source, bundle, c.modes), "the unpacked tree");
    expect_none(escaping_links(bundle), "links that lead out of the bundle");

    // node is a program of the host: under the emulator too it runs as it is (emulated() leaves
    // it alone), on the tree that the emulated launch unpacked.
    std::vector<std::string> env = sandbox_.env;
    env.push_back("NODE_NO_WARNINGS=1");  // the SDK's notice about newer Node.js versions
    const ProcessResult app =
        run_process(as_ordinary_user({"/usr/bin/env", "node", "app/bin/app.js"}), env, bundle);
    EXPECT_EQ(app.status, 0) << app.err;
    EXPECT_EQ(app.out, kAppOutput);
    // A .bin link of npm's, run by its name: the link, its target's execute bit and its
    // "#!/usr/bin/env node" line.
    const ProcessResult bin_link =
        run_process(as_ordinary_user({bundle + "/app/node_modules/.bin/semver", "-r", "^1.0.0",
                                      "0.9.0", "1.2.3", "2.0.0"}),
                    env, bundle);
    EXPECT_EQ(bin_link.status, 0) << bin_link.err;
    EXPECT_EQ(bin_link.out, "1.2.3\n");
    std::error_code ec;
    fs::remove_all(apps, ec);
  }
}

// ---- files of any size, and files with holes ------------------------------------------------

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// Whether the files `a` and `b` hold the same bytes (holes read as zeros), read in step.
bool same_bytes(const std::string& a, const std::string& b) {
  const UniqueFd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
  const UniqueFd fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fa.valid() || !fb.valid()) return false;
  std::vector<char> ba(std::size_t{1} << 20);
  std::vector<char> bb(ba.size());
  for (;;) {
    const long long na = read_full(fa.get(), ba.data(), ba.size());
    const long long nb = read_full(fb.get(), bb.data(), bb.size());
    if (na != nb || na < 0) return false;
    if (na == 0) return true;
    if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0) return false;
  }
}

// Bytes that the file `path` takes on its file system.
std::uint64_t allocated(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
}

// Files that the launch unpacked before it took files of 2 GiB or more: a disk image of 5 GiB with
// 12 KiB of data (at its start, its middle and its end) and a model of 2.5 GiB. Packed by
// mklauncher and as payloads of GNU tar (posix format, -S) and bsdtar, each installs equal, the
// disk image with its holes, and verify agrees.
TEST_F(RealTrees, FilesOfAnySizeAndFilesWithHoles) {
  const std::string stage = dir_ / "stage";
  const std::string source = stage + "/" + kBundleName;
  make_small_bundle(source);
  const std::string image = source + "/res/disk.img";
  {
    const UniqueFd fd(::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid());
    const std::string block(4096, 'd');
    for (const std::uint64_t at : {std::uint64_t{0}, 5 * kGiB / 2, 5 * kGiB - block.size()}) {
      ASSERT_EQ(pwrite_all(fd.get(), block.data(), block.size(), at), 0);
    }
  }
  ASSERT_LT(allocated(image), kGiB) << "this file system keeps no holes";
  // 16 KiB of random bytes over and over: deflate finds them again within its window, so that
  // the single-threaded gzip of the tar tools packs 2.5 GiB in seconds; not zeros, so not holes.
  const std::string model = source + "/res/model.bin";
  {
    const std::string chunk = [] {
      std::string bytes(16384, '\0');
      std::uint32_t x = 12345;
      for (char& c : bytes) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
      return bytes;
    }();
    const UniqueFd fd(::open(model.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid());
    std::string piece;
    for (int i = 0; i < 64; ++i) piece += chunk;  // 1 MiB
    for (std::uint64_t at = 0; at < 5 * kGiB / 2; at += piece.size()) {
      ASSERT_EQ(write_all(fd.get(), piece.data(), piece.size()), 0);
    }
  }

  struct Case {
    const char* name;
    const char* command;  // writes "$OUT" from the folder that holds ./corvexiaclientsos; "": us
  };
  const Case cases[] = {
      {"mklauncher", ""},
      {"GNU tar, posix format",
       "tar --format=posix -S -I 'gzip -1' -cf \"$OUT\" ./corvexiaclientsos"},
      {"bsdtar", "bsdtar --options gzip:compression-level=1 -czf \"$OUT\" ./corvexiaclientsos"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string apps = user_folder("large" + std::to_string(n++));
    const std::string launcher = apps + "/large.run";
    if (*c.command == '\0') {
      const ProcessResult packed =
          run_mklauncher({"--level", "1", LAUNCHER_IMAGE, source, launcher});
      ASSERT_EQ(packed.status, 0) << packed.err;
    } else if (!pack_with_tool(stage, c.command, launcher)) {
      continue;
    }
    give_to_nobody(apps);
    const ProcessResult verified = run_mklauncher({"verify", launcher});
    EXPECT_EQ(verified.status, 0) << first_lines(verified.err);
    const ProcessResult run = launch_as_user(launcher, sandbox_);
    EXPECT_EQ(run.status, 0) << first_lines(run.out);
    const std::string bundle = apps + "/" + kBundleName;
    for (const char* name : {"res/disk.img", "res/model.bin"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(fs::file_size(bundle + "/" + name), fs::file_size(source + "/" + name));
      EXPECT_TRUE(same_bytes(source + "/" + name, bundle + "/" + name));
    }
    EXPECT_LT(allocated(bundle + "/res/disk.img"), kGiB) << "the disk image lost its holes";
    std::error_code ec;
    fs::remove_all(apps, ec);
  }
}

// ---- a drive without links -----------------------------------------------------------------

// An exFAT file system of `size` bytes in the image `image`, mounted on `dir` through
// exfat-fuse (the kernel here has no exfat module) for the user nobody, as a desktop mounts a
// USB stick for its user; unmounted when the object goes. Needs root, a loop device and FUSE.
class ExfatDrive {
 public:
  ExfatDrive(const std::string& image, const std::string& dir, std::uint64_t size) : dir_(dir) {
    if (!mounts_.skip_reason().empty()) {
      skip_reason_ = mounts_.skip_reason();
      return;
    }
    for (const char* tool :
         {"/usr/sbin/mkfs.exfat", "/usr/sbin/mount.exfat-fuse", "/usr/sbin/losetup", "/dev/fuse"}) {
      if (::access(tool, F_OK) != 0) {
        skip_reason_ = std::string(tool) + " is missing (exfatprogs, exfat-fuse, util-linux)";
        return;
      }
    }
    write_file(image, "");
    fs::resize_file(image, size);
    fs::create_directories(dir);
    const ProcessResult made = run_process({"/usr/sbin/mkfs.exfat", image}, tool_environment());
    const ProcessResult loop =
        run_process({"/usr/sbin/losetup", "--find", "--show", image}, tool_environment());
    if (made.status != 0 || loop.status != 0 || lines_of(loop.out).empty()) {
      skip_reason_ = "no exFAT image on a loop device: " + made.err + loop.err;
      return;
    }
    device_ = lines_of(loop.out).front();
    const std::string id = std::to_string(kNobody);
    const ProcessResult mounted =
        run_process({"/usr/sbin/mount.exfat-fuse", "-o", "uid=" + id + ",gid=" + id + ",umask=022",
                     device_, dir},
                    tool_environment());
    if (mounted.status != 0) {
      skip_reason_ = "cannot mount the exFAT image through FUSE: " + mounted.err;
      return;
    }
    mounted_ = true;
  }
  ExfatDrive(const ExfatDrive&) = delete;
  ExfatDrive& operator=(const ExfatDrive&) = delete;
  ~ExfatDrive() {
    if (mounted_) {
      EXPECT_EQ(PrivateMounts::unmount(dir_), "");
    }
    if (!device_.empty()) run_process({"/usr/sbin/losetup", "-d", device_}, tool_environment());
  }
  const std::string& skip_reason() const { return skip_reason_; }

 private:
  PrivateMounts mounts_;
  std::string dir_;
  std::string device_;
  bool mounted_ = false;
  std::string skip_reason_;
};

// What differs between the tree `source` and its copy `unpacked` on a drive without links: each
// file and folder is there with its bytes, each symbolic link of `source` is a copy of what it
// leads to. (Modes and times are the drive's: exFAT keeps neither.)
std::vector<std::string> copy_differences(const std::string& source, const std::string& unpacked) {
  std::vector<std::string> differences;
  for (const auto& [path, node] : snapshot(source)) {
    if (path == "." || path == kTemplateName) continue;
    const std::string there = std::string(unpacked).append("/").append(path);
    struct stat st {};
    if (::lstat(there.c_str(), &st) != 0) {
      differences.push_back(path + ": missing (" + describe(node) + ")");
      continue;
    }
    char type = node.type;
    std::string data = node.data;
    if (node.type == 'l') {  // a copy of what it leads to
      std::error_code ec;
      const fs::path target = fs::canonical(fs::path(source) / path, ec);
      type = fs::is_directory(target, ec) ? 'd' : 'f';
      data = type == 'f' ? read_file(target.string()) : "";
    }
    if ((type == 'd') != S_ISDIR(st.st_mode) || (type == 'f') != S_ISREG(st.st_mode)) {
      differences.push_back(path + ": not a " + (type == 'd' ? "folder" : "file"));
    } else if (type == 'f' && read_file(there) != data) {
      differences.push_back(path + ": other contents");
    }
  }
  return differences;
}

// A USB stick formatted exFAT, which has no symbolic links: the npm tree's .bin links and the
// sample's bundle install on it as copies of what they lead to, the program runs from the drive,
// and a relaunch of a changed bundle updates it in place.
TEST_F(RealTrees, InstallsOnAnExfatDriveWithCopiesForLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a drive needs root";
  const std::string tree = installed_node_tree();
  ASSERT_FALSE(tree.empty());
  const std::string stage = dir_ / "stage";
  const std::string source = make_node_bundle(stage, tree);
  ASSERT_FALSE(HasFailure());
  fs::create_directories(source + "/lib/real");
  write_file(source + "/lib/real/libx.so.1", "library\n");
  fs::create_symlink("libx.so.1", source + "/lib/real/libx.so");
  fs::create_symlink("real", source + "/lib/current");  // a link to a folder, which holds a link

  const std::string drive = dir_ / "drive";
  ExfatDrive exfat(dir_ / "exfat.img", drive, std::uint64_t{1} << 30);
  if (!exfat.skip_reason().empty()) GTEST_SKIP() << exfat.skip_reason();
  const std::string launcher = drive + "/node-app.run";
  ProcessResult packed = run_mklauncher({LAUNCHER_IMAGE, source, launcher});
  ASSERT_EQ(packed.status, 0) << packed.err;

  ProcessResult run = launch_as_user(launcher, sandbox_);
  EXPECT_EQ(first_lines(run.out), "");
  EXPECT_EQ(run.status, 0);
  const std::string bundle = drive + "/" + kBundleName;
  expect_none(copy_differences(source, bundle), "the tree on the exFAT drive");
  std::vector<std::string> env = sandbox_.env;
  env.push_back("NODE_NO_WARNINGS=1");
  const ProcessResult app =
      run_process(as_ordinary_user({"/usr/bin/env", "node", "app/bin/app.js"}), env, bundle);
  EXPECT_EQ(app.status, 0) << app.err;
  EXPECT_EQ(app.out, kAppOutput);
  const ProcessResult client =
      run_process(as_ordinary_user({bundle + "/bin/corvexiaclientsos"}), sandbox_.env, bundle);
  EXPECT_EQ(client.status, 0) << client.err;

  // The next version: a changed file and a changed link, over the installed one.
  write_file(source + "/README", "version 2\n");
  write_file(source + "/lib/real/libx.so.2", "library 2\n");
  fs::remove(source + "/lib/real/libx.so");
  fs::create_symlink("libx.so.2", source + "/lib/real/libx.so");
  packed = run_mklauncher({LAUNCHER_IMAGE, source, launcher});
  ASSERT_EQ(packed.status, 0) << packed.err;
  run = launch_as_user(launcher, sandbox_);
  EXPECT_EQ(first_lines(run.out), "");
  EXPECT_EQ(run.status, 0);
  expect_none(copy_differences(source, bundle), "the updated tree on the exFAT drive");
}

// ---- a shared library through its soname link -------------------------------------------------

// A client linked against libgreet.so.1, found through its run path $ORIGIN/../lib: the bundle
// ships lib/libgreet.so.1.0.0 with the links libgreet.so.1 and libgreet.so, as a build installs
// them. Packed by mklauncher and launched, the client runs from the unpacked bundle and prints
// the library's greeting: the soname link came through.
TEST_F(RealTrees, ClientLoadsItsLibraryThroughTheSonameLink) {
  const std::string stage = dir_ / "stage";
  const std::string source = stage + "/" + kBundleName;
  make_small_bundle(source);
  write_file(source + "/bin/corvexiaclientsos", read_file(GREET_CLIENT), 0755);
  const std::string built = GREET_LIBRARY_DIR;
  write_file(source + "/lib/" + GREET_LIBRARY_NAME, read_file(built + "/" + GREET_LIBRARY_NAME),
             0755);
  for (const char* link : {"libgreet.so.1", "libgreet.so"}) {
    std::error_code ec;
    fs::copy_symlink(built + "/" + link, source + "/lib/" + link, ec);
    ASSERT_FALSE(ec) << "the build made no link " << built << "/" << link << ": " << ec.message();
  }
  ASSERT_EQ(fs::read_symlink(source + "/lib/libgreet.so.1"), "libgreet.so.1.0.0");
  ASSERT_EQ(fs::read_symlink(source + "/lib/libgreet.so"), "libgreet.so.1");

  const std::string apps = user_folder("apps");
  const std::string launcher = apps + "/greet.run";
  const ProcessResult packed = run_mklauncher({LAUNCHER_IMAGE, source, launcher});
  ASSERT_EQ(packed.status, 0) << packed.err;
  give_to_nobody(apps);
  const ProcessResult verified = run_mklauncher({"verify", launcher});
  EXPECT_EQ(verified.status, 0) << first_lines(verified.err);
  const ProcessResult run = launch_as_user(launcher, sandbox_);
  EXPECT_EQ(first_lines(run.out), "");
  EXPECT_EQ(run.status, 0);
  const std::string bundle = apps + "/" + kBundleName;
  ASSERT_TRUE(fs::is_directory(bundle)) << "nothing unpacked";
  expect_none(bundle_differences(source, bundle, Modes::kNormalised), "the unpacked tree");

  const std::string client = bundle + "/bin/corvexiaclientsos";
  if (under_emulator()) {
    // The emulator runs the client, but its loader and C library must be those of its machine,
    // where its program header says.
    const ProcessResult headers = run_process(
        {"/usr/bin/readelf", "--program-headers", "--wide", client}, tool_environment());
    const std::string key = "[Requesting program interpreter: ";
    const std::string::size_type at = headers.out.find(key);
    ASSERT_NE(at, std::string::npos) << "no loader named: " << headers.out;
    const std::string loader =
        headers.out.substr(at + key.size(), headers.out.find(']', at) - at - key.size());
    if (::access(loader.c_str(), R_OK) != 0) {
      GTEST_SKIP() << "the unpacked client is dynamically linked for another machine, and its "
                   << "loader " << loader << " is not installed here (the C library of that "
                   << "machine's multiarch packages brings it): the launch was checked, the "
                   << "client's run is not";
    }
  }
  const ProcessResult greeted = run_process(as_ordinary_user({client}), sandbox_.env, bundle);
  EXPECT_EQ(greeted.status, 0) << greeted.err;
  EXPECT_EQ(greeted.out, "hello from libgreet.so.1\n");
}

// ---- hostile payloads -------------------------------------------------------------------------

std::string file_line(const std::string& name, const char* mode, const std::string& text = "x") {
  return "file\t" + name + "\t" + mode + "\t" + text + "\n";
}
std::string dir_line(const std::string& name, const char* mode) {
  return "dir\t" + name + "\t" + mode + "\n";
}
std::string symlink_line(const std::string& name, const std::string& target) {
  return "symlink\t" + name + "\t" + target + "\n";
}
std::string hardlink_line(const std::string& name, const std::string& target) {
  return "hardlink\t" + name + "\t" + target + "\n";
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Hand-made members, for what Python's tarfile never writes.
// A header whose bytes were changed after its checksum was set.
std::string with_bad_checksum(const untar_test::TarEntry& entry) {
  std::string header = untar_test::tar_header(entry);
  header[tar::kMode.offset] = '7';
  return header + untar_test::tar_data(entry);
}

// A header whose checksum is the sum of its bytes taken as signed, as some old writers did.
std::string signed_checksum(const untar_test::TarEntry& entry) {
  std::string header = untar_test::tar_header(entry);
  untar_test::set_checksum(header, true);
  return header + untar_test::tar_data(entry);
}

// The header of `entry` alone, with `field` written into its size field.
std::string with_size_field(untar_test::TarEntry entry, const std::string& field) {
  entry.size_field = field;
  return untar_test::tar_header(entry);
}

// The gzip stream itself damaged in its middle, and cut short.
std::string damaged_in_the_middle(const std::string& gz) {
  std::string damaged = gz;
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x55);
  return damaged;
}
std::string cut_in_half(const std::string& gz) { return gz.substr(0, gz.size() / 2); }

// The paths below `dir`, relative to it; links are listed, never followed. None when there is no
// folder `dir`.
std::set<std::string> names_below(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.insert(it->path().lexically_relative(dir).string());
  }
  return names;
}

// The names directly in `dir`.
std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

// Payloads that try to reach out of the folder they are launched from, or that are broken, each
// the small bundle followed by its hostile members: written by Python's tarfile, and by hand for
// what tarfile never writes (bad checksums, cut headers and data, sizes out of range, extension
// members that name ".."). Each is launched as the ordinary user from a folder D inside a jail
// folder J, beside a folder J/outside and a file J/etc/passwd that the user could write: the
// launch ends with its status and exact lines, nothing in J but D/corvexiaclientsos (and what a
// row names beside it in D) may appear or change, no link in the bundle folder may lead out of
// it, nothing is left in "/tmp", and the launch's verdict is verify's. Then the small bundle's
// own launcher file, launched in D, gives the whole bundle.
TEST_F(RealTrees, HostilePayloadsStayInTheirFolder) {
  using untar_test::tar_file;
  using untar_test::TarEntry;
  const std::string p = kPrefix;
  // ".." as the 105th byte of the name, past the 100 bytes of the name field.
  const std::string climbing = p + "res/" + std::string(80, 'n') + "/../../../../outside/escaped";
  ASSERT_GT(climbing.find(".."), 99u);
  const std::string end = untar_test::zero_block() + untar_test::zero_block();
  const std::string long_name = p + "res/" + std::string(76, 'n');  // 100 bytes
  const TarEntry long_link{"././@LongLink",
                           tar::kTypeGnuLongName,
                           "./corvexiaclientsos/../../outside/long\n",
                           0644,
                           "",
                           ""};
  const TarEntry pax{
      "./PaxHeaders/x", tar::kTypePaxHeader, "30 path=../../outside/pax-name\n", 0644, "", ""};
  const TarEntry big_file = tar_file(p + "res/big", std::string(2000, 'b'));
  const char* const kUnzipFailed = "[ERROR] unzip file failed\n";
  // The fields in the order a row reads, not the order that packs them best.
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding)
    const char* name;
    const char* format;   // how Python's tarfile writes long names: "gnu" or "pax"
    std::string members;  // hostile_tar.py's lines; "@J@" stands for the jail folder
    int want_status;      // the launch's; verify says 0 for 0, 1 for 255
    std::map<std::string, mode_t> modes = {};  // below the bundle folder, as they must be
    std::vector<std::string> absent = {};      // below the bundle folder: never written
    // Hand-made bytes after tarfile's members, end blocks included; when set, tarfile's archive
    // ends after its last member.
    std::string raw = {};
    // The launcher's lines where they are not "" for status 0 and the unzip step's line for 255;
    // "@D@" stands for D.
    const char* want_out = nullptr;
    std::vector<std::string> beside = {};   // made in D beside the bundle folder; "@J@" for J
    std::vector<std::string> present = {};  // below the bundle folder: written
    std::string (*damage)(const std::string& gz) = nullptr;  // done to the gzip payload
    int verify_status = -1;  // verify's where it differs from the launch's (-1: it does not)
  };
  const Case cases[] = {
      // Names that leave the destination.
      {"a name with ../ out of the destination", "pax", file_line("../outside/dotdot", "0644"),
       255},
      {"a name climbing out through a/../../", "pax",
       file_line(p + "a/../../../outside/climb", "0644"), 255},
      {"a folder out of the destination", "pax", dir_line(p + "../../outside/folder/", "0755"),
       255},
      {"a pax path that climbs out after its 99th byte", "pax", file_line(climbing, "0644"), 255},
      {"a GNU long name that climbs out after its 99th byte", "gnu", file_line(climbing, "0644"),
       255},
      // Long names are taken whole, and judged whole.
      {"a GNU long-name member naming ../",
       "pax",
       "",
       255,
       {},
       {},
       untar_test::tar_header(long_link) + untar_test::tar_data(long_link) +
           untar_test::tar_header(tar_file(p + "res/long-stub", "x")) +
           untar_test::tar_data(tar_file(p + "res/long-stub", "x")) + end},
      {"a pax header naming ../",
       "pax",
       "",
       255,
       {},
       {},
       untar_test::tar_header(pax) + untar_test::tar_data(pax) +
           untar_test::tar_header(tar_file(p + "res/pax-stub", "x")) +
           untar_test::tar_data(tar_file(p + "res/pax-stub", "x")) + end},
      // Below a destination an absolute name stays inside it, as GNU tar puts it.
      {"an absolute name",
       "pax",
       file_line("@J@/outside/absolute", "0644"),
       0,
       {},
       {},
       {},
       nullptr,
       {"@J@/outside/absolute"}},
      // The running launcher's own file: the kernel keeps it from being written. verify cannot
      // know the name the launcher file will have: it warns of a member outside the bundle
      // folder.
      {"a member naming the launcher file itself",
       "pax",
       file_line("./app.run", "0755"),
       255,
       {},
       {},
       {},
       "[ERROR] cannot write @D@/app.run: Text file busy\n[ERROR] unzip file failed\n",
       {},
       {},
       nullptr,
       0},
      // Links that lead out, and what is written through them.
      {"an absolute link", "pax", symlink_line(p + "res/abs", "@J@/outside"), 0},
      {"a link that leaves the bundle folder with ../", "pax",
       symlink_line(p + "res/up", "../../../outside"), 0},
      {"a link, then a file written through it", "pax",
       symlink_line(p + "res/through", "../../../outside") +
           file_line(p + "res/through/planted", "0644"),
       0},
      {"an absolute link, then a file named through it",
       "pax",
       symlink_line(p + "res/link", "@J@/outside") + file_line(p + "res/link/planted", "0644"),
       0,
       {},
       {},
       {},
       nullptr,
       {},
       {"res/link", "res/link/planted"}},
      {"a link to a folder, then a file below it",
       "pax",
       symlink_line(p + "res/to-bin", "../bin") + file_line(p + "res/to-bin/planted", "0755"),
       0,
       {},
       {"bin/planted"}},
      {"a folder, then a link of the same name", "pax",
       dir_line(p + "res/was-a-folder/", "0755") +
           symlink_line(p + "res/was-a-folder", "@J@/outside"),
       0},
      {"link loops", "pax",
       symlink_line(p + "res/a", "b") + symlink_line(p + "res/b", "a") +
           symlink_line(p + "res/self", "self") + symlink_line(p + "res/through-loop", "a/x"),
       0},
      // res/up leads to the bundle folder, which is fine; the others climb past it through
      // res/up, while their own text, read without the links, stays inside.
      {"chained links that escape only through another link", "pax",
       symlink_line(p + "res/up", "..") + symlink_line(p + "res/up2", "up") +
           symlink_line(p + "res/escape", "up/../../outside") +
           symlink_line(p + "res/escape2", "up2/../..") +
           symlink_line(p + "res/beside", "up/../etc"),
       0},
      {"a hard link to ../../etc/passwd from the bundle folder", "pax",
       hardlink_line(p + "res/passwd", p + "../../etc/passwd"), 0},
      {"a hard link to an absolute name", "pax", hardlink_line(p + "res/passwd", "@J@/etc/passwd"),
       0},
      {"set-user-ID, set-group-ID and sticky bits",
       "pax",
       file_line(p + "res/setuid", "4755") + file_line(p + "res/setgid", "2755") +
           file_line(p + "res/sticky", "1644") + dir_line(p + "res/setgid-folder/", "2775") +
           dir_line(p + "res/sticky-folder/", "1777"),
       0,
       {{"res/setuid", 0755},
        {"res/setgid", 0755},
        {"res/sticky", 0644},
        {"res/setgid-folder", 0755},
        {"res/sticky-folder", 0755}}},
      // Headers and data that are broken.
      {"a name of 100 bytes without NUL",
       "pax",
       "",
       0,
       {},
       {},
       untar_test::tar_header(tar_file(long_name, "x")) +
           untar_test::tar_data(tar_file(long_name, "x")) + end,
       nullptr,
       {},
       {long_name.substr(p.size())}},
      {"a bad checksum",
       "pax",
       "",
       255,
       {},
       {},
       with_bad_checksum(tar_file(p + "res/bad", "x")) + end},
      {"a checksum over signed bytes",
       "pax",
       "",
       255,
       {},
       {},
       signed_checksum(tar_file(p + "res/caf\xe9", "x")) + end},
      {"a header cut short",
       "pax",
       "",
       255,
       {},
       {},
       untar_test::tar_header(big_file).substr(0, 300)},
      {"data cut short",
       "pax",
       "",
       255,
       {},
       {},
       untar_test::tar_header(big_file) + std::string(1000, 'b')},
      {"a size of 2^31 bytes",
       "pax",
       "",
       255,
       {},
       {},
       with_size_field(big_file, "20000000000") + end},
      // GNU's binary form of a number is read: here it says 0 bytes.
      {"a size in base-256",
       "pax",
       "",
       0,
       {},
       {},
       with_size_field(big_file, "\x80") + end,
       nullptr,
       {},
       {"res/big"}},
      // The gzip stream itself.
      {"the gzip stream damaged in its middle",
       "pax",
       "",
       255,
       {},
       {},
       {},
       nullptr,
       {},
       {},
       damaged_in_the_middle},
      {"the gzip stream cut short", "pax", "", 255, {}, {}, {}, nullptr, {}, {}, cut_in_half},
  };

  const std::string stage = dir_ / "stage";
  const std::string source = stage + "/" + kBundleName;
  make_small_bundle(source);
  const std::string script = std::string(REAL_TREES_SOURCE_DIR) + "/hostile_tar.py";
  // Writes the archive of the small bundle followed by `members` (tarfile's) and `raw` (by hand)
  // into `archive`; returns whether that worked.
  const auto make_archive = [&](const std::string& format, const std::string& members,
                                const std::string& raw, const std::string& archive) {
    const std::string members_file = dir_ / "members.txt";
    write_file(members_file, members);
    const ProcessResult made = run_process(
        {"/bin/sh", "-c", "exec python3 \"$1\" \"$2\" \"$3\" ${6:+\"$6\"} <\"$4\" >\"$5\"", "sh",
         script, format, stage, members_file, archive, raw.empty() ? "" : "open"},
        tool_environment());
    EXPECT_EQ(made.status, 0) << made.err;
    if (made.status != 0) return false;
    if (!raw.empty()) write_file(archive, read_file(archive) + raw);
    return true;
  };
  // The small bundle's own payload, for the launch after each hostile one.
  ASSERT_TRUE(make_archive("pax", "", "", dir_ / "good.tar"));
  const std::string good_payload = gzip(read_file(dir_ / "good.tar"));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(dir_ / "jail", ec);
    const std::string jail = user_folder("jail");
    const std::string d = jail + "/d";
    write_file(jail + "/outside/secret", "the jail's secret\n");
    write_file(jail + "/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
    fs::create_directories(d);

    if (!make_archive(c.format, replace_all(c.members, "@J@", jail), c.raw, dir_ / "hostile.tar")) {
      continue;
    }
    std::string payload = gzip(read_file(dir_ / "hostile.tar"));
    if (c.damage != nullptr) payload = c.damage(payload);
    const std::string launcher = d + "/app.run";
    write_launcher_file(launcher, LAUNCHER_IMAGE, payload);
    give_to_nobody(jail);
    const Tree before = snapshot(jail);

    const ProcessResult verified = run_mklauncher({"verify", launcher});
    const std::set<std::string> tmp_before = names_in("/tmp");
    const ProcessResult run = launch_as_user(launcher, sandbox_);
    EXPECT_EQ(run.status, c.want_status) << first_lines(run.out);
    const std::string want_out =
        c.want_out != nullptr ? c.want_out : (c.want_status == 0 ? "" : kUnzipFailed);
    EXPECT_EQ(run.out, replace_all(want_out, "@D@", d));
    const int want_verify = c.verify_status >= 0 ? c.verify_status : (c.want_status == 0 ? 0 : 1);
    EXPECT_EQ(verified.status, want_verify) << first_lines(verified.err);
    EXPECT_EQ(names_in("/tmp"), tmp_before) << "the launch left something in /tmp";

    // Nothing in J changed but the bundle folder, what the row names beside it in D, and D's
    // times and link count, which its new bundle folder changes.
    std::vector<std::string> allowed = {std::string("d/") + kBundleName};
    for (const std::string& path : c.beside) {
      allowed.push_back("d/" + replace_all(path, "@J@", jail).substr(1));
    }
    const auto is_allowed = [&allowed](const std::string& path) {
      for (const std::string& a : allowed) {
        // The path itself, below it, or a folder on the way to it.
        if (path == a || path.rfind(a + "/", 0) == 0 || a.rfind(path + "/", 0) == 0) return true;
      }
      return false;
    };
    std::vector<std::string> changed;
    const Tree after = snapshot(jail);
    for (const auto& [path, node] : after) {
      if (path != "d" && is_allowed(path)) continue;
      const auto was = before.find(path);
      if (was == before.end()) {
        changed.push_back(path + ": new (" + describe(node) + ")");
        continue;
      }
      const Node& old = was->second;
      const bool same_times =
          path == "d" || (old.mtime == node.mtime && old.mtime_ns == node.mtime_ns);
      if (old.type != node.type || old.mode != node.mode || old.uid != node.uid ||
          old.data != node.data || (path != "d" && old.links != node.links) || !same_times) {
        changed.push_back(path + ": was " + describe(old) + ", now " + describe(node) + " with " +
                          std::to_string(node.links) + " links");
      }
    }
    for (const auto& [path, node] : before) {
      if (after.count(path) == 0) changed.push_back(path + ": gone");
    }
    expect_none(changed, "the jail outside the bundle folder");

    const std::string bundle = d + "/" + kBundleName;
    if (c.want_status != 0) {
      // A refused member fails the launch, and a first install that fails leaves nothing.
      EXPECT_FALSE(fs::exists(fs::symlink_status(bundle)));
    } else {
      expect_none(escaping_links(bundle), "links that lead out of the bundle");
      for (const auto& [path, mode] : c.modes) {
        EXPECT_EQ(octal(node_of((fs::path(bundle) / path).string()).mode), octal(mode)) << path;
      }
      for (const std::string& path : c.absent) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(bundle) / path))) << path;
      }
      for (const std::string& path : c.present) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(fs::path(bundle) / path))) << path;
      }
    }
    const std::set<std::string> left = names_below(bundle);

    // The small bundle's own launcher file, launched where the hostile one was, gives the whole
    // bundle, and adds nothing else to what the hostile one left in it.
    write_launcher_file(launcher, LAUNCHER_IMAGE, good_payload);
    give_to_nobody(launcher);
    const ProcessResult again = launch_as_user(launcher, sandbox_);
    EXPECT_EQ(again.status, 0) << first_lines(again.out);
    EXPECT_EQ(again.out, "");
    // What the hostile payload left goes; the launcher's own folder is the launch's (its record,
    // its program, the version an update keeps).
    const std::set<std::string> own = names_below(source);
    for (auto name = left.rbegin(); name != left.rend(); ++name) {  // a folder after what it holds
      const bool launchers =
          name->rfind(kLauncherFolder, 0) == 0 && (name->size() == sizeof kLauncherFolder - 1 ||
                                                   (*name)[sizeof kLauncherFolder - 1] == '/');
      if (own.count(*name) == 0 && !launchers) fs::remove_all(fs::path(bundle) / *name, ec);
    }
    expect_unpacked_bundle(source, bundle, TemplateState::kFilled);
  }
}

// ---- an update whose links and modes changed ----------------------------------------------------

// The client of version 1: it notes that it runs, then waits for the file "go" in the folder
// that it is given, so that it runs across the update.
constexpr char kWaitingClient[] =
    "#!/bin/sh\n"
    ": >\"$1/started\"\n"
    "while [ ! -e \"$1/go\" ]; do sleep 0.1; done\n"
    "echo \"version 1 ends\"\n";

// Version 1: a library link, a script and a plain file, a link and a file that trade places in
// version 2, a folder link.
void make_version_1(const std::string& bundle) {
  make_small_bundle(bundle);
  write_file(bundle + "/bin/corvexiaclientsos", kWaitingClient, 0755);
  write_file(bundle + "/lib/libx.so.1", "libx version 1\n", 0644);
  fs::create_symlink("libx.so.1", bundle + "/lib/libx.so");
  write_file(bundle + "/share/run.sh", "#!/bin/sh\necho run 1\n", 0755);
  write_file(bundle + "/share/data.txt", "data 1\n", 0644);
  fs::create_symlink("data.txt", bundle + "/share/alias");
  write_file(bundle + "/share/notes.txt", "notes 1\n", 0644);
  write_file(bundle + "/v1/readme", "version 1\n", 0644);
  fs::create_symlink("v1", bundle + "/current");
  set_times(bundle, 1600000000);
}

// Version 2: every name of version 1 is still there (the launch adds and replaces, it removes
// nothing), but the library link points to a new file, the link "alias" became a file and the
// file "notes.txt" a link, the script and the plain file swapped modes, "current" leads to v2.
void make_version_2(const std::string& bundle) {
  make_small_bundle(bundle);
  write_file(bundle + "/bin/corvexiaclientsos", "#!/bin/sh\necho version 2\n", 0755);
  write_file(bundle + "/lib/libx.so.1", "libx version 1\n", 0644);
  write_file(bundle + "/lib/libx.so.2", "libx version 2\n", 0644);
  fs::create_symlink("libx.so.2", bundle + "/lib/libx.so");
  write_file(bundle + "/share/run.sh", "#!/bin/sh\necho run 2\n", 0644);
  write_file(bundle + "/share/data.txt", "data 2\n", 0755);
  write_file(bundle + "/share/alias", "alias 2\n", 0644);
  fs::create_symlink("data.txt", bundle + "/share/notes.txt");
  write_file(bundle + "/v1/readme", "version 1\n", 0644);
  write_file(bundle + "/v2/readme", "version 2\n", 0644);
  fs::create_symlink("v2", bundle + "/current");
  set_times(bundle, 1700000000);
}

// Version 2 launched from the folder where version 1 was unpacked, while the client of version 1
// runs: the bundle folder is version 2 exactly (links, modes, contents, times), and the old
// client runs on and ends as it would have.
TEST_F(RealTrees, RelaunchOverChangedLinksAndModesWhileTheClientRuns) {
  const std::string v1 = dir_ / "v1";
  const std::string v2 = dir_ / "v2";
  make_version_1(v1 + "/" + kBundleName);
  make_version_2(v2 + "/" + kBundleName);
  const std::string apps = user_folder("apps");
  const std::string launcher = apps + "/app.run";
  const std::string command = "tar --format=posix -czf \"$OUT\" ./corvexiaclientsos";
  ASSERT_TRUE(pack_with_tool(v1, command, launcher));
  give_to_nobody(apps);
  const ProcessResult first = launch_as_user(launcher, sandbox_);
  ASSERT_EQ(first.status, 0) << first.out;
  const std::string bundle = apps + "/" + kBundleName;
  expect_none(bundle_differences(v1 + "/" + kBundleName, bundle, Modes::kArchived),
              "version 1 unpacked");

  const std::string signals = user_folder("signals");
  const StartedProcess client =
      start_process(as_ordinary_user({bundle + "/bin/corvexiaclientsos", signals}), sandbox_.env,
                    bundle, dir_ / "client");
  ASSERT_GT(client.pid, 0);
  bool started = false;
  for (int i = 0; i < 1000 && !started; ++i) {
    started = fs::exists(signals + "/started");
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!started) ::kill(client.pid, SIGKILL);
  ASSERT_TRUE(started) << "the client of version 1 did not start";

  ASSERT_TRUE(pack_with_tool(v2, command, launcher));
  give_to_nobody(apps);
  const ProcessResult second = launch_as_user(launcher, sandbox_);
  EXPECT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(second.out, "");
  expect_none(bundle_differences(v2 + "/" + kBundleName, bundle, Modes::kArchived),
              "version 2 over version 1");
  expect_none(escaping_links(bundle), "links that lead out of the bundle");

  int status = 0;
  const pid_t gone = ::waitpid(client.pid, &status, WNOHANG);
  EXPECT_EQ(gone, 0) << "the client of version 1 ended during the update: "
                     << read_file(client.out_path) << read_file(client.err_path);
  if (gone == 0) {
    write_file(signals + "/go", "");
    const ProcessResult ended = finish_process(client);
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(ended.out, "version 1 ends\n");
  }
  const ProcessResult now =
      run_process(as_ordinary_user({bundle + "/bin/corvexiaclientsos"}), sandbox_.env, bundle);
  EXPECT_EQ(now.out, "version 2\n");
}

}  // namespace
