#include "crashreport/env/FNCCallStack.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/exception/ImageSymbols.h"
#include "platform/proc/self/SelfExecutable.h"

namespace fennic {

namespace {

std::string demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(name);
}

std::string lastComponent(const char* path) {
  std::string_view p = path ? path : "";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string executableName() {
  auto exe = platform::proc::selfExecutable();
  if (!exe) return "???";
  return lastComponent(exe->c_str());
}

// The load address of the main program (the first image of the loader's list).
uintptr_t mainProgramBase() {
  uintptr_t base = 0;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        const ElfW(Phdr)* lowest = nullptr;
        for (int i = 0; i < info->dlpi_phnum; ++i)
          if (info->dlpi_phdr[i].p_type == PT_LOAD && (!lowest || info->dlpi_phdr[i].p_vaddr < lowest->p_vaddr))
            lowest = &info->dlpi_phdr[i];
        if (lowest) *static_cast<uintptr_t*>(data) = uintptr_t(info->dlpi_addr + lowest->p_vaddr - lowest->p_offset);
        return 1;
      },
      &base);
  return base;
}

}  // namespace

std::string FNCFormatCallStackLine(int index, std::string_view module, uint64_t address, std::string_view symbol,
                                   uint64_t offset) {
  char head[64];
  std::snprintf(head, sizeof head, "%-4d", index);
  std::string line = head;
  line += module;
  if (module.size() < 35) line.append(35 - module.size(), ' ');
  char addr[32];
  std::snprintf(addr, sizeof addr, " 0x%016llx ", static_cast<unsigned long long>(address));
  line += addr;
  line += symbol;
  line += " + " + std::to_string(offset);
  return line;
}

__attribute__((noinline)) std::vector<std::string> FNCCallStackSymbols() {
  void* frames[128];
  int count = ::backtrace(frames, 128);
  // The caller's frame is the one this function returns to; what comes before it is this function
  // (and, in instrumented builds, the unwinder's own wrappers).
  int first = 1;
  for (int i = 0; i < count; ++i)
    if (frames[i] == __builtin_return_address(0)) {
      first = i;
      break;
    }
  std::vector<std::string> lines;
  static const std::string self = executableName();
  static const uintptr_t selfBase = mainProgramBase();
  for (int i = first; i < count; ++i) {
    const auto address = reinterpret_cast<uintptr_t>(frames[i]);
    platform::AddressSymbol info;
    std::string module = "???", symbol;
    uint64_t offset = 0;
    // A return address is looked up at its call, one byte earlier: after a call that does not
    // return it lies past the end of the calling function.
    if (platform::symbolOfAddress(address - 1, info) && info.imageBase) {
      // The loader names the main program by how it was started: use the executable's own name.
      module = info.imageBase == selfBase ? self : lastComponent(info.imagePath);
      if (info.symbolName) {
        symbol = demangled(info.symbolName);
        offset = address - info.symbolAddress;
      } else {
        char base[32];
        std::snprintf(base, sizeof base, "0x%llx", static_cast<unsigned long long>(info.imageBase));
        symbol = base;
        offset = address - info.imageBase;
      }
    } else {
      symbol = "0x0";
      offset = address;
    }
    lines.push_back(FNCFormatCallStackLine(int(lines.size()), module, address, symbol, offset));
  }
  return lines;
}

}  // namespace fennic
