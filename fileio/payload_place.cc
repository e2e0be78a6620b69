// payload_place.cc -- where the launch reads its payload when it does not copy it out first.
// SPDX-License-Identifier: MIT
#include "fileio/file_io.h"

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
