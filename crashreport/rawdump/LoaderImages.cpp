/*
 * Walks the dynamic loader's link maps and turns the readable ELF images into entries with base,
 * size, machine, build-id and path. fnc_raw_scan_images copies one link map at a time, finds that
 * image's program headers and passes them to fnc_raw_describe_image, which takes the extent from
 * the PT_LOAD segments and the build-id from the notes. Structures are copied into locals through
 * fnc_mach_memcpy before a field is used, so an unreadable address becomes a failed read. Nothing
 * is kept between calls; the caller owns the image array.
 */
#include "crashreport/rawdump/LoaderImages.h"

#include <elf.h>
#include <link.h>

#include "crashreport/rawdump/SafeIO.h"

using namespace fennic::raw;

namespace {

// These caps bound the work when the lists or headers are damaged: a chain of link maps that loops
// could otherwise go on without end.
constexpr int kMaxLinkMaps = 4096;
constexpr uint64_t kMaxNoteBytes = 65536;
constexpr uint64_t kMaxProgramHeaders = 256;

template <class T>
bool readAt(uint64_t address, T* out) {
  return address != 0 && fnc_mach_memcpy(reinterpret_cast<const void*>(address), out, sizeof *out) == 0;
}

// Reads a C string of at most capacity-1 bytes, a chunk at a time without crossing a page.
bool readString(uint64_t address, char* out, size_t capacity) {
  out[0] = 0;
  if (address == 0 || capacity == 0) return false;
  size_t used = 0;
  while (used + 1 < capacity) {
    uint64_t at = address + used;
    // A chunk stops at the page's end because the next page may be unmapped. At an address ending
    // in 0xff0 the first chunk is 4096 - 4080 = 16 bytes; the next one starts on the new page with
    // up to 64.
    size_t chunk = 4096 - (at & 4095);
    if (chunk > 64) chunk = 64;
    if (chunk > capacity - 1 - used) chunk = capacity - 1 - used;
    if (fnc_mach_memcpy(reinterpret_cast<const void*>(at), out + used, chunk) != 0) {
      out[used] = 0;
      return used > 0;
    }
    for (size_t i = 0; i < chunk; ++i) {
      if (out[used + i] == 0) return true;
    }
    used += chunk;
  }
  out[used] = 0;
  return true;
}

void readBuildId(uint64_t start, uint64_t size, FNCRawImage* image) {
  if (size > kMaxNoteBytes) size = kMaxNoteBytes;
  uint64_t at = start;
  uint64_t end = start + size;
  while (at + sizeof(Elf64_Nhdr) <= end) {
    Elf64_Nhdr note;
    if (!readAt(at, &note)) return;
    uint64_t nameAt = at + sizeof note;
    // Name and descriptor are each padded to 4 bytes: a 12-byte header, a 4-byte name and a
    // 20-byte id put the next note 36 bytes on.
    uint64_t descAt = nameAt + ((note.n_namesz + 3) & ~3u);
    uint64_t next = descAt + ((note.n_descsz + 3) & ~3u);
    if (next > end || next <= at) return;
    char name[4];
    if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && readAt(nameAt, &name) && name[0] == 'G' &&
        name[1] == 'N' && name[2] == 'U' && name[3] == 0 && note.n_descsz > 0 &&
        note.n_descsz <= kFNCRawBuildIdCapacity &&
        fnc_mach_memcpy(reinterpret_cast<const void*>(descAt), image->buildId, note.n_descsz) == 0) {
      // The length is set only after the whole id was copied, so a failed attempt leaves 0 and the
      // caller tries the next PT_NOTE segment.
      image->buildIdLength = note.n_descsz;
      return;
    }
    at = next;
  }
}

}  // namespace

bool fnc_raw_describe_image(uint64_t bias, uint64_t programHeaders, uint64_t count, FNCRawImage* image) {
  if (programHeaders == 0 || count == 0) return false;
  if (count > kMaxProgramHeaders) count = kMaxProgramHeaders;
  uint64_t lowest = ~0ull;
  uint64_t executableEnd = 0;
  bool any = false;
  for (uint64_t i = 0; i < count; ++i) {
    Elf64_Phdr ph;
    if (!readAt(programHeaders + i * sizeof ph, &ph)) return false;
    if (ph.p_type == PT_LOAD) {
      any = true;
      uint64_t start = ph.p_vaddr & ~4095ull;
      if (start < lowest) lowest = start;
      if ((ph.p_flags & PF_X) && ph.p_vaddr + ph.p_memsz > executableEnd) executableEnd = ph.p_vaddr + ph.p_memsz;
    } else if (ph.p_type == PT_NOTE && image->buildIdLength == 0) {
      readBuildId(bias + ph.p_vaddr, ph.p_memsz, image);
    }
  }
  if (!any) return false;
  image->base = bias + lowest;
  // The size is the offset of the last executable byte. With lowest 0x400000 and code from
  // 0x401000 of 0x2345 bytes, the end is 0x403345 and the size 0x3344. An image without executable
  // segments gets 0.
  image->size = executableEnd > lowest ? executableEnd - lowest - 1 : 0;
  Elf64_Ehdr header;
  image->machine = readAt(image->base, &header) && header.e_ident[EI_MAG0] == ELFMAG0 &&
                           header.e_ident[EI_MAG1] == ELFMAG1 && header.e_ident[EI_MAG2] == ELFMAG2 &&
                           header.e_ident[EI_MAG3] == ELFMAG3
                       ? header.e_machine
                       : 0;
  return true;
}

int fnc_raw_scan_images(const void* loaderDebug, uint64_t mainProgramHeaders, uint64_t mainProgramHeaderCount,
                        const char* mainPath, FNCRawImage* images, int max) {
  if (!loaderDebug || max <= 0) return 0;
  r_debug debug;
  if (!readAt(reinterpret_cast<uint64_t>(loaderDebug), &debug)) return 0;
  int count = 0;
  uint64_t at = reinterpret_cast<uint64_t>(debug.r_map);
  for (int n = 0; at != 0 && n < kMaxLinkMaps && count < max; ++n) {
    link_map map;
    if (!readAt(at, &map)) break;
    FNCRawImage* image = &images[count];
    // The slot may hold the remains of an image that could not be described, and a build-id length
    // left over would stop the search for this image's own.
    image->buildIdLength = 0;
    image->path[0] = 0;
    bool described = false;
    if (n == 0 && mainProgramHeaders) {
      // The main program: its load bias from its own program-header entry.
      uint64_t bias = map.l_addr;
      for (uint64_t i = 0; i < mainProgramHeaderCount && i < kMaxProgramHeaders; ++i) {
        Elf64_Phdr ph;
        if (readAt(mainProgramHeaders + i * sizeof ph, &ph) && ph.p_type == PT_PHDR) {
          // PT_PHDR holds the table's unrelocated address: a table at 0x555555554040 with p_vaddr
          // 0x40 gives a bias of 0x555555554000. Without that entry l_addr stays in use.
          bias = mainProgramHeaders - ph.p_vaddr;
          break;
        }
      }
      described = fnc_raw_describe_image(bias, mainProgramHeaders, mainProgramHeaderCount, image);
      copyCString(image->path, sizeof image->path, mainPath);
    } else {
      Elf64_Ehdr header;
      if (readAt(map.l_addr, &header) && header.e_ident[EI_MAG0] == ELFMAG0 && header.e_ident[EI_MAG1] == ELFMAG1 &&
          header.e_ident[EI_MAG2] == ELFMAG2 && header.e_ident[EI_MAG3] == ELFMAG3 &&
          header.e_ident[EI_CLASS] == ELFCLASS64) {
        described = fnc_raw_describe_image(map.l_addr, map.l_addr + header.e_phoff, header.e_phnum, image);
      }
      readString(reinterpret_cast<uint64_t>(map.l_name), image->path, sizeof image->path);
    }
    // An image that fails leaves count alone, so the next one reuses its slot and the table has no
    // gaps.
    if (described) ++count;
    at = reinterpret_cast<uint64_t>(map.l_next);
  }
  return count;
}
