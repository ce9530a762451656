/*
 * Hands a byte string's buffer over by exchanging its header, capacity and pointer words, so no
 * bytes are copied.
 */
#include "qel/QelStr8.h"

#include <utility>

QelStr8::QelStr8(QelStr8&& other) noexcept : QelDes8(EQelPtr, 0, 0, nullptr) { Swap(*this, other); }

QelStr8& QelStr8::operator=(QelStr8&& other) noexcept {
  if (this != &other) {
    // The target lets go of its own buffer first; otherwise the swap would leave it in other.
    Clear();
    MemoryClear();
    Swap(*this, other);
  }
  return *this;
}

void QelStr8::Clear() {
  const int kind = Kind();
  if (kind == EQelBufPtr) delete[] iPtr;
  if (kind == EQelPtr || kind == EQelBufPtr) {
    SetHeader(EQelPtr, 0);
    iCapacity = 0;
    iPtr = nullptr;
  }
}

void QelStr8::Swap(QelStr8& a, QelStr8& b) {
  std::swap(a.iHeader, b.iHeader);
  std::swap(a.iCapacity, b.iCapacity);
  std::swap(a.iPtr, b.iPtr);
}
