// install_record.cc -- the install record's writer and reader, side by side.
// SPDX-License-Identifier: MIT
#include "install_record/install_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "bundle_layout/bundle_layout.h"
#include "fileio/file_io.h"

namespace {

constexpr char kSeparator = '\t';
constexpr char kEntryKind[] = "entry";
constexpr char kOutsideKind[] = "outside";
constexpr char kMadeKind[] = "made";
constexpr char kKeyKind[] = "key";
constexpr char kPieceKind[] = "piece";
constexpr char kNoHash[] = "-";
constexpr unsigned kModeBits = 07777;
constexpr std::uint32_t kNanosecondsPerSecond = 1000000000;
constexpr mode_t kRecordMode = 0644;
// A record names every entry of a bundle: a million of them take some hundred MB. Anything larger
// is not a record.
constexpr std::size_t kMaxRecordSize = std::size_t{1} << 30;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// ---- fields -----------------------------------------------------------------------------------

// `text` as one field: escaped so that it holds no tab and no line end.
std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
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

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The field `field` with its escapes undone. Returns false for an escape that escaped() does not
// write.
bool unescaped(std::string_view field, std::string* out) {
  out->clear();
  out->reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      *out += field[i];
      continue;
    }
    if (++i == field.size()) return false;
    switch (field[i]) {
      case '\\':
        *out += '\\';
        break;
      case 't':
        *out += '\t';
        break;
      case 'n':
        *out += '\n';
        break;
      case 'r':
        *out += '\r';
        break;
      case 'x': {
        if (i + 2 >= field.size()) return false;
        const int high = hex_digit(field[i + 1]);
        const int low = hex_digit(field[i + 2]);
        if (high < 0 || low < 0) return false;
        *out += static_cast<char>(high * 16 + low);
        i += 2;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const std::size_t end = line.find(kSeparator, start);
    fields.push_back(line.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return fields;
    start = end + 1;
  }
}

std::string mode_text(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & kModeBits);
  return text;
}

std::string time_text(std::int64_t seconds, std::uint32_t nanoseconds) {
  char text[40];
  std::snprintf(text, sizeof text, "%lld.%09u", static_cast<long long>(seconds), nanoseconds);
  return text;
}

template <typename Number>
bool parse_number(std::string_view text, int base, Number* value) {
  if (text.empty() || text.front() == '+') return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value, base);
  return ec == std::errc() && end == text.data() + text.size();
}

bool parse_mode(std::string_view text, unsigned* mode) {
  return text.size() == 4 && parse_number(text, 8, mode) && *mode <= kModeBits;
}

bool parse_time(std::string_view text, std::int64_t* seconds, std::uint32_t* nanoseconds) {
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos || text.size() - dot - 1 != 9) return false;
  if (text.substr(dot + 1).front() == '-') return false;
  return parse_number(text.substr(0, dot), 10, seconds) &&
         parse_number(text.substr(dot + 1), 10, nanoseconds) &&
         *nanoseconds < kNanosecondsPerSecond;
}

bool parse_type(std::string_view text, RecordedType* type) {
  for (const RecordedType candidate :
       {RecordedType::kFolder, RecordedType::kFile, RecordedType::kLink}) {
    if (text == recorded_type_name(candidate)) {
      *type = candidate;
      return true;
    }
  }
  return false;
}

bool parse_role(std::string_view text, OutsideRole* role) {
  for (const OutsideRole candidate : {OutsideRole::kDesktopCopy, OutsideRole::kMenuEntry}) {
    if (text == outside_role_name(candidate)) {
      *role = candidate;
      return true;
    }
  }
  return false;
}

// ---- lines ------------------------------------------------------------------------------------

// Reads the fields of an entry line (after its kind). Returns an empty string, or what is wrong.
std::string parse_entry(const std::vector<std::string_view>& fields, RecordedEntry* entry) {
  // kind, type, mode, size, mtime, hash, path [, target]
  if (fields.size() < 7 || fields.size() > 8) return "an entry has 6 or 7 fields";
  if (!parse_type(fields[1], &entry->type)) return "unknown type " + std::string(fields[1]);
  if (!parse_mode(fields[2], &entry->mode)) return "bad mode " + std::string(fields[2]);
  if (!parse_number(fields[3], 10, &entry->size)) return "bad size " + std::string(fields[3]);
  if (!parse_time(fields[4], &entry->mtime, &entry->mtime_nsec)) {
    return "bad time " + std::string(fields[4]);
  }
  const bool file = entry->type == RecordedType::kFile;
  if (file ? parse_hash_text(fields[5], &entry->hash) != 0 : fields[5] != kNoHash) {
    return "bad hash " + std::string(fields[5]);
  }
  if (!unescaped(fields[6], &entry->path) || entry->path.empty()) return "bad path";
  const bool link = entry->type == RecordedType::kLink;
  if (link != (fields.size() == 8)) return "only a link has a target";
  if (link && (!unescaped(fields[7], &entry->target) || entry->target.empty())) {
    return "bad target";
  }
  return std::string();
}

std::string parse_outside(const std::vector<std::string_view>& fields, RecordedOutside* outside) {
  // kind, role, size, hash, path
  if (fields.size() != 5) return "an outside file has 4 fields";
  if (!parse_role(fields[1], &outside->role)) return "unknown role " + std::string(fields[1]);
  if (!parse_number(fields[2], 10, &outside->size)) return "bad size " + std::string(fields[2]);
  if (parse_hash_text(fields[3], &outside->hash) != 0) return "bad hash " + std::string(fields[3]);
  if (!unescaped(fields[4], &outside->path) || outside->path.empty() ||
      outside->path.front() != '/') {
    return "bad path";
  }
  return std::string();
}

}  // namespace

const char* recorded_type_name(RecordedType type) {
  switch (type) {
    case RecordedType::kFolder:
      return "folder";
    case RecordedType::kFile:
      return "file";
    case RecordedType::kLink:
      break;
  }
  return "link";
}

const char* outside_role_name(OutsideRole role) {
  return role == OutsideRole::kDesktopCopy ? "desktop-copy" : "menu-entry";
}

std::string format_record_signature() { return std::string(kRecordSignature) + "\n"; }

std::string format_record_entry(const RecordedEntry& entry) {
  const bool file = entry.type == RecordedType::kFile;
  std::string line = kEntryKind;
  for (const std::string& field :
       {std::string(recorded_type_name(entry.type)), mode_text(entry.mode),
        std::to_string(file ? entry.size : 0), time_text(entry.mtime, entry.mtime_nsec),
        file ? hash_text(entry.hash) : std::string(kNoHash), escaped(entry.path)}) {
    line += kSeparator;
    line += field;
  }
  if (entry.type == RecordedType::kLink) {
    line += kSeparator;
    line += escaped(entry.target);
  }
  line += "\n";
  for (const RecordedPiece& piece : entry.pieces) line += format_record_piece(piece);
  return line;
}

std::string format_record_piece(const RecordedPiece& piece) {
  return std::string(kPieceKind) + kSeparator + hash_text(piece.hash) + kSeparator +
         std::to_string(piece.offset) + "\n";
}

std::string format_record_key(const HashKey& key) {
  return std::string(kKeyKind) + kSeparator + key_text(key) + "\n";
}

std::string format_record_outside(const RecordedOutside& outside) {
  std::string line = kOutsideKind;
  for (const std::string& field :
       {std::string(outside_role_name(outside.role)), std::to_string(outside.size),
        hash_text(outside.hash), escaped(outside.path)}) {
    line += kSeparator;
    line += field;
  }
  return line + "\n";
}

std::string format_record_made(const std::string& folder) {
  return std::string(kMadeKind) + kSeparator + escaped(folder) + "\n";
}

std::string format_install_record(const InstallRecord& record) {
  std::string text = format_record_signature();
  if (record.has_key) text += format_record_key(record.key);
  for (const RecordedEntry& entry : record.entries) text += format_record_entry(entry);
  for (const RecordedOutside& outside : record.outside) text += format_record_outside(outside);
  for (const std::string& folder : record.made_folders) text += format_record_made(folder);
  return text;
}

int parse_install_record(std::string_view text, InstallRecord* record, std::string* error) {
  *record = InstallRecord();
  std::size_t number = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      *error = "line " + std::to_string(number + 1) + ": cut short";  // no line end
      return -1;
    }
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    const auto fail = [&](const std::string& what) {
      *error = "line " + std::to_string(number) + ": " + what;
      return -1;
    };
    if (number == 1) {
      if (line != kRecordSignature) return fail("not an install record of this version");
      continue;
    }
    if (line.empty() || line.front() == '#') continue;
    const std::vector<std::string_view> fields = fields_of(line);
    if (fields[0] == kEntryKind) {
      RecordedEntry entry;
      if (const std::string wrong = parse_entry(fields, &entry); !wrong.empty()) return fail(wrong);
      record->entries.push_back(std::move(entry));
    } else if (fields[0] == kOutsideKind) {
      RecordedOutside outside;
      if (const std::string wrong = parse_outside(fields, &outside); !wrong.empty()) {
        return fail(wrong);
      }
      record->outside.push_back(std::move(outside));
    } else if (fields[0] == kPieceKind) {
      // kind, hash, offset; after the entry of the file it belongs to
      if (fields.size() != 3) return fail("a piece has 2 fields");
      if (record->entries.empty() || record->entries.back().type != RecordedType::kFile) {
        return fail("a piece that follows no file");
      }
      RecordedPiece piece;
      if (parse_hash_text(fields[1], &piece.hash) != 0) {
        return fail("bad hash " + std::string(fields[1]));
      }
      if (!parse_number(fields[2], 10, &piece.offset)) {
        return fail("bad offset " + std::string(fields[2]));
      }
      record->entries.back().pieces.push_back(piece);
    } else if (fields[0] == kKeyKind) {
      if (fields.size() != 2 || record->has_key || parse_key_text(fields[1], &record->key) != 0) {
        return fail("bad key");
      }
      record->has_key = true;
    } else if (fields[0] == kMadeKind) {
      std::string folder;
      if (fields.size() != 2) return fail("a folder made has 1 field");
      if (!unescaped(fields[1], &folder) || folder.empty() || folder.front() != '/') {
        return fail("bad path");
      }
      record->made_folders.push_back(std::move(folder));
    }
    // Any other kind is a later addition to this version: passed over.
  }
  if (number == 0) {
    *error = "empty";
    return -1;
  }
  return 0;
}

bool outside_as_written(const RecordedOutside& outside) {
  const UniqueFd fd(
      ::open(outside.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  ContentHash hash;
  return fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<std::uint64_t>(st.st_size) == outside.size &&
         hash_file(fd.get(), &hash) == 0 && hash == outside.hash;
}

int read_install_record(int bundle_fd, InstallRecord* record, std::string* error) {
  const std::string record_path = kRecordFile;
  const std::string folder = record_path.substr(0, record_path.rfind('/'));
  const std::string name = record_path.substr(record_path.rfind('/') + 1);
  const UniqueFd dir(::openat(bundle_fd, folder.c_str(), kDirFlags));
  if (!dir.valid() && errno == ENOENT) return 0;
  UniqueFd fd;
  if (dir.valid())
    fd = UniqueFd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.valid() && !fd.valid() && errno == ENOENT) return 0;
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    *error = std::string("cannot read ") + kRecordFile + ": " + error_text(errno);
    return -1;
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxRecordSize) {
    *error = std::string(kRecordFile) + " is no record";
    return -1;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  const long long n = read_full(fd.get(), text.data(), text.size());
  if (n < 0) {
    *error = std::string("cannot read ") + kRecordFile + ": " + error_text(errno);
    return -1;
  }
  text.resize(static_cast<std::size_t>(n));
  std::string wrong;
  if (parse_install_record(text, record, &wrong) != 0) {
    *error = std::string(kRecordFile) + ": " + wrong;
    return -1;
  }
  return 1;
}

int read_install_record(const std::string& bundle_dir, InstallRecord* record, std::string* error) {
  const UniqueFd bundle(::open(bundle_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!bundle.valid()) {
    *error = "cannot open " + bundle_dir + ": " + error_text(errno);
    return -1;
  }
  return read_install_record(bundle.get(), record, error);
}

int update_record_outside(const std::string& bundle_dir,
                          const std::vector<RecordedOutside>& outside,
                          const std::vector<std::string>& made_folders) {
  InstallRecord record;
  std::string error;
  const int found = read_install_record(bundle_dir, &record, &error);
  if (found == 0) return 0;
  if (found < 0) {
    errno = EBADMSG;
    return -1;
  }
  record.outside = outside;
  record.made_folders = made_folders;
  const std::string path = bundle_file(bundle_dir, kRecordFile);
  return replace_file_whole(path, format_install_record(record), kRecordMode) ==
                 WholeFileResult::kDone
             ? 0
             : -1;
}
