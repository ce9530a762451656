// The function an address of this process lies in, for call stacks and crash reports.
//
// The loader knows only the symbols an image exports (dladdr), and the product's programs export
// almost none of their own: where the loader has no name, the image file's own symbol table
// (.symtab: every function, the file-local ones too) is read, once per image, and kept for the
// life of the process. The file is used only while its build-id is the loaded image's, so a program
// replaced on disk (an upgrade) names nothing instead of naming wrongly. A file without a symbol
// table (stripped) leaves the loader's answer as it is.
//
// Reading a table opens and reads the file and allocates: never call these from a signal handler.
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct AddressSymbol {
  const char* imagePath = nullptr;    // the loader's name of the image ("" for the main program)
  uint64_t imageBase = 0;             // the image's lowest mapped address
  const char* symbolName = nullptr;   // null when no function holds the address; lives as long as the process
  uint64_t symbolAddress = 0;         // the function's first byte
};

// The image and function of an address; false when the address is in no loaded image.
bool symbolOfAddress(uint64_t address, AddressSymbol& out);

// The functions of one ELF64 file, read from its bytes (which are untrusted: every offset, size
// and count is checked).
class ElfFunctionTable {
 public:
  // Nothing when the bytes are not an ELF64 file of this machine's byte order.
  static std::optional<ElfFunctionTable> parse(std::string_view file);
  // The file's build-id (raw bytes, "" without one).
  const std::string& buildId() const { return buildId_; }
  size_t size() const { return entries_.size(); }
  // The function holding the link-time address, or null; *start gets its first byte.
  const char* lookup(uint64_t address, uint64_t* start) const;

 private:
  struct Entry {
    uint64_t start;
    uint64_t size;
    uint32_t name;  // offset into names_
  };
  std::vector<Entry> entries_;
  std::string names_;
  std::string buildId_;
};

// The GNU build-id among ELF notes (raw bytes, "" without one).
std::string buildIdOfNotes(std::string_view notes);

}  // namespace platform
