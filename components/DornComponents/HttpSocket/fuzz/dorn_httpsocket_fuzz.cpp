// Feeds a server's answer to the socket fetcher's response reader in pieces whose sizes come from
// the input, and checks what it may never do: read past its bounds, keep a body longer than its
// Content-Length, or reach two different results for the same bytes split differently.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "components/DornComponents/HttpSocket/DornHTTPResponseParser.h"

namespace {

struct Outcome {
  bool headDone, done, failed;
  int status;
  platform::Data body;
};

Outcome run(const uint8_t* data, size_t size, const uint8_t* splits, size_t splitCount) {
  DornHTTPResponseParser p;
  size_t at = 0, i = 0;
  while (at < size) {
    size_t n = splitCount ? size_t(splits[i++ % splitCount]) + 1 : size - at;
    if (n > size - at) n = size - at;
    p.feed(data + at, n);
    at += n;
  }
  p.finishAtClose();
  if (p.body().size() > DornHTTPResponseParser::kMaxBody) std::abort();
  if (p.done() && p.framing() == DornHTTPResponseParser::Framing::Length) {
    auto length = std::stoull(p.headers().value("Content-Length"));
    if (p.body().size() != length) std::abort();
  }
  return {p.headDone(), p.done(), p.failed(), p.statusCode(), p.body()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte says how many of the following bytes give piece sizes.
  if (size == 0) return 0;
  size_t splitCount = data[0] % 16;
  if (splitCount + 1 > size) splitCount = size - 1;
  const uint8_t* splits = data + 1;
  const uint8_t* body = data + 1 + splitCount;
  size_t bodySize = size - 1 - splitCount;
  Outcome whole = run(body, bodySize, nullptr, 0);
  Outcome pieces = run(body, bodySize, splits, splitCount);
  if (whole.headDone != pieces.headDone || whole.done != pieces.done || whole.failed != pieces.failed ||
      whole.status != pieces.status || whole.body != pieces.body)
    std::abort();
  if (auto decoded = DornHTTPResponseParser::decodeChunked(body, bodySize))
    if (decoded->size() > bodySize) std::abort();
  return 0;
}
