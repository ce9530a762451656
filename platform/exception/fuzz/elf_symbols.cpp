// The ELF function-table reader on arbitrary bytes: it never reads outside them, and every name it
// hands out lies in the table's own storage.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/exception/ImageSymbols.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto table = platform::ElfFunctionTable::parse(bytes)) {
    for (uint64_t a : {uint64_t{0}, uint64_t{0x1000}, uint64_t{0x401000}, ~uint64_t{0}}) {
      uint64_t start = 0;
      if (const char* name = table->lookup(a, &start)) (void)std::strlen(name);
    }
  }
  (void)platform::buildIdOfNotes(bytes);
  return 0;
}
