// launcher_files.h -- test fixtures for launcher files: bundles, payloads, processes, /tmp names.
// SPDX-License-Identifier: MIT
//
// Shared by the packaging and launch tests. Everything is built in a temporary folder by the
// test itself; launcher files are real files run as real processes.
#ifndef TESTS_LAUNCHER_FILES_H_
#define TESTS_LAUNCHER_FILES_H_

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "packaging/pack_launcher.h"
#include "packaging/tar_writer.h"

/// A new folder under the system's temporary folder, removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }
  /// path() + "/" + `name`.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

/// How a process ended and what it wrote.
struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

/// The zero-terminated vector of C strings that execve() takes; valid while `strings` lives.
std::vector<char*> c_strings(const std::vector<std::string>& strings);

/// Whether this build is for another machine than the one it runs on, so that its programs, its
/// launcher files and these tests themselves run under the emulator that its toolchain file
/// names (CMAKE_CROSSCOMPILING_EMULATOR, qemu-user).
bool under_emulator();

/// Whether the process `pid` runs the program `program` from its file (its executable, or under
/// the emulator the file that the emulator has mapped), waiting for up to five seconds for its
/// exec to get there.
bool wait_until_running(pid_t pid, const std::string& program);

/// `argv` as it runs here: a program for this build's machine (a launcher file, the packer, a
/// client program of the sample bundle) goes through the emulator when the build has one, since
/// binfmt_misc may not be there to start it by itself; anything else (the host's tools, scripts)
/// runs as it is. run_process and start_process call this; a test that execs by itself does too.
std::vector<std::string> emulated(const std::vector<std::string>& argv);

/// Runs `argv` (argv[0] is the program's path; emulated() applies) in `cwd` (when not empty) with
/// exactly the environment `env` ("NAME=value" strings), stdin from /dev/null, and collects its
/// output. A run that takes more than a minute is killed.
ProcessResult run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::string& cwd = "");

/// A process that start_process started and that runs on its own.
struct StartedProcess {
  pid_t pid = -1;
  std::string out_path;  // its standard output goes here
  std::string err_path;  // and its standard error here
};

/// Starts `argv` as run_process does, but returns at once: its standard output and error go to
/// the files `log_prefix` + ".out" and ".err", so that many can run at the same time.
StartedProcess start_process(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env, const std::string& cwd,
                             const std::string& log_prefix);

/// Waits for `process` to end (killing it after a minute, which fails the test) and returns how
/// it ended and what it wrote.
ProcessResult finish_process(const StartedProcess& process);

/// Where a slowed run sends its standard error.
enum class ErrorOutput { kPipe, kTerminal };

/// Runs `argv` as run_process does, but slowed down to about a twentieth of its speed whatever the
/// machine: it is stopped before it execs, and from then on this process lets it run 5 ms of
/// every 100 (SIGCONT, SIGSTOP; all its threads stop, the processes it starts do not). Standard
/// error goes into a pipe or, with kTerminal, a pseudo-terminal in raw mode (so that its bytes
/// come as written); standard output always into a pipe. `while_stopped`, when given, is called
/// in each pause, with the process stopped. A run that takes more than two minutes is killed.
ProcessResult run_slowed(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& cwd, ErrorOutput errors,
                         const std::function<void()>& while_stopped = nullptr);

/// Writes `megabytes` MB (10^6 bytes) of random, incompressible data to `path`.
void write_random_file(const std::string& path, std::size_t megabytes);

/// The name of the random file that the large launcher files carry in their bundle folder.
constexpr char kFillerName[] = "res/filler.bin";

/// Packs, below `work`, a copy of the sample bundle with `megabytes` MB of random data added as
/// kFillerName, at the fastest level: a launcher file whose launch takes some hundred
/// milliseconds at full speed. Returns its path, `work` + "/corvexia-large.run".
std::string large_launcher(const std::string& work, std::size_t megabytes);

/// The environment the tests give the packaging tool: PATH, plus sanitizer options if set.
std::vector<std::string> tool_environment();

/// Runs the packaging tool with `args` in the tool environment plus `extra_env`.
ProcessResult run_mklauncher(const std::vector<std::string>& args,
                             const std::vector<std::string>& extra_env = {});

/// A private desktop session for launcher runs, under `root`: a home folder with a Desktop and a
/// user-dirs file naming it, and harmless stand-ins for "gio" and "xdg-open" first on PATH, so
/// that a launch never touches the real desktop.
struct LaunchSandbox {
  explicit LaunchSandbox(const std::string& root);
  std::string home;
  std::string desktop;
  std::vector<std::string> env;  // HOME, XDG_CONFIG_HOME, PATH, sanitizer options
};

/// What one launcher run did.
struct LaunchResult {
  ProcessResult process;
  std::vector<std::string> left_archives;  // temporary archives it left in /tmp
};

/// Runs the launcher file `launcher` with `args` in the environment of `sandbox` plus
/// `extra_env`, in `cwd` (the sandbox's home folder when empty, as a file manager would). Notes the
/// temporary archives it left, then removes them and the ".tar" files beside them, so that the next
/// run, even within the same second, finds the names free.
LaunchResult launch(const std::string& launcher, const LaunchSandbox& sandbox,
                    const std::vector<std::string>& args = {},
                    const std::vector<std::string>& extra_env = {}, const std::string& cwd = "");

/// The entry `filled` (a template filled for the bundle folder `bundle`) with the desktop actions
/// that the launch adds to it: "Remove Corvexia", named in every language, which runs the
/// bundle's own program.
std::string with_launch_actions(const std::string& filled, const std::string& bundle);

/// What the template of an unpacked bundle should hold.
enum class TemplateState { kAsPacked, kFilled };

/// Expects the folder `unpacked` to hold exactly what the bundle folder `bundle` holds, byte for
/// byte, except the template: as packed, or filled with the paths of the client and the icon
/// inside `unpacked` and given the launch's actions (with_launch_actions).
void expect_unpacked_bundle(const std::string& bundle, const std::string& unpacked,
                            TemplateState state);

/// The real path of `path` (symbolic links resolved), as /proc/self/exe shows it.
std::string real_path(const std::string& path);

/// Splits `text` into its lines (without line ends).
std::vector<std::string> lines_of(const std::string& text);

/// Reads a whole file; fails the current test when it can't be read.
std::string read_file(const std::string& path);
/// Creates or replaces `path` with `data`, then gives it `mode`; creates missing parent folders.
void write_file(const std::string& path, const std::string& data, mode_t mode = 0644);

/// Writes a small bundle that the launcher accepts into the folder `dir` (created): the template,
/// the two client programs (tiny shell scripts), the real sample icon, a README, a resource in a
/// nested folder and an empty "log" folder.
void make_small_bundle(const std::string& dir);

/// The template that make_small_bundle writes.
std::string small_template();

/// Relative path -> "<dir>" for a folder, or the file's bytes, for everything below `dir` but the
/// launcher's own folder in a bundle folder (is_launcher_own_folder), which no bundle holds.
std::map<std::string, std::string> read_tree(const std::string& dir);

/// True for the launcher's own folder of a bundle folder: `path` names kLauncherFolder inside a
/// folder named kBundleFolder. What the launch keeps there (its record) is checked on its own.
bool is_launcher_own_folder(const std::string& path);

/// The payload of the launcher file `path`: the bytes after its image, as its ELF headers give
/// the image's end. Empty (and the test failed) when the headers can't be read.
std::string payload_of(const std::string& path);

/// Writes the launcher file `path` (mode 0755): the bare image `image_path`, then `payload`,
/// with the record set to `record`, or to the payload's size when there is none.
void write_launcher_file(const std::string& path, const std::string& image_path,
                         const std::string& payload,
                         std::optional<std::uint64_t> record = std::nullopt);

/// A launcher file packed by hand from a changed copy of the sample bundle, for bundles that the
/// packaging tool refuses: the copy is made below `work`, `change` is called with its bundle
/// folder, GNU tar and gzip pack it, and the bare image gets the payload and its length. Returns
/// the launcher file's path, `work` + "/corvexia-hand.run".
std::string hand_packed_launcher(const std::string& work,
                                 const std::function<void(const std::string&)>& change);

/// `member` (one gzip member without name) with the gzip header's name field added and filled
/// with "x" bytes so that the result has exactly `size` bytes.
std::string with_gzip_name(const std::string& member, std::size_t size);

/// One tar entry of a hand-made archive: its header fields and data. A name or link target of
/// more than 100 bytes gets a pax extended header before it, as the packaging tool writes it.
struct TarEntry {
  TarMember member;
  std::string data;  // written whatever the member's kind and size say
  char type = 0;     // when not 0: the type flag written instead of the member's own (in the
                     // member's own header, not in a pax header before it)
};

/// The tar archive of `entries` followed by two zero blocks, with good checksums: the packaging
/// tool's own header writer (append_tar_headers), so that names, links and times come out as it
/// writes them.
std::string make_tar(const std::vector<TarEntry>& entries);
/// The entries of make_small_bundle, as the packaging tool writes them with every time 0
/// (SOURCE_DATE_EPOCH=0).
std::vector<TarEntry> small_bundle_entries();
/// `data` compressed by zlib into one gzip member at level 6, as tar czf writes a payload.
std::string gzip(const std::string& data);
/// `data` compressed into a blocked payload, as the packaging tool writes it, in pieces of
/// `piece_size` bytes on `threads` threads.
std::string blocked_payload(const std::string& data, std::uint32_t piece_size = kDefaultPieceSize,
                            unsigned threads = 1);

/// Where the members of the blocked payload `payload` lie, as their headers say: (offset,
/// length) of each, in order. Fails the test where a header is not one.
std::vector<std::pair<std::size_t, std::size_t>> blocked_members(const std::string& payload);

/// A blocked payload made wrong in one way, and the words that `mklauncher verify` uses for it.
struct BrokenBlockedPayload {
  std::string name;  // the defect
  std::string payload;
  std::string verify_says;
};

/// The blocked payload `good` (at least three members, the last shorter than a piece) broken in
/// every way a reader must refuse: headers that lie about lengths, piece sizes and sizes, damaged
/// data and CRCs, deflate data that end early, garbage between or after members, cuts.
std::vector<BrokenBlockedPayload> broken_blocked_payloads(const std::string& good);

/// The temporary archive names that a launcher started in one of the seconds from `first` to
/// `last` draws: "/tmp/corvexialite_" + (rand() % 1000000 after srand(second)) + ".tar.gz".
/// With `claims` above 1, each draw is followed by the next `claims` - 1 numbers, which a launch
/// takes in turn when the names before are in use (launches started in the same second).
std::vector<std::string> temp_archive_names(std::time_t first, std::time_t last, int claims = 1);

/// Watches the temporary archives of launchers started while it lives: lists those of its
/// seconds (from a second before it was made to a second after the check) that did not exist
/// when it was made, and removes them, and the ".tar" files beside them, when it goes.
class TempArchiveWatch {
 public:
  TempArchiveWatch();
  TempArchiveWatch(const TempArchiveWatch&) = delete;
  TempArchiveWatch& operator=(const TempArchiveWatch&) = delete;
  ~TempArchiveWatch();
  /// The temporary archives (".tar.gz") of the watched seconds that exist now and did not
  /// before.
  std::vector<std::string> new_archives();

 private:
  std::vector<std::string> NewFiles(const char* suffix);
  std::time_t start_;
  std::vector<std::string> existing_;
};

#endif  // TESTS_LAUNCHER_FILES_H_
