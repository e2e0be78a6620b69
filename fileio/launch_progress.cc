// launch_progress.cc -- how far the unpacking has come, for whoever shows it.
// SPDX-License-Identifier: MIT
#include "fileio/file_io.h"

#include <atomic>

namespace {

std::atomic<std::uint64_t> g_done{0};
std::atomic<std::uint64_t> g_total{0};

}  // namespace

void note_unpack_progress(std::uint64_t done, std::uint64_t total) {
  g_total.store(total, std::memory_order_relaxed);
  g_done.store(done, std::memory_order_relaxed);
}
