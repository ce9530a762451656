// Text from outside (Base64, hexadecimal, URLs and their queries, colours): every decoder answers
// or refuses, and what it decodes encodes back to an equivalent text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "components/DornComponents/Foundation/DornDataEncoding.h"
#include "components/DornComponents/Foundation/DornHexColor.h"
#include "components/DornComponents/Foundation/DornURL.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto decoded = initWithDornBase64EncodedString(text)) {
    if (initWithDornBase64EncodedString(dornBase64EncodedString(*decoded)) != decoded) std::abort();
  }
  if (auto decoded = dornDataWithHexString(text)) {
    if (dornDataWithHexString(dornHexString(*decoded)) != decoded) std::abort();
  }
  if (auto decoded = dornPercentDecode(text)) {
    if (dornPercentDecode(dornPercentEncode(*decoded)) != decoded) std::abort();
  }
  (void)hexColor(text);
  (void)dornQueryDictionary(text);
  (void)dornURLByDeletingQueryNames(text, {"a"});
  if (auto items = dornPercentEncodedQueryItems(text)) (void)setDornPercentEncodedQueryItems(text, items);
  (void)dornURLByAppendingQuery(text, text);
  return 0;
}
