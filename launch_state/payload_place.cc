// payload_place.cc -- where the launch reads its payload when it does not copy it out first, and
// the copy that runs beside the unpacking.
// SPDX-License-Identifier: MIT
#include "launch_state/launch_state.h"

#include <unistd.h>

namespace {

// Built on first use; the descriptor stays open until the process ends, as the payload's
// readers may come at any step.
PayloadInPlace& place() {
  static PayloadInPlace payload;
  return payload;
}

}  // namespace

void note_payload_in_place(int fd, std::uint64_t offset, std::uint64_t size) {
  PayloadInPlace& payload = place();
  if (payload.fd >= 0) ::close(payload.fd);
  payload = PayloadInPlace{fd, offset, size};
}

const PayloadInPlace& payload_in_place() { return place(); }

namespace {

struct PayloadCopy {
  int (*finish)() = nullptr;
  bool finished = false;
  int result = 0;
};

PayloadCopy& copy() {
  static PayloadCopy running;
  return running;
}

}  // namespace

void note_payload_copy(int (*finish)()) { copy() = PayloadCopy{finish, false, 0}; }

int finish_payload_copy() {
  PayloadCopy& running = copy();
  if (running.finish != nullptr && !running.finished) {
    running.finished = true;
    running.result = running.finish();
  }
  return running.result;
}
