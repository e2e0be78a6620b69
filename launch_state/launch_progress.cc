// launch_progress.cc -- how far the unpacking has come, passed from its worker threads to the
// thread that shows it.
// SPDX-License-Identifier: MIT
//
// Relaxed atomics are enough: the display only needs to see each number eventually, and nothing
// else is published through them.
#include "launch_state/launch_state.h"

#include <atomic>
#include <cstdint>

namespace {

std::atomic<std::uint64_t> unpacked_bytes{0};
std::atomic<std::uint64_t> archive_bytes{0};

}  // namespace

void note_unpack_progress(std::uint64_t done, std::uint64_t total) {
  archive_bytes.store(total, std::memory_order_relaxed);
  // Workers finish their parts in any order: a smaller count that comes late must not take the
  // shown percentage back.
  std::uint64_t seen = unpacked_bytes.load(std::memory_order_relaxed);
  while (seen < done &&
         !unpacked_bytes.compare_exchange_weak(seen, done, std::memory_order_relaxed)) {
  }
}

UnpackProgress unpack_progress() {
  UnpackProgress progress;
  progress.done = unpacked_bytes.load(std::memory_order_relaxed);
  progress.total = archive_bytes.load(std::memory_order_relaxed);
  return progress;
}
