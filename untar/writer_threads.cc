// writer_threads.cc -- writes small files on a few threads of their own, each file in one go, so
// that a tree of many small files is not made one system call after another.
// SPDX-License-Identifier: MIT
#include "untar/writer_threads.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "untar/disk_clash.h"
#include "untar/tar_format.h"

namespace {

// A writer's stack: it calls nothing deep (the system calls of one file), but a sanitizer's
// frames are large. Only the pages it touches are memory.
constexpr std::size_t kWriterStack = std::size_t{64} * 1024;
// Tries at a fresh hidden name before giving up.
constexpr int kNameTries = 100;

// Leaves the access time alone: only the modification time is the archive's.
int set_mtime(int fd, const struct timespec& mtime) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1] = mtime;
  return ::futimens(fd, times);
}

// Writes `file`'s bytes and time into `fd` and closes it. Returns 0 or the errno.
int fill(UniqueFd fd, const QueuedFile& file) {
  if (write_all(fd.get(), file.data.data(), file.data.size()) != 0 ||
      set_mtime(fd.get(), file.mtime) != 0) {
    return errno;
  }
  // close() is where a delayed write error (quota, network file system) shows.
  return fd.Close() == 0 ? 0 : errno;
}

// Writes `file` under a hidden name in its folder and renames it over the name, which something
// has: an earlier file of the same name, which it replaces, or a folder, which stays (EISDIR).
int replace(const QueuedFile& file) {
  const int dir = file.folder->get();
  struct stat st {};
  if (::fstatat(dir, file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (const int error = clash(st, S_IFREG); error != 0) return error;
  }
  static std::atomic<std::uint64_t> names_made{0};
  for (int i = 0; i < kNameTries; ++i) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::uint64_t unique = (static_cast<std::uint64_t>(getpid()) << 40) ^
                                 static_cast<std::uint64_t>(now.tv_nsec) ^
                                 (names_made.fetch_add(1, std::memory_order_relaxed) << 30);
    char hidden[sizeof tar::kPartialNamePrefix + tar::kPartialNameDigits];
    std::snprintf(hidden, sizeof hidden, "%s%016llx", tar::kPartialNamePrefix,
                  static_cast<unsigned long long>(unique));
    UniqueFd fd(::openat(dir, hidden, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         file.mode & 07777));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      return errno;
    }
    int error = fill(std::move(fd), file);
    if (error == 0 && ::renameat(dir, hidden, dir, file.name.c_str()) != 0) error = errno;
    if (error != 0) ::unlinkat(dir, hidden, 0);
    return error;
  }
  return EEXIST;
}

}  // namespace

WriterThreads::WriterThreads(unsigned threads)
    : max_threads_(std::min(threads, kMaxWriterThreads)) {}

WriterThreads::~WriterThreads() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ++room_waiters_;
    room_.wait(lock, [this] { return waiting_ == 0; });
    --room_waiters_;
    ending_ = true;
    for (const auto& thread : threads_) thread->wake.notify_one();
  }
  for (const auto& thread : threads_) pthread_join(thread->id, nullptr);
}

unsigned WriterThreads::threads_here() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::clamp(CPU_COUNT(&set), 1, static_cast<int>(kMaxWriterThreads)));
}

WriterThreads::Thread* WriterThreads::Start() {
  if (threads_.size() >= max_threads_) return nullptr;
  auto thread = std::make_unique<Thread>();
  thread->owner = this;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return nullptr;
  std::size_t stack = kWriterStack;
  const long least = ::sysconf(_SC_THREAD_STACK_MIN);
  if (least > 0) stack = std::max(stack, static_cast<std::size_t>(least));
  static_cast<void>(pthread_attr_setstacksize(&attr, stack));
  // The thread starts with every signal blocked: the stop signals go to the threads that read.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const int started = pthread_create(&thread->id, &attr, &WriterThreads::Main, thread.get());
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  if (started != 0) return nullptr;
  threads_.push_back(std::move(thread));
  return threads_.back().get();
}

void* WriterThreads::Main(void* arg) {
  auto* thread = static_cast<Thread*>(arg);
  thread->owner->Run(thread);
  return nullptr;
}

void WriterThreads::Run(Thread* thread) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    thread->wake.wait(lock, [&] { return ending_ || !thread->files.empty(); });
    if (thread->files.empty()) return;  // ending, and nothing left
    thread->busy = true;
    // The deque keeps the front where it is while files are added behind it.
    const QueuedFile& file = thread->files.front();
    lock.unlock();
    const int error = Write(file);
    lock.lock();
    Done(file, error);
    QueuedFile written = std::move(thread->files.front());
    thread->files.pop_front();
    thread->busy = false;
    // The caller waits for room, or for the last file: woken once half the queue is free, not
    // at every file.
    if (room_waiters_ > 0 &&
        (waiting_ == 0 || (waiting_ <= kQueuedFiles / 2 && bytes_ <= kQueuedBytes / 2))) {
      room_.notify_all();
    }
    // Its folder may be the last reference: closed without the lock.
    lock.unlock();
    written = QueuedFile();
    lock.lock();
  }
}

int WriterThreads::Write(const QueuedFile& file) {
  UniqueFd fd(::openat(file.folder->get(), file.name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file.mode & 07777));
  if (!fd.valid()) return errno == EEXIST ? replace(file) : errno;
  const int error = fill(std::move(fd), file);
  // Nothing had the name before: a file that failed goes.
  if (error != 0) ::unlinkat(file.folder->get(), file.name.c_str(), 0);
  return error;
}

void WriterThreads::Done(const QueuedFile& file, int error) {
  --waiting_;
  bytes_ -= file.data.size();
  const auto key = keys_.find(file.key);
  if (key != keys_.end() && --key->second == 0) keys_.erase(key);
  if (error == 0) return;
  if (error == ENOSPC || error == EDQUOT) out_of_room_.store(true, std::memory_order_relaxed);
  if (first_failure_.error == 0 || file.order < first_failure_.order) {
    first_failure_.order = file.order;
    first_failure_.path = file.path;
    first_failure_.error = error;
  }
}

void WriterThreads::Add(QueuedFile file) {
  std::unique_lock<std::mutex> lock(mutex_);
  ++room_waiters_;
  room_.wait(lock, [&] {
    return waiting_ == 0 || (waiting_ < kQueuedFiles && bytes_ + file.data.size() <= kQueuedBytes);
  });
  --room_waiters_;
  // The thread that writes into this folder already, else an idle one, else a new one, else the
  // one with the least to do.
  Thread* target = nullptr;
  for (const auto& thread : threads_) {
    if (thread->folder == file.folder.get() && (thread->busy || !thread->files.empty())) {
      target = thread.get();
      break;
    }
  }
  if (target == nullptr) {
    for (const auto& thread : threads_) {
      if (!thread->busy && thread->files.empty()) {
        target = thread.get();
        break;
      }
    }
  }
  if (target == nullptr) target = Start();
  if (target == nullptr) {
    for (const auto& thread : threads_) {
      if (target == nullptr || thread->files.size() < target->files.size()) target = thread.get();
    }
  }
  if (target == nullptr) {
    // No thread at all: the file is written here.
    ++waiting_;
    bytes_ += file.data.size();
    ++keys_[file.key];
    lock.unlock();
    const int error = Write(file);
    lock.lock();
    Done(file, error);
    return;
  }
  ++waiting_;
  bytes_ += file.data.size();
  ++keys_[file.key];
  // A thread with files still to write finds this one without being woken.
  const bool idle = !target->busy && target->files.empty();
  target->folder = file.folder.get();
  target->files.push_back(std::move(file));
  if (idle) target->wake.notify_one();
}

bool WriterThreads::HasAny(const std::uint64_t* keys, std::size_t count) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (keys_.empty()) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (keys_.count(keys[i]) != 0) return true;
  }
  return false;
}

int WriterThreads::Settle(QueuedFailure* failure) {
  std::unique_lock<std::mutex> lock(mutex_);
  ++room_waiters_;
  room_.wait(lock, [this] { return waiting_ == 0; });
  --room_waiters_;
  if (first_failure_.error == 0) return 0;
  *failure = std::move(first_failure_);
  first_failure_ = QueuedFailure();
  return failure->error;
}
