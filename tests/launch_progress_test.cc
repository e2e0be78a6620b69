// launch_progress_test.cc -- the unpacking's progress as the display reads it: the largest count
// reported, whatever order the workers report in.
// SPDX-License-Identifier: MIT
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "launch_state/launch_state.h"

namespace {

TEST(LaunchProgress, KeepsTheLargestCountFromAnyThread) {
  EXPECT_EQ(unpack_progress().done, 0u);
  EXPECT_EQ(unpack_progress().total, 0u);
  constexpr std::uint64_t kTotal = 1000000;
  // Workers that finish their parts in any order, each reporting its own counts.
  std::vector<std::thread> workers;
  for (std::uint64_t w = 0; w < 4; ++w) {
    workers.emplace_back([w] {
      for (std::uint64_t done = kTotal - w; done >= 1000; done -= 1000) {
        note_unpack_progress(done, kTotal);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(unpack_progress().done, kTotal);
  note_unpack_progress(10, kTotal);  // a smaller count that comes late
  EXPECT_EQ(unpack_progress().done, kTotal);
  EXPECT_EQ(unpack_progress().total, kTotal);
}

}  // namespace
