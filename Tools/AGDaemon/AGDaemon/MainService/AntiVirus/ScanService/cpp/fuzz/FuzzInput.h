// How a fuzz input becomes a file: the first byte chooses the size the file claims (bytes past the
// input read as zeros, so the large-file range rules run without large inputs); the rest is the image.
#pragma once

#include <cstddef>
#include <cstdint>

namespace scanfuzz {

constexpr uint32_t kClaimedSizes[] = {0, 0, 0, 0, 0x300001, 0x500000, 0x4000000, 0x4000001, 0x8000001, 0x7FFFFFFF};
constexpr size_t kClaimedSizeCount = sizeof kClaimedSizes / sizeof kClaimedSizes[0];

}  // namespace scanfuzz
