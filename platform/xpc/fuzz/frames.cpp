#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/xpc/Wire.h"

namespace {

// The short form of data calls reads nothing that the general reader refuses or reads otherwise.
void checkForms(const uint8_t* data, size_t size) {
  using namespace platform::xpc;
  auto direct = detail::decodeDataCallFrame(data, size, 1 << 20);
  if (!direct) return;
  auto general = detail::decodeFrameBodyGeneral(data, size, 1 << 20);
  if (!general || general->type != direct->type || general->seq != direct->seq ||
      general->selector != direct->selector || general->args != direct->args)
    std::abort();
  // And writes it back as the general writer does.
  platform::Data a, b;
  if (detail::appendDataCallFrame(a, *direct, 1 << 21) != true || !detail::appendFrameGeneral(b, std::move(*direct), 1 << 21) || a != b)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkForms(data, size);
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
