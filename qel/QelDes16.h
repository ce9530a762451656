// Modifiable 16-bit descriptors: QelDes16 and QelPtr16, the 16-bit members of the family of QelDes8
// and QelPtr8.
//
// The modifying operations are those of QelDesBase (qel/QelDesBase.h), counted in 16-bit units. The
// operations whose names end in A never allocate and never check the capacity (the caller
// guarantees the room), except the conversion and formatting members, which are bounded by the
// capacity and leave the descriptor unchanged when their output does not fit.
#pragma once

#include "qel/QelDesC16.h"

extern template class QelDesBase<QelChar16, QelDesC16>;

class QelDes16 : public QelDesBase<QelChar16, QelDesC16> {
 public:
  // Removes trailing white space, zeroing the removed units.
  void TrimRight() { QelDesBase::TrimRight(); }

  // --- conversion from UTF-8 into the current buffer (capacity as the room) ---
  // 0, or KQelErrArgument when the output does not fit (nothing is then changed).
  int FromUtf8A(const void* src, int len);
  int AppendFromUtf8A(const void* src, int len);
  // No GBK conversion is available: the length is left unchanged; KQelErrNotSupported.
  int FromGbkA(const void* src, int len);
  int AppendFromGbkA(const void* src, int len);

  // --- formatted output into the room after the content (the W engine of qel/QelFormat.h) ---
  // 0, -1 for an invalid format, KQelErrArgument when the output does not fit; on failure the
  // descriptor is unchanged.
  int FormatA(TRefByValue<const QelDesC16> format, ...);
  int FormatA(const QelChar16* format, ...);
  int AppendFormatA(TRefByValue<const QelDesC16> format, ...);
  int AppendFormatA(const QelChar16* format, ...);
  int AppendFormatListA(const QelChar16* fmt, int fmtLen, va_list args);

 protected:
  using QelDesBase::QelDesBase;
};

// A kind-2 view of a caller's modifiable 16-bit buffer.
class QelPtr16 : public QelDes16 {
 public:
  QelPtr16() : QelDes16(EQelPtr, 0, 0, nullptr) {}
  QelPtr16(QelChar16* p, int len, int capacity) : QelDes16(EQelPtr, len, capacity, p) {}

  QelPtr16(const QelPtr16&) = delete;
  QelPtr16& operator=(const QelPtr16&) = delete;

  void Set(QelChar16* p, int len, int capacity) { SetView(p, len, capacity); }
  static void Swap(QelPtr16& a, QelPtr16& b) { a.SwapWords(b); }
};
