// blocked_gunzip_test.cc -- the gzip stage on blocked payloads: decoded on one and on several
// workers into the ".tar" that zlib makes of the same bytes; lying headers, damage and cuts
// refused; through gunzip_to_tar, unpack_bundle and whole launcher files.
// SPDX-License-Identifier: MIT
#include "untar/blocked_gunzip.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fileio/file_io.h"
#include "tests/launcher_files.h"
#include "untar/blocked_gzip_format.h"
#include "untar/tar_extractor.h"
#include "untar_test_support.h"

namespace {

namespace fs = std::filesystem;
namespace bg = blocked_gzip;

constexpr char kUnzipFailed[] = "[ERROR] unzip file failed\n";

// `size` bytes that do not repeat, so that a piece written at the wrong offset shows.
std::string noise(std::size_t size, std::uint32_t seed) {
  std::string data(size, '\0');
  for (char& c : data) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return data;
}

// A tar of the small bundle plus files of text and noise: about 200 KiB.
std::string larger_tar() {
  std::vector<TarEntry> entries = small_bundle_entries();
  for (int i = 0; i < 6; ++i) {
    TarEntry entry;
    std::string data = noise(9000 + 4321 * i, static_cast<std::uint32_t>(i));
    for (int line = 0; line < 400; ++line) data += "line " + std::to_string(line) + " of text\n";
    entry.member = TarMember{"./corvexiaclientsos/res/file" + std::to_string(i),
                             TarKind::kFile,
                             0664,
                             data.size(),
                             0,
                             "",
                             {}};
    entry.data = data;
    entries.push_back(entry);
  }
  return make_tar(entries);
}

// A good blocked payload and the tar it holds.
struct GoodCase {
  const char* name;
  std::string tar;
  std::uint32_t piece_size;
};

std::vector<GoodCase> good_cases() {
  const std::string small = make_tar(small_bundle_entries());
  return {
      {"many members", larger_tar(), 4096},
      {"one member", small, kDefaultPieceSize},
      {"an empty tar", make_tar({}), 4096},
      {"no bytes at all", "", 4096},
      {"one member of exactly a piece, then an empty one", noise(4096, 7), 4096},
      {"whole pieces only", noise(std::size_t{3} * 4096, 8), 4096},
      {"pieces of one byte", noise(100, 9), 1},
  };
}

// Runs `call` with this thread allowed on one CPU only (the first it may use now), then gives
// the old set back.
template <typename Call>
void on_one_cpu(const Call& call) {
  cpu_set_t old_set;
  ASSERT_EQ(sched_getaffinity(0, sizeof old_set, &old_set), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &old_set)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(blocked_gunzip_workers(), 1u);
  call();
  ASSERT_EQ(sched_setaffinity(0, sizeof old_set, &old_set), 0);
}

// A sink that wants the parts in order, as the checker does: it appends them, and notes a part
// that does not begin where the last one ended.
class InOrderSink : public DecodedSink {
 public:
  bool TakesAnyOrder() const override { return false; }
  int Put(std::uint64_t offset, const unsigned char* data, std::size_t size) override {
    if (offset != bytes.size()) out_of_order = true;
    bytes.append(reinterpret_cast<const char*>(data), size);
    return 0;
  }
  std::string bytes;
  bool out_of_order = false;
};

// gunzip_blocked of `payload` on `workers` workers, into a file through a sink that takes parts
// in any order and into memory through one that takes them in order: both must agree. Returns
// what it found; `out` gets the file's bytes.
PayloadDecoding decode(const TempDir& dir, const std::string& payload, unsigned workers,
                       std::string* out) {
  write_file(dir / "in.gz", payload);
  ::unlink((dir / "out").c_str());
  UniqueFd in(::open((dir / "in.gz").c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd output(::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  EXPECT_TRUE(in.valid() && output.valid());
  EXPECT_TRUE(is_blocked_payload(in.get(), 0, payload.size()));
  FileSink file_sink(output.get());
  PayloadDecoding result;
  gunzip_blocked(in.get(), 0, payload.size(), &file_sink, workers, &result);
  EXPECT_EQ(output.Close(), 0);
  *out = read_file(dir / "out");

  InOrderSink in_order;
  PayloadDecoding ordered;
  gunzip_blocked(in.get(), 0, payload.size(), &in_order, workers, &ordered);
  EXPECT_FALSE(in_order.out_of_order);
  EXPECT_EQ(ordered.decoded, result.decoded);
  EXPECT_EQ(ordered.error, result.error);
  if (result.decoded) {
    EXPECT_TRUE(in_order.bytes == *out);
  }
  return result;
}

TEST(BlockedGunzip, GoodPayloadsGiveTheTarThatZlibGives) {
  TempDir dir;
  for (const GoodCase& c : good_cases()) {
    SCOPED_TRACE(c.name);
    const std::string payload = blocked_payload(c.tar, c.piece_size, 3);
    // zlib reads the members as one stream: the reference.
    write_file(dir / "ref.gz", payload);
    std::vector<unsigned char> zlib_out;
    ASSERT_EQ(TarExtractor().gunzip_to_memory(dir / "ref.gz", zlib_out), 1);
    ASSERT_TRUE(std::string(zlib_out.begin(), zlib_out.end()) == c.tar);

    for (unsigned workers = 1; workers <= kMaxBlockedGunzipWorkers; ++workers) {
      SCOPED_TRACE(std::to_string(workers) + " workers");
      std::string out;
      const PayloadDecoding result = decode(dir, payload, workers, &out);
      EXPECT_TRUE(result.decoded) << result.error;
      EXPECT_EQ(result.size, c.tar.size());
      EXPECT_TRUE(out == c.tar) << out.size() << " bytes instead of " << c.tar.size();
    }

    // The gzip stage itself, on the CPUs the process has and on one.
    auto stage = [&](const char* how) {
      SCOPED_TRACE(how);
      write_file(dir / "c_7.tar.gz", payload);
      ::unlink((dir / "c_7.tar").c_str());
      TarExtractor extractor;
      EXPECT_EQ(extractor.gunzip_to_tar(dir / "c_7.tar.gz"), 1);
      EXPECT_EQ(extractor.tar_path, dir / "c_7.tar");
      EXPECT_TRUE(read_file(dir / "c_7.tar") == c.tar);
    };
    stage("all CPUs");
    on_one_cpu([&] { stage("one CPU"); });
  }
}

TEST(BlockedGunzip, BrokenPayloadsFailTheStageAndLeaveNothing) {
  TempDir dir;
  const std::string good = blocked_payload(larger_tar(), 4096, 2);
  for (const BrokenBlockedPayload& c : broken_blocked_payloads(good)) {
    SCOPED_TRACE(c.name);
    for (unsigned workers : {1u, kMaxBlockedGunzipWorkers}) {
      std::string out;
      const PayloadDecoding result = decode(dir, c.payload, workers, &out);
      EXPECT_FALSE(result.decoded) << workers << " workers";
      EXPECT_NE(result.error.find(c.verify_says), std::string::npos)
          << result.error << " / wanted: " << c.verify_says;
    }
    // The stage fails; the launch step removes the ".tar" and the temporary archive.
    fs::create_directories(dir / "t");
    fs::create_directories(dir / "dest");
    write_file(dir / "t/c_7.tar.gz", c.payload);
    EXPECT_EQ(TarExtractor().gunzip_to_tar(dir / "t/c_7.tar.gz"), 0);
    ::unlink((dir / "t/c_7.tar").c_str());
    EXPECT_EQ(unpack_bundle(dir / "t/c_7.tar.gz", dir / "dest/"), -1);
    EXPECT_TRUE(fs::is_empty(dir / "t"));
    EXPECT_TRUE(fs::is_empty(dir / "dest"));
  }
}

// The payload cut at every member boundary, inside every header past its identifying bytes and
// inside every member: each cut fails the stage. (Shorter than the identifying bytes, a file can't
// be told from any other gzip file and takes the zlib path, which the untar tests cover.)
TEST(BlockedGunzip, EveryCutFails) {
  TempDir dir;
  const std::string tar = larger_tar();
  const std::string good = blocked_payload(tar, 4096, 2);
  std::vector<std::size_t> cuts;
  for (const auto& [offset, length] : blocked_members(good)) {
    if (offset > 0) cuts.push_back(offset);
    cuts.push_back(offset + bg::kIdentifyingSize);
    cuts.push_back(offset + bg::kHeaderSize - 1);
    cuts.push_back(offset + length / 2);
    cuts.push_back(offset + length - 1);
  }
  ASSERT_GT(cuts.size(), 40u);
  for (const std::size_t cut : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(good.size()));
    std::string out;
    EXPECT_FALSE(decode(dir, good.substr(0, cut), 2, &out).decoded);
    // What was written is the tar's own bytes, never anything else.
    EXPECT_LE(out.size(), tar.size());
  }
}

// A blocked payload states the size of its archive: the gzip stage checks the room for it before
// the ".tar" takes any of it, and the launch step checks the destination's room for the tree
// before anything is written there, and says how much room is needed and how much is free.
TEST(BlockedGunzip, TooLittleRoomFailsBeforeAnythingIsWritten) {
  TempDir disk;
  TempDir elsewhere;
  const std::string why = untar_test::mount_small_tmpfs(disk.path(), 1024);
  if (!why.empty()) GTEST_SKIP() << why;
  // Three MB of text: the payload fits the file system easily, the archive does not.
  std::vector<TarEntry> entries = small_bundle_entries();
  TarEntry text;
  text.member = TarMember{"./corvexiaclientsos/res/text", TarKind::kFile, 0664, 0, 0, "", {}};
  while (text.data.size() < 3000000) text.data += "a line of text that repeats\n";
  text.member.size = text.data.size();
  entries.push_back(text);
  const std::string tar = make_tar(entries);
  const std::string payload = blocked_payload(tar);
  ASSERT_LT(payload.size(), std::size_t{256} << 10);
  write_file(disk / "c_7.tar.gz", payload);
  struct statvfs fs {};
  ASSERT_EQ(::statvfs(disk.path().c_str(), &fs), 0);
  const std::uint64_t free_bytes = std::uint64_t{fs.f_bavail} * fs.f_frsize;

  TarExtractor extractor;
  const int gunzip_result = extractor.gunzip_to_tar(disk / "c_7.tar.gz");
  const bool tar_made = fs::exists(fs::symlink_status(disk / "c_7.tar"));
  ASSERT_EQ(::statvfs(disk.path().c_str(), &fs), 0);
  const std::uint64_t free_after = std::uint64_t{fs.f_bavail} * fs.f_frsize;
  // The launch step, from a temporary archive elsewhere into the small file system.
  write_file(elsewhere / "c_7.tar.gz", payload);
  ASSERT_EQ(::unlink((disk / "c_7.tar.gz").c_str()), 0);
  ASSERT_EQ(::statvfs(disk.path().c_str(), &fs), 0);
  const std::uint64_t free_for_tree = std::uint64_t{fs.f_bavail} * fs.f_frsize;
  testing::internal::CaptureStdout();
  const int unpack_result = unpack_bundle(elsewhere / "c_7.tar.gz", disk.path() + "/");
  const std::string lines = testing::internal::GetCapturedStdout();
  const bool disk_empty = fs::is_empty(disk.path());
  untar_test::unmount(disk.path());

  EXPECT_EQ(gunzip_result, 0);
  EXPECT_FALSE(tar_made);
  EXPECT_EQ(free_after, free_bytes) << "the stage took room before it failed";
  EXPECT_EQ(unpack_result, -1);
  // The archive and the stage's margin of a MiB, rounded up; the room free, rounded down.
  const std::uint64_t needed_mb = (tar.size() + (std::uint64_t{1} << 20) + 999999) / 1000000;
  EXPECT_EQ(lines, "[ERROR] not enough room in " + disk.path() + ": " + std::to_string(needed_mb) +
                       " MB needed, " + std::to_string(free_for_tree / 1000000) + " MB free\n");
  EXPECT_TRUE(disk_empty);
  EXPECT_TRUE(fs::is_empty(elsewhere.path())) << "the temporary archive stays";
}

// Whole launcher files: a good blocked payload unpacks the bundle, whatever its members; every
// broken one ends the launch at the gzip stage, with nothing left in /tmp.
class BlockedLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override { make_small_bundle(dir_ / "bundle"); }

  TempDir dir_;
  LaunchSandbox sandbox_{dir_.path()};
};

TEST_F(BlockedLaunchTest, GoodPayloadsUnpackTheBundle) {
  const std::string tar = make_tar(small_bundle_entries());
  struct Case {
    const char* name;
    std::string payload;
  } cases[] = {
      {"one member", blocked_payload(tar)},
      {"pieces of 1 KiB on three threads", blocked_payload(tar, 1024, 3)},
      {"a whole number of pieces",
       blocked_payload(tar, static_cast<std::uint32_t>(tar.size() / 4))},
  };
  // The packaging tool's own output, in pieces of 1 KiB.
  const ProcessResult packed =
      run_mklauncher({"-b", "1", LAUNCHER_IMAGE, dir_ / "bundle", dir_ / "packed.run"});
  ASSERT_EQ(packed.status, 0) << packed.err;
  ASSERT_GT(blocked_members(payload_of(dir_ / "packed.run")).size(), 3u);

  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir_ / ("apps" + std::to_string(i++));
    write_launcher_file(folder + "/app.run", LAUNCHER_IMAGE, c.payload);
    const LaunchResult run = launch(folder + "/app.run", sandbox_);
    EXPECT_EQ(run.process.status, 0) << run.process.out;
    EXPECT_EQ(run.process.out, "");
    EXPECT_TRUE(run.left_archives.empty());
    expect_unpacked_bundle(dir_ / "bundle", real_path(folder) + "/corvexiaclientsos",
                           TemplateState::kFilled);
  }
  fs::create_directories(dir_ / "packed");
  fs::rename(dir_ / "packed.run", dir_ / "packed/app.run");
  const LaunchResult run = launch(dir_ / "packed/app.run", sandbox_);
  EXPECT_EQ(run.process.status, 0) << run.process.out;
  expect_unpacked_bundle(dir_ / "bundle", real_path(dir_ / "packed") + "/corvexiaclientsos",
                         TemplateState::kFilled);
}

TEST_F(BlockedLaunchTest, BrokenPayloadsEndTheLaunchAtTheGzipStage) {
  const std::string good = blocked_payload(make_tar(small_bundle_entries()), 1024, 2);
  std::vector<BrokenBlockedPayload> cases = broken_blocked_payloads(good);
  // And cut at every member boundary.
  for (const auto& [offset, length] : blocked_members(good)) {
    if (offset > 0)
      cases.push_back({"cut at " + std::to_string(offset), good.substr(0, offset), ""});
  }
  for (const BrokenBlockedPayload& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir_ / "apps";
    fs::remove_all(folder);
    write_launcher_file(folder + "/app.run", LAUNCHER_IMAGE, c.payload);
    const LaunchResult run = launch(folder + "/app.run", sandbox_);
    EXPECT_EQ(run.process.status, 255);
    EXPECT_EQ(run.process.out, kUnzipFailed);
    EXPECT_TRUE(run.left_archives.empty());
    EXPECT_FALSE(fs::exists(folder + "/corvexiaclientsos/corvexia.desktop"));
  }
}

}  // namespace
