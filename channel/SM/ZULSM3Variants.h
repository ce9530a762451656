// The variants of SM3's block function, each compressing count consecutive 64-byte blocks into
// the eight chaining words. The library picks one per processor; they are declared here for the
// tests that hold each against the others (not part of the library's interface).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zul {

void sm3CompressBaseline(uint32_t digest[8], const unsigned char* blocks, size_t count);
// Only on processors that have BMI2 (sm3HasBmi2()).
void sm3CompressBmi2(uint32_t digest[8], const unsigned char* blocks, size_t count);
bool sm3HasBmi2();

}  // namespace zul
