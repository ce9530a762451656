// Builds small PE32 / PE32+ images for the tests and the fuzz seeds: a DOS header, NT headers with
// the chosen fields, a section table and (optionally) pseudo-random contents. Every field can be set
// to a wrong value to make malformed images.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace pebuild {

struct Section {
  std::string name = ".text";
  uint32_t VirtualSize = 0;
  uint32_t VirtualAddress = 0;
  uint32_t SizeOfRawData = 0;
  uint32_t PointerToRawData = 0;
};

struct Image {
  bool plus = false;              // PE32+ instead of PE32
  uint16_t dosMagic = 0x5A4D;     // "MZ"
  uint32_t eLfanew = 0x80;
  uint32_t signature = 0x00004550;  // "PE\0\0"
  int magic = -1;                 // -1: 0x10B or 0x20B after `plus`
  int numberOfSections = -1;      // -1: sections.size()
  int sizeOfOptionalHeader = -1;  // -1: the standard 224 / 240
  uint32_t entryPoint = 0;
  uint32_t sectionAlignment = 0x1000;
  uint32_t fileAlignment = 0x200;
  uint32_t sizeOfHeaders = 0x400;
  std::array<std::array<uint32_t, 2>, 16> dirs{};  // {VirtualAddress, Size}
  std::vector<Section> sections;
  uint32_t fileSize = 0;  // bytes of the whole image (0: just the headers)
  // Where the section table is written; 0: after the standard optional header.
  uint32_t sectionTableAt = 0;
};

inline void put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  if (at + 2 <= b.size()) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
  }
}

inline void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (unsigned i = 0; i < 4; ++i) {
    if (at + i < b.size()) {
      b[at + i] = uint8_t(v >> (8 * i));
    }
  }
}

inline uint32_t ntSize(const Image& img) { return img.plus ? 264 : 248; }

inline uint32_t tableOffset(const Image& img) {
  return img.sectionTableAt != 0 ? img.sectionTableAt : img.eLfanew + ntSize(img);
}

inline uint32_t headerEnd(const Image& img) {
  return tableOffset(img) + 40 * uint32_t(img.sections.size());
}

// Fills bytes [at, at + len) of b with a pseudo-random sequence that depends on seed.
inline void fillPattern(std::vector<uint8_t>& b, size_t at, size_t len, uint32_t seed) {
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = at; i < at + len && i < b.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b[i] = uint8_t(x >> 11);
  }
}

// The image bytes: fileSize bytes when given (headers written over zeros), else just the headers.
// With `fill`, everything after the headers gets pseudo-random contents.
inline std::vector<uint8_t> build(const Image& img, bool fill = false) {
  const uint32_t end = headerEnd(img);
  std::vector<uint8_t> b(img.fileSize != 0 ? img.fileSize : end, 0);
  if (fill && b.size() > end) {
    fillPattern(b, end, b.size() - end, img.fileSize);
  }
  put16(b, 0, img.dosMagic);
  put32(b, 60, img.eLfanew);
  const size_t nt = img.eLfanew;
  put32(b, nt, img.signature);
  put16(b, nt + 4, img.plus ? 0x8664 : 0x14C);
  put16(b, nt + 6, img.numberOfSections >= 0 ? uint32_t(img.numberOfSections) : uint32_t(img.sections.size()));
  put16(b, nt + 20, img.sizeOfOptionalHeader >= 0 ? uint32_t(img.sizeOfOptionalHeader) : (img.plus ? 240u : 224u));
  put16(b, nt + 22, 0x0102);
  const size_t opt = nt + 24;
  put16(b, opt, img.magic >= 0 ? uint32_t(img.magic) : (img.plus ? 0x20Bu : 0x10Bu));
  put32(b, opt + 16, img.entryPoint);
  put32(b, opt + 32, img.sectionAlignment);
  put32(b, opt + 36, img.fileAlignment);
  put32(b, opt + 60, img.sizeOfHeaders);
  put32(b, opt + (img.plus ? 108 : 92), 16);
  const size_t dirs = opt + (img.plus ? 112 : 96);
  for (size_t i = 0; i < 16; ++i) {
    put32(b, dirs + 8 * i, img.dirs[i][0]);
    put32(b, dirs + 8 * i + 4, img.dirs[i][1]);
  }
  size_t at = tableOffset(img);
  for (const Section& s : img.sections) {
    for (size_t i = 0; i < 8 && at + i < b.size(); ++i) {
      b[at + i] = i < s.name.size() ? uint8_t(s.name[i]) : 0;
    }
    put32(b, at + 8, s.VirtualSize);
    put32(b, at + 12, s.VirtualAddress);
    put32(b, at + 16, s.SizeOfRawData);
    put32(b, at + 20, s.PointerToRawData);
    put32(b, at + 36, 0x60000020);
    at += 40;
  }
  return b;
}

// A plain, valid image: one code section at RVA 0x1000 holding the entry point.
inline Image simple(bool plus = false) {
  Image img;
  img.plus = plus;
  img.entryPoint = 0x1010;
  img.sections.push_back({".text", 0x800, 0x1000, 0x800, 0x400});
  img.fileSize = 0xC00;
  return img;
}

}  // namespace pebuild
