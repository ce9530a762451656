#include <cstddef>
#include <cstdint>

#include "platform/xpc/Wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::xpc::FrameReader reader(1 << 20);
  // Feed in two pieces to exercise frames split across reads.
  size_t half = size / 2;
  reader.append(data, half);
  while (auto f = reader.next())
    if (!f->ok()) return 0;
  reader.append(data + half, size - half);
  while (auto f = reader.next())
    if (!f->ok()) return 0;
  return 0;
}
