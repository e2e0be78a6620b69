// mklauncher.cc -- the packaging tool: turns a bundle folder into a launcher file, checks one.
// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bundle_layout/bundle_layout.h"
#include "fileio/file_io.h"
#include "install_record/install_record.h"
#include "packaging/elf_image.h"
#include "packaging/inspect_launcher.h"
#include "packaging/launcher_images.h"
#include "packaging/pack_launcher.h"
#include "untar/blocked_gzip_format.h"
#include "untar/tar_format.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr unsigned kMaxThreads = 64;
constexpr unsigned kKiB = 1024;
// The help text names these figures.
static_assert(blocked_gzip::kMaxPieceSize / kKiB == 4096 && kDefaultPieceSize / kKiB == 768,
              "the usage text gives the block sizes");

constexpr char kUsage[] =
    "usage: mklauncher [OPTIONS] [IMAGE] BUNDLE_DIR OUTPUT\n"
    "       mklauncher verify [--strict] [--against BUNDLE_DIR] LAUNCHER\n"
    "       mklauncher list LAUNCHER | BUNDLE_DIR\n"
    "\n"
    "Packs the bundle folder BUNDLE_DIR behind the bare launcher image IMAGE into the launcher\n"
    "file OUTPUT (mode 0755, replaced only once complete; not inside BUNDLE_DIR, nor IMAGE).\n"
    "Without IMAGE, the image is the one installed with mklauncher for the machine that the\n"
    "bundle's programs (its ELF files, at any depth) are built for, or that --machine names; for\n"
    "a bundle without any, the machine mklauncher runs on. An image for another machine than the\n"
    "programs' is refused. Symbolic links whose target stays inside BUNDLE_DIR are packed as\n"
    "links, files with several names as hard links. The same bundle always gives the same bytes:\n"
    "members sorted, owner 0/0, each with its own time (no later than SOURCE_DATE_EPOCH when\n"
    "set), no name or time in the gzip headers. The payload is plain gzip in independent\n"
    "members, which the launcher decompresses on all its cores.\n"
    "\n"
    "  verify LAUNCHER   check a launcher file without running it, with the launcher's own\n"
    "                    readers: exit status 0 when its launch would unpack the payload and\n"
    "                    find what it needs in the bundle; a warning line on standard error for\n"
    "                    each thing the launch does that was probably not meant (a member it\n"
    "                    skips, a name it changes, data it never reads); its line names the\n"
    "                    image's machine\n"
    "  verify --against BUNDLE_DIR LAUNCHER  also say what its launch would do to the bundle\n"
    "                    folder BUNDLE_DIR that an earlier launch installed: each entry added,\n"
    "                    replaced, removed or kept because the user changed it, or what refuses\n"
    "                    the update (exit status 1 then)\n"
    "  list LAUNCHER     print its image's machine, then the members of its payload, one a\n"
    "                    line: mode, name, a link's target (-> symbolic, => hard), and what\n"
    "                    the launch does with it when its name does not say (skipped, renamed)\n"
    "  list BUNDLE_DIR   print what the install record of an installed bundle folder says\n"
    "                    the launches installed, one entry a line, and the files they wrote\n"
    "                    outside it\n"
    "\n"
    "options:\n"
    "  -m, --machine M   pack with the installed image for the machine M (x86-64, aarch64),\n"
    "                    for a bundle that holds no program built for one\n"
    "  -L, --dereference  pack what an absolute link, or one that leads out of BUNDLE_DIR,\n"
    "                    points to (a file, or a folder and all it holds) instead of refusing it\n"
    "  -l, --level N     compression level, 1 (fastest) to 9 (smallest); default 7\n"
    "  -j, --jobs N      compress on N threads; default: one per processor (the output is\n"
    "                    the same for any N)\n"
    "  -b, --block-size N  KiB of tar per gzip member, 1 to 4096; default 768 (larger packs a\n"
    "                    little smaller, and the launcher needs more memory to unpack)\n"
    "  -q, --quiet       no progress line (shown only when standard error is a terminal)\n"
    "      --strict      with verify: refuse a launcher file that draws warnings (for CI)\n"
    "  -h, --help        show this help\n"
    "\n"
    "exit status: 0 done, 1 refused or failed (one line on standard error says why),\n"
    "2 wrong usage.\n";

volatile std::sig_atomic_t g_signal = 0;

void on_signal(int signal_number) { g_signal = signal_number; }

int usage_error(const std::string& message) {
  std::fprintf(stderr, "mklauncher: %s\n%s", message.c_str(), kUsage);
  return kExitUsage;
}

// The whole of `text` as a decimal number from `min` to `max`; false otherwise.
bool parse_number(const char* text, unsigned long long min, unsigned long long max,
                  unsigned long long* value) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || parsed < min || parsed > max) return false;
  *value = parsed;
  return true;
}

// Shows "packing OUTPUT: 42% (12 of 28 MiB)" on one terminal line, once a run has taken a
// while, at most a few times a second.
class ProgressLine {
 public:
  explicit ProgressLine(std::string output) : output_(std::move(output)) {}

  void Update(std::uint64_t done, std::uint64_t total) {
    const auto now = Clock::now();
    if (now - start_ < kQuietStart || now - last_ < kInterval) return;
    last_ = now;
    Print(done, total);
  }

  /// Whether a line has been shown (and is not ended yet).
  bool shown() const { return last_ != Clock::time_point(); }

  // Ends the shown line, after the final figures when `total` is given.
  void End(const std::uint64_t* total) {
    if (!shown()) return;
    if (total != nullptr) Print(*total, *total);
    std::fputc('\n', stderr);
    last_ = Clock::time_point();
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kQuietStart = std::chrono::seconds(1);
  static constexpr auto kInterval = std::chrono::milliseconds(200);
  static constexpr std::uint64_t kMiB = std::uint64_t{1024} * 1024;

  void Print(std::uint64_t done, std::uint64_t total) {
    const unsigned percent = total == 0 ? 100 : static_cast<unsigned>(done * 100 / total);
    std::fprintf(stderr, "\rmklauncher: packing %s: %3u%% (%llu of %llu MiB)", output_.c_str(),
                 percent, static_cast<unsigned long long>((done + kMiB / 2) / kMiB),
                 static_cast<unsigned long long>((total + kMiB / 2) / kMiB));
    std::fflush(stderr);
  }

  std::string output_;
  Clock::time_point start_ = Clock::now();
  Clock::time_point last_;
};

// The image to pack `bundle_dir` with when none is named: the installed one for `machine` when
// it is set (--machine), else for the machine of the bundle's programs, else (a bundle of
// scripts) for the machine mklauncher runs on, which `note` then tells. Returns 0 with `image`
// set, or -1 with `error` set.
int choose_installed_image(const std::string& bundle_dir, const std::string& machine,
                           std::string* image, std::string* note, std::string* error) {
  std::uint16_t wanted = 0;
  if (!machine.empty()) {
    if (parse_image_machine(machine, &wanted) != 0) {
      *error = "no launcher image is made for the machine " + machine + " (x86-64, aarch64)";
      return -1;
    }
  } else {
    const int found = bundle_machine(bundle_dir, &wanted, error);
    if (found < 0) return -1;
    if (found == 0) {
      wanted = host_machine();
      *note = bundle_dir + " holds no ELF program; packing with the " + machine_name(wanted) +
              " image, for the machine mklauncher runs on";
    }
  }
  const std::string image_dir = installed_image_dir();
  if (image_dir.empty()) {
    *error = "cannot find the installed images: /proc/self/exe: " + error_text(errno);
    return -1;
  }
  return find_installed_image(image_dir, wanted, image, error);
}

// `text` as one line of output that shows what it holds: a backslash doubled, a newline, tab and
// carriage return as "\n", "\t" and "\r", any other control character and DEL as "\x" and two
// hex digits. Bytes from 0x80 up (UTF-8 names) are shown as they are.
std::string shown(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char escape[5];
          std::snprintf(escape, sizeof escape, "\\x%02x", byte);
          out += escape;
        } else {
          out += c;
        }
    }
  }
  return out;
}

// operands: [IMAGE] BUNDLE_DIR OUTPUT.
int run_pack(const std::vector<std::string>& operands, const std::string& machine,
             PackOptions options, bool quiet) {
  const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
  if (epoch != nullptr && *epoch != '\0') {
    unsigned long long seconds = 0;
    if (!parse_number(epoch, 0, ~0ull, &seconds)) {
      std::fprintf(stderr, "mklauncher: cannot use SOURCE_DATE_EPOCH=%s: not a number of seconds\n",
                   epoch);
      return kExitFailure;
    }
    options.clamp_mtime = seconds;
  }

  // An interrupted run fails like any other, so that its temporary file goes; the signal is
  // raised again afterwards to end the process as the signal would have.
  struct sigaction action = {};
  action.sa_handler = &on_signal;
  sigemptyset(&action.sa_mask);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);
  options.cancel = &g_signal;

  const std::string& bundle_dir = operands[operands.size() - 2];
  const std::string& output = operands.back();
  std::string image;
  std::string note;  // shown once packed: a refusal stays one line
  std::string error;
  if (operands.size() == 3) {
    image = operands[0];
  } else if (choose_installed_image(bundle_dir, machine, &image, &note, &error) != 0) {
    std::fprintf(stderr, "mklauncher: %s\n", shown(error).c_str());
    return kExitFailure;
  }

  ProgressLine progress(output);
  std::uint64_t total = 0;
  if (!quiet && ::isatty(STDERR_FILENO) == 1) {
    options.progress = [&](std::uint64_t done, std::uint64_t all) {
      total = all;
      progress.Update(done, all);
    };
  }
  const int rc = pack_launcher(image, bundle_dir, output, options, &error);
  progress.End(rc == 0 ? &total : nullptr);
  // One line, whatever the names in it hold (a template's Exec problem names odd folders).
  if (rc != 0) std::fprintf(stderr, "mklauncher: %s\n", shown(error).c_str());
  if (rc == 0 && !note.empty()) std::fprintf(stderr, "mklauncher: note: %s\n", note.c_str());
  if (g_signal != 0) {
    std::signal(g_signal, SIG_DFL);
    std::raise(g_signal);
  }
  return rc == 0 ? 0 : kExitFailure;
}

// One line for a person about a payload's form: "blocked gzip, 36 members of 768 KiB".
std::string payload_form_text(const PayloadCheck& payload) {
  switch (payload.form) {
    case PayloadForm::kBlocked:
      return "blocked gzip, " + std::to_string(payload.gzip_members) +
             (payload.gzip_members == 1 ? " member" : " members") + " of " +
             (payload.piece % kKiB == 0 ? std::to_string(payload.piece / kKiB) + " KiB"
                                        : std::to_string(payload.piece) + " bytes");
    case PayloadForm::kGzip:
      return "gzip, " + std::to_string(payload.gzip_members) +
             (payload.gzip_members == 1 ? " member" : " members");
    case PayloadForm::kPlain:
      break;
  }
  return "not compressed";
}

// Writes one line about the launcher file `path` on standard error: "mklauncher: PATH: TEXT".
void print_about(const std::string& path, const std::string& text) {
  std::fprintf(stderr, "mklauncher: %s: %s\n", shown(path).c_str(), shown(text).c_str());
}

// Writes the warnings about the launcher file `path` on standard error, one a line.
std::function<void(const std::string&)> warning_printer(const std::string& path) {
  return [path](const std::string& text) { print_about(path, "warning: " + text); };
}

// One line of `list` for `member`: its mode field in octal, its name, a link's target after
// " -> " (symbolic) or " => " (hard: the earlier member it names), then what the launch does with
// it in parentheses when its name does not say.
std::string member_line(const CheckedMember& member) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", member.mode & 07777u);
  std::string line = std::string(mode) + " " + shown(member.name);
  if (!member.link.empty() && member.type == tar::kTypeSymlink) {
    line += " -> " + shown(member.link);
  } else if (!member.link.empty() && member.type == tar::kTypeHardLink) {
    line += " => " + shown(member.link);
  }
  if (!member.note.empty()) line += "  (" + shown(member.note) + ")";
  return line;
}

// What the launch of `path` would do to the installed bundle folder `bundle_dir`, on standard
// output after verify's lines: one line an entry that changes, then a count. Returns the exit
// status.
int run_verify_against(const std::string& path, const std::string& bundle_dir) {
  UpdateSummary update;
  std::string error;
  if (inspect_update(path, bundle_dir, &update, &error) != 0) {
    print_about(path, error);
    return kExitFailure;
  }
  const std::string name = shown(path);
  std::printf("%s: against %s%s: %llu entries unchanged, %zu lines below\n", name.c_str(),
              shown(bundle_dir).c_str(),
              update.recorded ? "" : " (installed without a record: nothing is removed)",
              static_cast<unsigned long long>(update.unchanged), update.lines.size());
  for (const std::string& line : update.lines) std::printf("%s\n", shown(line).c_str());
  if (update.refused) {
    print_about(path, "its launch would refuse to update " + bundle_dir + ", changing nothing");
    return kExitFailure;
  }
  return 0;
}

int run_verify(const std::string& path, bool strict) {
  LauncherSummary summary;
  std::string error;
  if (inspect_launcher(path, nullptr, warning_printer(path), &summary, &error) != 0) {
    print_about(path, error);
    return kExitFailure;
  }
  if (strict && summary.warnings > 0) {
    print_about(path, "refused under --strict: " + std::to_string(summary.warnings) +
                          (summary.warnings == 1 ? " warning" : " warnings") + " above");
    return kExitFailure;
  }
  const std::string name = shown(path);
  std::printf("%s: good launcher file: %s image %llu bytes, payload %llu bytes, %llu members\n",
              name.c_str(), summary.machine.c_str(),
              static_cast<unsigned long long>(summary.image_size),
              static_cast<unsigned long long>(summary.payload_size),
              static_cast<unsigned long long>(summary.payload.members));
  std::printf("%s: payload: %s; its tar archive has %llu bytes\n", name.c_str(),
              payload_form_text(summary.payload).c_str(),
              static_cast<unsigned long long>(summary.payload.archive_size));
  return 0;
}

// `list` of an installed bundle folder: what its install record says the launches installed,
// one entry a line ("0644 file corvexiaclientsos/README (630 bytes)"), then what they wrote
// outside the bundle folder. Returns the exit status.
int run_list_record(const std::string& bundle_dir) {
  InstallRecord record;
  std::string error;
  const int found = read_install_record(bundle_dir, &record, &error);
  if (found <= 0) {
    print_about(bundle_dir,
                found == 0 ? "no install record: no launch of this launcher installed it" : error);
    return kExitFailure;
  }
  std::printf("record: %zu entries, %zu files outside the bundle folder\n", record.entries.size(),
              record.outside.size());
  for (const RecordedEntry& entry : record.entries) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", entry.mode & 07777u);
    std::string line =
        std::string(mode) + " " + recorded_type_name(entry.type) + " " + shown(entry.path);
    if (entry.type == RecordedType::kLink) line += " -> " + shown(entry.target);
    if (entry.type == RecordedType::kFile) line += " (" + std::to_string(entry.size) + " bytes)";
    std::printf("%s\n", line.c_str());
  }
  for (const RecordedOutside& outside : record.outside) {
    std::printf("outside %s %s (%llu bytes)\n", outside_role_name(outside.role),
                shown(outside.path).c_str(), static_cast<unsigned long long>(outside.size));
  }
  return 0;
}

int run_list(const std::string& path) {
  // The image's line comes first once the file is known to be a launcher file, and not at all
  // for any other file: members are reported only after its image and record were read. Member
  // names begin with "./" or "/" after their mode, so that this line is told apart from them.
  LauncherSummary summary;
  bool image_line_printed = false;
  const auto print_image_line = [&] {
    if (image_line_printed) return;
    std::printf("image: %s\n", summary.machine.c_str());
    image_line_printed = true;
  };
  std::string error;
  const int rc = inspect_launcher(
      path,
      [&](const CheckedMember& member) {
        print_image_line();
        std::printf("%s\n", member_line(member).c_str());
      },
      warning_printer(path), &summary, &error);
  if (summary.launcher_file) print_image_line();
  std::fflush(stdout);
  if (rc != 0) {
    print_about(path, error);
    return kExitFailure;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  PackOptions options;
  const unsigned processors = std::thread::hardware_concurrency();
  options.threads = processors == 0 ? 1 : std::min(processors, kMaxThreads);
  bool quiet = false;
  bool strict = false;  // verify: warnings refuse
  std::string against;  // verify: the installed bundle folder to judge an update of
  std::string machine;
  std::vector<std::string> operands;
  bool options_done = false;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
      operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "-q" || arg == "--quiet") {
      quiet = true;
      continue;
    }
    if (arg == "-L" || arg == "--dereference") {
      options.dereference = true;
      continue;
    }
    if (arg == "--strict") {
      strict = true;
      continue;
    }
    if (arg == "--against" || arg.compare(0, 10, "--against=") == 0) {
      const char* value = arg == "--against" ? (i + 1 < argc ? argv[++i] : nullptr) : argv[i] + 10;
      if (value == nullptr || *value == '\0') return usage_error("--against needs a bundle folder");
      against = value;
      continue;
    }
    // Options with a value: "-l 9", "-l9", "--level 9", "--level=9".
    const bool level = arg.compare(0, 2, "-l") == 0 || arg.compare(0, 7, "--level") == 0;
    const bool jobs = arg.compare(0, 2, "-j") == 0 || arg.compare(0, 6, "--jobs") == 0;
    const bool block = arg.compare(0, 2, "-b") == 0 || arg.compare(0, 12, "--block-size") == 0;
    const bool machine_option = arg.compare(0, 2, "-m") == 0 || arg.compare(0, 9, "--machine") == 0;
    if (!level && !jobs && !block && !machine_option) return usage_error("unknown option " + arg);
    const std::string name =
        level ? "--level" : (jobs ? "--jobs" : (block ? "--block-size" : "--machine"));
    const std::string short_name = level ? "-l" : (jobs ? "-j" : (block ? "-b" : "-m"));
    const char* value = nullptr;
    if (arg == name || arg == short_name) {
      value = i + 1 < argc ? argv[++i] : nullptr;
    } else if (arg.compare(0, name.size() + 1, name + "=") == 0) {
      value = argv[i] + name.size() + 1;
    } else if (arg.compare(0, 2, short_name) == 0 && arg.compare(0, 3, "--") != 0) {
      value = argv[i] + 2;
    } else {
      return usage_error("unknown option " + arg);
    }
    if (machine_option) {
      if (value == nullptr || *value == '\0') return usage_error("--machine needs a machine");
      machine = value;
      continue;
    }
    unsigned long long number = 0;
    if (level) {
      if (!parse_number(value, 1, 9, &number)) {
        return usage_error("the compression level must be 1 to 9");
      }
      options.level = static_cast<int>(number);
    } else if (jobs) {
      if (!parse_number(value, 1, kMaxThreads, &number)) {
        return usage_error("the number of jobs must be 1 to " + std::to_string(kMaxThreads));
      }
      options.threads = static_cast<unsigned>(number);
    } else {
      const unsigned max_kib = blocked_gzip::kMaxPieceSize / kKiB;
      if (!parse_number(value, 1, max_kib, &number)) {
        return usage_error("the block size must be 1 to " + std::to_string(max_kib) + " KiB");
      }
      options.piece_size = static_cast<std::uint32_t>(number) * kKiB;
    }
  }

  const bool verify = !operands.empty() && operands[0] == "verify";
  if (strict && !verify) return usage_error("--strict goes with verify only");
  if (!against.empty() && !verify) return usage_error("--against goes with verify only");
  if (verify || (!operands.empty() && operands[0] == "list")) {
    if (operands.size() != 2) return usage_error(operands[0] + " takes one launcher file");
    if (!verify) {
      struct stat st {};
      // A bundle folder that a launch installed holds the launcher's own folder; any other path
      // is taken for a launcher file.
      const bool installed =
          ::stat((operands[1] + "/" + kLauncherFolder).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      return installed ? run_list_record(operands[1]) : run_list(operands[1]);
    }
    const int verified = run_verify(operands[1], strict);
    if (verified != 0 || against.empty()) return verified;
    return run_verify_against(operands[1], against);
  }
  if (operands.size() != 2 && operands.size() != 3) {
    return usage_error("expected [IMAGE] BUNDLE_DIR OUTPUT");
  }
  if (operands.size() == 3 && !machine.empty()) {
    return usage_error("--machine picks an installed image: give it or IMAGE, not both");
  }
  return run_pack(operands, machine, options, quiet);
}
