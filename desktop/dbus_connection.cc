// dbus_connection.cc -- the D-Bus wire protocol, as much of it as a question on the desktop needs:
// the socket, the EXTERNAL authentication, and messages written and read.
// SPDX-License-Identifier: MIT
#include "desktop/dbus_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// ---- the message format (the D-Bus specification's "Message Format") --------------------------

constexpr char kLittleEndian = 'l';
constexpr char kBigEndian = 'B';
constexpr char kProtocolVersion = 1;
enum MessageType : char { kMethodCall = 1, kMethodReturn = 2, kError = 3, kSignal = 4 };
// Header field codes.
enum Field : char {
  kPath = 1,
  kInterface = 2,
  kMember = 3,
  kErrorName = 4,
  kReplySerial = 5,
  kDestination = 6,
  kSender = 7,
  kSignature = 8
};
constexpr std::size_t kFixedHeaderSize = 16;  // endianness, type, flags, version, 3 x uint32
constexpr std::size_t kFieldsLengthOffset = 12;
// A message of ours, or one that a notification server sends, is a few hundred bytes; the bus
// allows 128 MiB, which nothing here has a use for.
constexpr std::size_t kMaxMessage = std::size_t{1} << 20;

constexpr char kBusName[] = "org.freedesktop.DBus";
constexpr char kBusPath[] = "/org/freedesktop/DBus";

// Writes a message's header or body: every value aligned to its size from the start.
class Writer {
 public:
  void Align(std::size_t n) {
    while (out_.size() % n != 0) out_ += '\0';
  }
  void Byte(char b) { out_ += b; }
  void Uint32(std::uint32_t v) {
    Align(4);
    for (int i = 0; i < 4; ++i) out_ += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  void String(const std::string& s) {
    Uint32(static_cast<std::uint32_t>(s.size()));
    out_ += s;
    out_ += '\0';
  }
  void Signature(const std::string& s) {
    Byte(static_cast<char>(s.size()));
    out_ += s;
    out_ += '\0';
  }
  // Begins an array whose elements align to `element_alignment`; returns where its length goes.
  std::size_t BeginArray(std::size_t element_alignment) {
    Uint32(0);
    const std::size_t length_at = out_.size() - 4;
    Align(element_alignment);
    start_ = out_.size();
    return length_at;
  }
  void EndArray(std::size_t length_at, std::size_t start) {
    const auto length = static_cast<std::uint32_t>(out_.size() - start);
    for (int i = 0; i < 4; ++i) out_[length_at + i] = static_cast<char>((length >> (8 * i)) & 0xff);
  }
  std::size_t array_start() const { return start_; }
  std::string& text() { return out_; }

 private:
  std::string out_;
  std::size_t start_ = 0;
};

// The signature of one argument, and the argument written.
std::string signature_of(const DbusValue& value) {
  switch (value.type) {
    case DbusValue::Type::kString:
      return "s";
    case DbusValue::Type::kUint32:
      return "u";
    case DbusValue::Type::kInt32:
      return "i";
    case DbusValue::Type::kStrings:
      return "as";
    case DbusValue::Type::kSmallVariants:
      break;
  }
  return "a{sv}";
}

void write_value(Writer& w, const DbusValue& value) {
  switch (value.type) {
    case DbusValue::Type::kString:
      w.String(value.text);
      return;
    case DbusValue::Type::kUint32:
    case DbusValue::Type::kInt32:
      w.Uint32(value.number);
      return;
    case DbusValue::Type::kStrings: {
      const std::size_t length_at = w.BeginArray(4);
      const std::size_t start = w.array_start();
      for (const std::string& s : value.strings) w.String(s);
      w.EndArray(length_at, start);
      return;
    }
    case DbusValue::Type::kSmallVariants: {
      const std::size_t length_at = w.BeginArray(8);
      const std::size_t start = w.array_start();
      for (const auto& [key, number] : value.variants) {
        w.Align(8);  // each dict entry is a struct
        w.String(key);
        w.Signature(value.byte_values ? "y" : "i");
        if (value.byte_values) {
          w.Byte(static_cast<char>(number));
        } else {
          w.Uint32(static_cast<std::uint32_t>(number));
        }
      }
      w.EndArray(length_at, start);
      return;
    }
  }
}

// One header field whose value is a string of the type `type` ("s", "o", "g").
void write_field(Writer& w, Field code, char type, const std::string& value) {
  w.Align(8);
  w.Byte(code);
  w.Signature(std::string(1, type));
  if (type == 'g') {
    w.Signature(value);
  } else {
    w.String(value);
  }
}

std::string method_call(std::uint32_t serial, const std::string& destination,
                        const std::string& path, const std::string& interface,
                        const std::string& member, const std::vector<DbusValue>& args) {
  Writer body;
  std::string signature;
  for (const DbusValue& arg : args) {
    signature += signature_of(arg);
    write_value(body, arg);
  }
  Writer head;
  head.Byte(kLittleEndian);
  head.Byte(kMethodCall);
  head.Byte(0);  // flags: a reply is wanted
  head.Byte(kProtocolVersion);
  head.Uint32(static_cast<std::uint32_t>(body.text().size()));
  head.Uint32(serial);
  const std::size_t length_at = head.BeginArray(8);
  const std::size_t start = head.array_start();
  write_field(head, kPath, 'o', path);
  write_field(head, kInterface, 's', interface);
  write_field(head, kMember, 's', member);
  write_field(head, kDestination, 's', destination);
  if (!signature.empty()) write_field(head, kSignature, 'g', signature);
  head.EndArray(length_at, start);
  head.Align(8);
  return head.text() + body.text();
}

// Reads a message's values, aligned from the start of `data` as they were written.
class Reader {
 public:
  Reader(std::string_view data, bool big_endian) : data_(data), big_(big_endian) {}
  bool Align(std::size_t n) {
    while (at_ % n != 0) {
      if (at_ >= data_.size()) return false;
      ++at_;
    }
    return true;
  }
  bool Byte(unsigned char* b) {
    if (at_ >= data_.size()) return false;
    *b = static_cast<unsigned char>(data_[at_++]);
    return true;
  }
  bool Uint32(std::uint32_t* v) {
    if (!Align(4) || data_.size() - at_ < 4) return false;
    *v = 0;
    for (int i = 0; i < 4; ++i) {
      const auto byte = static_cast<unsigned char>(data_[at_ + (big_ ? 3 - i : i)]);
      *v |= static_cast<std::uint32_t>(byte) << (8 * i);
    }
    at_ += 4;
    return true;
  }
  bool String(std::string* s) {
    std::uint32_t size = 0;
    if (!Uint32(&size) || data_.size() - at_ < std::size_t{size} + 1) return false;
    *s = std::string(data_.substr(at_, size));
    at_ += std::size_t{size} + 1;
    return true;
  }
  bool Signature(std::string* s) {
    unsigned char size = 0;
    if (!Byte(&size) || data_.size() - at_ < std::size_t{size} + 1) return false;
    *s = std::string(data_.substr(at_, size));
    at_ += std::size_t{size} + 1;
    return true;
  }
  std::size_t at() const { return at_; }
  void Seek(std::size_t at) { at_ = at; }

 private:
  std::string_view data_;
  bool big_;
  std::size_t at_ = 0;
};

// Reads the body of `message` by its signature: strings, 32-bit numbers and arrays of strings;
// at the first value of another type the rest is passed over.
void read_body(Reader& r, const std::string& signature, DbusMessage* message) {
  for (std::size_t i = 0; i < signature.size(); ++i) {
    const char type = signature[i];
    if (type == 's' || type == 'o') {
      std::string s;
      if (!r.String(&s)) return;
      message->strings.push_back(std::move(s));
    } else if (type == 'g') {
      std::string s;
      if (!r.Signature(&s)) return;
      message->strings.push_back(std::move(s));
    } else if (type == 'u' || type == 'i' || type == 'b') {
      std::uint32_t v = 0;
      if (!r.Uint32(&v)) return;
      message->numbers.push_back(v);
    } else if (type == 'a' && i + 1 < signature.size() && signature[i + 1] == 's') {
      std::uint32_t size = 0;
      if (!r.Uint32(&size)) return;
      const std::size_t end = r.at() + size;
      while (r.at() < end) {
        std::string s;
        if (!r.String(&s)) return;
        message->strings.push_back(std::move(s));
      }
      ++i;
    } else {
      return;
    }
  }
}

// Parses the whole message `data`. Returns false when it is malformed.
bool parse_message(std::string_view data, DbusMessage* message) {
  *message = DbusMessage();
  const bool big = data[0] == kBigEndian;
  Reader r(data, big);
  r.Seek(4);
  std::uint32_t body_size = 0;
  std::uint32_t serial = 0;
  std::uint32_t fields_size = 0;
  if (!r.Uint32(&body_size) || !r.Uint32(&serial) || !r.Uint32(&fields_size)) return false;
  const std::size_t fields_end = kFixedHeaderSize + fields_size;
  std::string signature;
  while (r.at() < fields_end) {
    unsigned char code = 0;
    std::string type;
    if (!r.Align(8) || !r.Byte(&code) || !r.Signature(&type) || type.size() != 1) return false;
    std::string text;
    std::uint32_t number = 0;
    if (type == "s" || type == "o") {
      if (!r.String(&text)) return false;
    } else if (type == "g") {
      if (!r.Signature(&text)) return false;
    } else if (type == "u") {
      if (!r.Uint32(&number)) return false;
    } else {
      return false;  // no header field of the specification has another type
    }
    if (code == kInterface) message->interface = text;
    if (code == kMember) message->member = text;
    if (code == kSignature) signature = text;
    if (code == kReplySerial) message->reply_serial = number;
  }
  switch (data[1]) {
    case kMethodReturn:
      message->kind = DbusMessage::Kind::kReply;
      break;
    case kError:
      message->kind = DbusMessage::Kind::kError;
      break;
    case kSignal:
      message->kind = DbusMessage::Kind::kSignal;
      break;
    default:
      message->kind = DbusMessage::Kind::kOther;
  }
  if (!r.Align(8)) return data.size() == r.at() && body_size == 0;
  // The body aligns from its own start, which is a multiple of 8 from the message's.
  Reader body(data.substr(r.at()), big);
  read_body(body, signature, message);
  return true;
}

// The size of the whole message at the start of `data`, once its fixed header is there; 0 when
// more bytes are needed for that; SIZE_MAX when it is no message of ours to read.
std::size_t message_size(std::string_view data) {
  if (data.size() < kFixedHeaderSize) return 0;
  if ((data[0] != kLittleEndian && data[0] != kBigEndian) || data[3] != kProtocolVersion) {
    return SIZE_MAX;
  }
  Reader r(data, data[0] == kBigEndian);
  r.Seek(4);
  std::uint32_t body_size = 0;
  std::uint32_t fields_size = 0;
  r.Uint32(&body_size);
  r.Seek(kFieldsLengthOffset);
  r.Uint32(&fields_size);
  std::size_t header = kFixedHeaderSize + fields_size;
  header += (8 - header % 8) % 8;
  const std::size_t total = header + body_size;
  return total > kMaxMessage ? SIZE_MAX : total;
}

// ---- addresses --------------------------------------------------------------------------------

// `value` of a D-Bus address with its %XX escapes undone.
std::string address_unescape(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 2 < value.size()) {
      const std::string hex(value.substr(i + 1, 2));
      char* end = nullptr;
      const long byte = std::strtol(hex.c_str(), &end, 16);
      if (end == hex.c_str() + 2) {
        out += static_cast<char>(byte);
        i += 2;
        continue;
      }
    }
    out += value[i];
  }
  return out;
}

// The socket address of one "unix:" address; false for any other kind of address.
bool unix_socket_address(std::string_view address, sockaddr_un* sa, socklen_t* size) {
  constexpr std::string_view kUnix = "unix:";
  if (address.substr(0, kUnix.size()) != kUnix) return false;
  address.remove_prefix(kUnix.size());
  std::string path;
  bool abstract = false;
  while (!address.empty()) {
    const std::string_view::size_type comma = address.find(',');
    const std::string_view pair = address.substr(0, comma);
    address.remove_prefix(comma == std::string_view::npos ? address.size() : comma + 1);
    const std::string_view::size_type equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = pair.substr(0, equals);
    const std::string value = address_unescape(pair.substr(equals + 1));
    if (key == "path") path = value;
    if (key == "abstract") {
      path = value;
      abstract = true;
    }
    if (key == "runtime" && value == "yes") {
      const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      if (runtime != nullptr) path = std::string(runtime) + "/bus";
    }
  }
  *sa = sockaddr_un();
  sa->sun_family = AF_UNIX;
  const std::size_t offset = abstract ? 1 : 0;
  if (path.empty() || path.size() + offset >= sizeof sa->sun_path) return false;
  std::memcpy(sa->sun_path + offset, path.data(), path.size());
  *size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() +
                                 (abstract ? 0 : 1));
  return true;
}

int milliseconds_until(DbusConnection::Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Sends all of `data` on the non-blocking socket `fd` by `deadline`.
bool send_all(int fd, std::string_view data, DbusConnection::Deadline deadline) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    struct pollfd p = {fd, POLLOUT, 0};
    const int wait = milliseconds_until(deadline);
    if (wait == 0 || ::poll(&p, 1, wait) <= 0) return false;
  }
  return true;
}

std::string hex_of(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    out += kHex[u >> 4];
    out += kHex[u & 0xf];
  }
  return out;
}

}  // namespace

DbusValue dbus_string(const std::string& text) {
  DbusValue value;
  value.type = DbusValue::Type::kString;
  value.text = text;
  return value;
}

DbusValue dbus_uint32(std::uint32_t number) {
  DbusValue value;
  value.type = DbusValue::Type::kUint32;
  value.number = number;
  return value;
}

DbusValue dbus_int32(std::int32_t number) {
  DbusValue value;
  value.type = DbusValue::Type::kInt32;
  value.number = static_cast<std::uint32_t>(number);
  return value;
}

DbusValue dbus_strings(const std::vector<std::string>& strings) {
  DbusValue value;
  value.type = DbusValue::Type::kStrings;
  value.strings = strings;
  return value;
}

DbusConnection::DbusConnection(const std::string& address, Deadline deadline) {
  std::string_view rest = address;
  while (!rest.empty() && !fd_.valid()) {
    const std::string_view::size_type semicolon = rest.find(';');
    const std::string one(rest.substr(0, semicolon));
    rest.remove_prefix(semicolon == std::string_view::npos ? rest.size() : semicolon + 1);
    if (!Connect(one, deadline)) fd_.Close();
  }
}

bool DbusConnection::Connect(const std::string& address, Deadline deadline) {
  sockaddr_un sa{};
  socklen_t size = 0;
  if (!unix_socket_address(address, &sa, &size)) return false;
  fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd_.valid()) return false;
  if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&sa), size) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return false;
    struct pollfd p = {fd_.get(), POLLOUT, 0};
    int error = 0;
    socklen_t error_size = sizeof error;
    if (::poll(&p, 1, milliseconds_until(deadline)) <= 0 ||
        ::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &error, &error_size) != 0 || error != 0) {
      return false;
    }
  }
  // The EXTERNAL mechanism: the server knows the user from the socket; we name the uid.
  const std::string auth =
      std::string(1, '\0') + "AUTH EXTERNAL " + hex_of(std::to_string(::geteuid())) + "\r\n";
  if (!send_all(fd_.get(), auth, deadline)) return false;
  while (in_.find("\r\n") == std::string::npos) {
    if (!ReadSome(deadline)) return false;
  }
  if (in_.compare(0, 3, "OK ") != 0) return false;
  in_.erase(0, in_.find("\r\n") + 2);
  if (!send_all(fd_.get(), "BEGIN\r\n", deadline)) return false;
  DbusMessage reply;
  return CallAndWait(kBusName, kBusPath, kBusName, "Hello", {}, deadline, &reply);
}

bool DbusConnection::ReadSome(Deadline deadline) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n > 0) {
      in_.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) return false;  // the bus went away
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return false;
    struct pollfd p = {fd_.get(), POLLIN, 0};
    const int wait = milliseconds_until(deadline);
    if (wait == 0) return false;
    const int ready = ::poll(&p, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
  }
}

std::uint32_t DbusConnection::Call(const std::string& destination, const std::string& path,
                                   const std::string& interface, const std::string& member,
                                   const std::vector<DbusValue>& args) {
  if (!fd_.valid()) return 0;
  const std::uint32_t serial = ++serial_;
  const std::string message = method_call(serial, destination, path, interface, member, args);
  // A call is a few hundred bytes, which the socket's buffer takes at once.
  const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  if (!send_all(fd_.get(), message, deadline)) {
    fd_.Close();
    return 0;
  }
  return serial;
}

bool DbusConnection::Next(Deadline deadline, DbusMessage* message) {
  while (fd_.valid()) {
    const std::size_t size = message_size(in_);
    if (size == SIZE_MAX) break;
    if (size != 0 && in_.size() >= size) {
      const bool parsed = parse_message(std::string_view(in_).substr(0, size), message);
      in_.erase(0, size);
      if (!parsed) break;
      return true;
    }
    if (!ReadSome(deadline)) {
      if (std::chrono::steady_clock::now() < deadline) fd_.Close();  // not the deadline: broken
      return false;
    }
  }
  fd_.Close();
  return false;
}

bool DbusConnection::CallAndWait(const std::string& destination, const std::string& path,
                                 const std::string& interface, const std::string& member,
                                 const std::vector<DbusValue>& args, Deadline deadline,
                                 DbusMessage* reply) {
  const std::uint32_t serial = Call(destination, path, interface, member, args);
  if (serial == 0) return false;
  while (Next(deadline, reply)) {
    if (reply->kind == DbusMessage::Kind::kReply && reply->reply_serial == serial) return true;
    if (reply->kind == DbusMessage::Kind::kError && reply->reply_serial == serial) return false;
  }
  return false;
}
