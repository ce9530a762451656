/*
 * Names the function at a code address, asking the dynamic loader first and the image's ELF file
 * second. symbolOfAddress calls dladdr1; without a name from it, tableOf finds or builds the
 * image's ElfFunctionTable, for which readTable maps the file and parse copies out a sorted list
 * that lookup searches. The table cache and its mutex are the shared state; a stored table is not
 * changed again, so lookup runs after the lock is released. Tables hold link-time addresses, so
 * the load bias is subtracted before a lookup and added back to its result.
 */
#include "platform/exception/ImageSymbols.h"
#include "platform/proc/self/SelfExecutable.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace platform {

namespace {

constexpr uint64_t kMaxImageFileBytes = 2ull << 30;

// A copy of the structure at offset (the bytes need not be aligned for it), or nothing when it
// does not fit.
template <class T>
std::optional<T> at(std::string_view file, uint64_t offset) {
  // The first test keeps the subtraction from wrapping; comparing offset + sizeof(T) instead could
  // overflow for a huge offset.
  if (offset > file.size() || file.size() - offset < sizeof(T)) return std::nullopt;
  T out;
  std::memcpy(&out, file.data() + offset, sizeof out);
  return out;
}

// The bytes of a section, or nothing when they lie outside the file.
std::optional<std::string_view> sectionBytes(std::string_view file, const Elf64_Shdr& s) {
  // SHT_NOBITS sections occupy no bytes in the file, so their offset and size describe nothing
  // readable.
  if (s.sh_type == SHT_NOBITS || s.sh_offset > file.size() || file.size() - s.sh_offset < s.sh_size) return std::nullopt;
  return file.substr(s.sh_offset, s.sh_size);
}

// The build-id of a loaded image, from its note segments in memory.
std::string loadedBuildId(const dl_phdr_info& info) {
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& p = info.dlpi_phdr[i];
    if (p.p_type != PT_NOTE) continue;
    // p_vaddr is a link-time address; adding the load bias gives the place where the segment is
    // mapped.
    std::string id = buildIdOfNotes(
        std::string_view(reinterpret_cast<const char*>(info.dlpi_addr + p.p_vaddr), static_cast<size_t>(p.p_memsz)));
    if (!id.empty()) return id;
  }
  return {};
}

std::string executablePath() { return proc::selfExecutable().value_or(std::string()); }

std::optional<ElfFunctionTable> readTable(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<ElfFunctionTable> table;
  // Only a regular file has a dependable size to map, and mmap rejects a length of zero.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<uint64_t>(st.st_size) <= kMaxImageFileBytes) {
    void* bytes = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (bytes != MAP_FAILED) {
      // parse copies names and build-id into the table's own strings, so the mapping can go right
      // after it.
      table = ElfFunctionTable::parse(std::string_view(static_cast<const char*>(bytes), static_cast<size_t>(st.st_size)));
      ::munmap(bytes, static_cast<size_t>(st.st_size));
    }
  }
  ::close(fd);
  return table;
}

// The tables read so far, by image (path and load bias); null for an image whose file has no
// usable table. Never destroyed: a crash report may be written while the process exits.
struct Tables {
  std::mutex mutex;
  std::map<std::pair<std::string, uintptr_t>, std::unique_ptr<ElfFunctionTable>> byImage;
};
Tables& tables() {
  static auto* t = new Tables;
  return *t;
}

const ElfFunctionTable* tableOf(const link_map* map) {
  std::string path = map->l_name && *map->l_name ? map->l_name : executablePath();
  if (path.empty()) return nullptr;
  Tables& t = tables();
  std::lock_guard g(t.mutex);
  // The load bias is part of the key, so the same path loaded at another address gets its own
  // entry and its own build-id check.
  auto key = std::make_pair(path, static_cast<uintptr_t>(map->l_addr));
  if (auto found = t.byImage.find(key); found != t.byImage.end()) return found->second.get();
  struct Find {
    const link_map* map;
    std::string buildId;
    bool found = false;
  } find{map, {}};
  // Finds the program headers of the image behind map, which link_map does not carry. Bias and
  // name must both match; the raw l_name is compared, not path, because the main program's name is
  // empty in both places. Returning 1 ends the iteration.
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* f = static_cast<Find*>(data);
        const char* name = info->dlpi_name ? info->dlpi_name : "";
        const char* wanted = f->map->l_name ? f->map->l_name : "";
        if (info->dlpi_addr != f->map->l_addr || std::strcmp(name, wanted) != 0) return 0;
        f->buildId = loadedBuildId(*info);
        f->found = true;
        return 1;
      },
      &find);
  std::unique_ptr<ElfFunctionTable> table;
  // An image without a build-id in memory gets no table, since nothing could show that the file
  // matches it.
  if (find.found && !find.buildId.empty()) {
    if (auto read = readTable(path); read && read->buildId() == find.buildId && read->size() > 0)
      table = std::make_unique<ElfFunctionTable>(std::move(*read));
  }
  // A null table is stored too, so a file that failed once is not opened again. The lock is held
  // throughout, so two threads cannot read the same image twice. Entries are never erased, which
  // keeps the returned pointer valid after unlocking.
  return t.byImage.emplace(key, std::move(table)).first->second.get();
}

}  // namespace

std::string buildIdOfNotes(std::string_view notes) {
  size_t offset = 0;
  while (notes.size() - offset >= sizeof(Elf64_Nhdr)) {
    Elf64_Nhdr n;
    std::memcpy(&n, notes.data() + offset, sizeof n);
    // Name and descriptor are each padded to 4 bytes; rounding in 64 bits cannot wrap for sizes
    // near UINT32_MAX. A name of 4 and a descriptor of 20 bytes make a note of 12 + 4 + 20 = 36
    // bytes.
    const uint64_t name = (uint64_t{n.n_namesz} + 3) & ~uint64_t{3};
    const uint64_t desc = (uint64_t{n.n_descsz} + 3) & ~uint64_t{3};
    const uint64_t left = notes.size() - offset - sizeof n;
    // A note that overruns the buffer ends the search. This also keeps offset within notes.size(),
    // which the loop's unsigned subtraction relies on.
    if (name > left || desc > left - name || n.n_descsz > left - name) return {};
    const char* base = notes.data() + offset + sizeof n;
    if (n.n_type == NT_GNU_BUILD_ID && n.n_namesz == 4 && std::memcmp(base, "GNU", 4) == 0)
      return std::string(base + name, n.n_descsz);
    offset += sizeof n + name + desc;
  }
  return {};
}

std::optional<ElfFunctionTable> ElfFunctionTable::parse(std::string_view file) {
  const auto eh = at<Elf64_Ehdr>(file, 0);
  if (!eh || std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64 ||
      eh->e_ident[EI_DATA] != ELFDATA2LSB) {
    return std::nullopt;
  }
  ElfFunctionTable table;
  // A file without section headers is valid but yields an empty table, which tableOf then treats
  // as unusable.
  if (eh->e_shoff == 0 || eh->e_shnum == 0) return table;
  // Dividing the remaining bytes avoids overflow in a multiplication: 640 bytes left hold at most
  // 10 headers of 64. After this check the at() calls below always return a value.
  if (eh->e_shentsize != sizeof(Elf64_Shdr) || eh->e_shoff > file.size() ||
      (file.size() - eh->e_shoff) / sizeof(Elf64_Shdr) < eh->e_shnum) {
    return std::nullopt;
  }
  const size_t count = eh->e_shnum;
  std::vector<Elf64_Shdr> sections(count);
  for (size_t i = 0; i < count; ++i) sections[i] = *at<Elf64_Shdr>(file, eh->e_shoff + i * sizeof(Elf64_Shdr));
  for (size_t i = 0; i < count; ++i) {
    const Elf64_Shdr& s = sections[i];
    if (s.sh_type == SHT_NOTE && table.buildId_.empty()) {
      if (auto notes = sectionBytes(file, s)) table.buildId_ = buildIdOfNotes(*notes);
      continue;
    }
    if (s.sh_type != SHT_SYMTAB && s.sh_type != SHT_DYNSYM) continue;
    // sh_link is the index of the string table holding this symbol table's names.
    if (s.sh_entsize != sizeof(Elf64_Sym) || s.sh_link >= count || sections[s.sh_link].sh_type != SHT_STRTAB) continue;
    auto symbols = sectionBytes(file, s);
    auto strings = sectionBytes(file, sections[s.sh_link]);
    if (!symbols || !strings) continue;
    const size_t n = symbols->size() / sizeof(Elf64_Sym);
    for (size_t k = 0; k < n; ++k) {
      Elf64_Sym sym;
      std::memcpy(&sym, symbols->data() + k * sizeof sym, sizeof sym);
      const int type = ELF64_ST_TYPE(sym.st_info);
      // Undefined symbols are references to functions in other images and have no code here.
      if ((type != STT_FUNC && type != STT_GNU_IFUNC) || sym.st_shndx == SHN_UNDEF || sym.st_value == 0 ||
          sym.st_name == 0 || sym.st_name >= strings->size()) {
        continue;
      }
      std::string_view rest = strings->substr(sym.st_name);
      size_t end = rest.find('\0');
      // A name must end inside the string table; one running off its end is skipped.
      if (end == std::string_view::npos || end == 0) continue;
      // Entry::name is a 32-bit offset into names_.
      if (table.names_.size() + end + 1 > UINT32_MAX) break;
      table.entries_.push_back(Entry{sym.st_value, sym.st_size, static_cast<uint32_t>(table.names_.size())});
      table.names_.append(rest.substr(0, end));
      table.names_.push_back('\0');
    }
  }
  // lookup's binary search needs the entries ordered by start.
  std::sort(table.entries_.begin(), table.entries_.end(), [](const Entry& a, const Entry& b) {
    return a.start != b.start ? a.start < b.start : a.size > b.size;
  });
  return table;
}

const char* ElfFunctionTable::lookup(uint64_t address, uint64_t* start) const {
  // Finds the first entry starting after the address, then walks back over at most 8 entries,
  // since a nearer function may end before the address while an earlier one still holds it. With
  // 0x100 (size 0x40) and 0x120 (size 0x10), address 0x135 misses the second and is found in the
  // first.
  auto next = std::upper_bound(entries_.begin(), entries_.end(), address,
                               [](uint64_t a, const Entry& e) { return a < e.start; });
  // The nearest functions at or below the address, the largest first at each start: the first
  // that holds it (a function of size 0 holds its first byte only).
  for (int looked = 0; next != entries_.begin() && looked < 8; ++looked) {
    const Entry& e = *--next;
    if (address - e.start < (e.size ? e.size : 1)) {
      if (start) *start = e.start;
      return names_.data() + e.name;
    }
  }
  return nullptr;
}

bool symbolOfAddress(uint64_t address, AddressSymbol& out) {
  out = AddressSymbol{};
  Dl_info info{};
  link_map* map = nullptr;
  if (!dladdr1(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), &info, reinterpret_cast<void**>(&map),
               RTLD_DL_LINKMAP)) {
    return false;
  }
  out.imagePath = info.dli_fname ? info.dli_fname : "";
  out.imageBase = reinterpret_cast<uintptr_t>(info.dli_fbase);
  if (info.dli_sname && info.dli_saddr) {
    out.symbolName = info.dli_sname;
    out.symbolAddress = reinterpret_cast<uintptr_t>(info.dli_saddr);
    return true;
  }
  // The image is known even when no function is, so the result stays true and symbolName stays
  // null.
  if (!map) return true;
  if (const ElfFunctionTable* table = tableOf(map)) {
    uint64_t start = 0;
    // With a bias of 0x555555554000, address 0x555555555139 is looked up as 0x1139; a start of
    // 0x1130 becomes 0x555555555130.
    if (const char* name = table->lookup(address - map->l_addr, &start)) {
      out.symbolName = name;
      out.symbolAddress = start + map->l_addr;
    }
  }
  return true;
}

}  // namespace platform
