// payload_place_test.cc -- where the launch reads its payload when it does not copy it out: the
// place noted last, whose descriptor the record owns.
// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "launch_state/launch_state.h"

namespace {

TEST(PayloadPlace, KeepsThePlaceNotedLastAndOwnsItsDescriptor) {
  EXPECT_EQ(payload_in_place().fd, -1);
  const int first = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  const int second = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  note_payload_in_place(first, 100, 200);
  note_payload_in_place(second, 300, 400);
  const PayloadInPlace& place = payload_in_place();
  EXPECT_EQ(place.fd, second);
  EXPECT_EQ(place.offset, 300u);
  EXPECT_EQ(place.size, 400u);
  errno = 0;
  EXPECT_EQ(::fcntl(first, F_GETFD), -1) << "the earlier descriptor is closed";
  EXPECT_EQ(errno, EBADF);
  EXPECT_NE(::fcntl(second, F_GETFD), -1);
}

}  // namespace
