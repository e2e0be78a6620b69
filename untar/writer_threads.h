// writer_threads.h -- writes small files on a few threads of their own, each file in one go, so
// that a tree of many small files is not made one system call after another.
// SPDX-License-Identifier: MIT
//
// Internal to untar: the tree writer (tree_writer.h) hands it the small files of a folder that
// nothing but that writer fills (a staging folder), whole, once their last byte is known. Most
// of the time a small file costs is the kernel's (creating the name, the inode, setting the time,
// closing), and the kernel makes files in different folders at the same time but serialises the
// names of one folder: so the files of one folder go to one thread, in the order given, and the
// threads work in different folders. How it works:
//   - Threads are started as the files come, one more whenever every started one has work, up to
//     the count given; each has a small stack, and none takes a signal (the launch's stop signals
//     go to the threads that read the archive). Where no thread can be started, the caller writes
//     the file itself.
//   - What waits is bounded: at most kQueuedFiles files and kQueuedBytes of their bytes; Add waits
//     for room, so the memory does not grow with the tree.
//   - A file is created under its name (O_EXCL, never through a link), written, given its time and
//     closed, each result checked; one that fails is removed. Where an earlier file of the caller's
//     has the name already, the new one is written under a hidden name (tar::kPartialNamePrefix)
//     and renamed over it: a folder there stays, and the file fails with EISDIR.
//   - Failures are kept with the order the caller gave the file: Settle reports the lowest, so the
//     failure reported is the first in the caller's order, whichever thread met it first.
#ifndef UNTAR_WRITER_THREADS_H_
#define UNTAR_WRITER_THREADS_H_

#include <pthread.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "fileio/file_io.h"

/// The largest file handed to the threads: larger ones cost more in their bytes than in their
/// name, and are written where they are read.
constexpr std::size_t kQueuedFileSize = std::size_t{8} * 1024;

/// What may wait for the threads at once: files, and their bytes.
constexpr std::size_t kQueuedFiles = 512;
constexpr std::size_t kQueuedBytes = std::size_t{64} * 1024;

/// The threads that write, at most.
constexpr unsigned kMaxWriterThreads = 8;

/// One file to write: `data` as the file `name` in the folder `folder`, with the permission bits
/// `mode` (less the umask) and the modification time `mtime`.
struct QueuedFile {
  std::shared_ptr<const UniqueFd> folder;  ///< open while the file waits
  std::string name;
  std::string data;
  mode_t mode = 0;
  struct timespec mtime {};
  std::uint64_t order = 0;  ///< the caller's order: the lowest failure is the one reported
  std::string path;         ///< the caller's name for it, for the failure
  std::uint64_t key = 0;    ///< the caller's key for it (HasAny), such as a hash of `path`
};

/// A file that could not be written: its path and order as given, and the errno.
struct QueuedFailure {
  std::uint64_t order = 0;
  std::string path;
  int error = 0;
};

class WriterThreads {
 public:
  /// Up to `threads` threads (at most kMaxWriterThreads), none started yet.
  explicit WriterThreads(unsigned threads);
  WriterThreads(const WriterThreads&) = delete;
  WriterThreads& operator=(const WriterThreads&) = delete;
  /// Waits for every file, then ends the threads.
  ~WriterThreads();

  /// The threads worth having here: one per CPU this process may use, up to kMaxWriterThreads.
  static unsigned threads_here();

  /// Hands `file` over (its data at most kQueuedFileSize bytes), to the thread that has its folder
  /// if one has, else to an idle one. Waits while kQueuedFiles or kQueuedBytes wait already.
  void Add(QueuedFile file);

  /// True when a file with one of the `count` keys at `keys` is handed over and not yet written.
  bool HasAny(const std::uint64_t* keys, std::size_t count);

  /// Waits until every file handed over is written or has failed. Returns 0, or the errno of the
  /// failure of lowest order since the last Settle, with `*failure` set to it.
  int Settle(QueuedFailure* failure);

  /// True once a file has failed for want of room (ENOSPC, EDQUOT): nothing after it fits.
  bool out_of_room() const { return out_of_room_.load(std::memory_order_relaxed); }

 private:
  struct Thread {
    WriterThreads* owner = nullptr;
    pthread_t id{};
    std::deque<QueuedFile> files;  // the front one is being written while `busy`
    bool busy = false;
    const void* folder = nullptr;  // the folder of the last file given to it
    std::condition_variable wake;
  };

  static void* Main(void* arg);
  void Run(Thread* thread);
  // Starts a thread. Returns it, or null when none can be started. Called with mutex_ held.
  Thread* Start();
  // Writes `file`. Returns 0 or the errno. Called without mutex_.
  static int Write(const QueuedFile& file);
  // Counts `file` done and keeps its failure, `error` when not 0. Called with mutex_ held.
  void Done(const QueuedFile& file, int error);

  const unsigned max_threads_;
  std::mutex mutex_;
  std::condition_variable room_;  // room in the queue, or the last file done
  unsigned room_waiters_ = 0;     // callers waiting on room_
  std::vector<std::unique_ptr<Thread>> threads_;
  bool ending_ = false;
  std::size_t waiting_ = 0;                                // files handed over and not yet done
  std::size_t bytes_ = 0;                                  // their bytes
  std::unordered_map<std::uint64_t, std::uint32_t> keys_;  // of the files not yet done
  QueuedFailure first_failure_;                            // error 0 while none failed
  std::atomic<bool> out_of_room_{false};
};

#endif  // UNTAR_WRITER_THREADS_H_
