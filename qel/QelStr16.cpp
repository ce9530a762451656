/*
 * Hands a 16-bit string's buffer over by exchanging the header, capacity and pointer words, so no
 * units are copied.
 */
#include "qel/QelStr16.h"

#include <utility>

QelStr16::QelStr16(QelStr16&& other) noexcept : QelDes16(EQelPtr, 0, 0, nullptr) { Swap(*this, other); }

QelStr16& QelStr16::operator=(QelStr16&& other) noexcept {
  if (this != &other) {
    Clear();
    MemoryClear();
    Swap(*this, other);
  }
  return *this;
}

void QelStr16::Clear() {
  const int kind = Kind();
  // Only the EQelBufPtr kind frees iPtr; EQelPtr merely drops the pointer.
  if (kind == EQelBufPtr) delete[] iPtr;
  if (kind == EQelPtr || kind == EQelBufPtr) {
    SetHeader(EQelPtr, 0);
    iCapacity = 0;
    iPtr = nullptr;
  }
}

void QelStr16::Swap(QelStr16& a, QelStr16& b) {
  std::swap(a.iHeader, b.iHeader);
  std::swap(a.iCapacity, b.iCapacity);
  std::swap(a.iPtr, b.iPtr);
}
