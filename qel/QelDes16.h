// Modifiable 16-bit descriptors: QelDes16 and QelPtr16, the twins of QelDes8 and QelPtr8 counted in
// 16-bit units.
//
// The operations whose names end in A never allocate and never check the capacity (the caller
// guarantees the room), except the conversion and formatting members, which are bounded by the
// capacity and leave the descriptor unchanged when their output does not fit.
#pragma once

#include "qel/QelDesC16.h"

class QelDes16 : public QelDesC16 {
 public:
  ~QelDes16() { MemoryClear(); }

  using QelDesC16::Ptr;
  QelChar16* Ptr() { return DataPtr(); }
  using QelDesC16::operator[];
  using QelDesC16::At;
  QelChar16& operator[](int index) { return DataPtr()[index]; }
  QelChar16& At(int index) { return DataPtr()[index]; }

  void SetLength(int length) { SetLengthBits(length); }

  // --- modification without growth (as QelDes8, in units) ---
  void CopyA(const QelChar16* src, int len);
  void AppendA(const QelChar16* src, int len);
  void InsertA(int pos, const QelChar16* src, int len);
  void ReplaceA(int pos, int count, const QelChar16* src, int len);
  void Erase(int pos, int count);
  void AppendCharA(QelChar16 c);
  void AppendFillA(QelChar16 c, int n);
  // Set every capacity unit to c (or zero); the length is unchanged.
  void Fill(QelChar16 c);
  void FillZero();
  void FillA(QelChar16 c, int n);
  void FillZeroA(int n);
  // White space is 0x09-0x0D and 0x20. TrimRight zeroes the removed units.
  void TrimRight();
  void TrimLeft();
  void TrimAll();
  void LowerCase();
  void UpperCase();
  // Kinds 2 and 5: as QelStr16::Copy; kind 3: -6 when len is above the capacity (in units), else
  // copies in place; other kinds: nothing. 0 on success.
  int CopyEx(const QelChar16* src, int len);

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
  QelDes16(uint32_t kind, int length, int capacity, QelChar16* ptr)
      : QelDesC16(kind, length, capacity, ptr) {}

  // Growth shared by QelStr16 and CopyEx (kinds 2 and 5): nothing when n is below the capacity;
  // otherwise (n + 2) & ~1 units, the content copied, an owned buffer freed, kind 5.
  // KQelErrArgument for n above KQelMaxLength.
  int GrowTo(int n);
  int GrowCopy(const QelChar16* src, int len);
  int GrowAppend(const QelChar16* src, int len);
  int GrowInsert(int pos, const QelChar16* src, int len);
  int GrowReplace(int pos, int count, const QelChar16* src, int len);
  int GrowAppendChar(QelChar16 c);

  void TerminateIfRoom();
  bool Overlaps(const QelChar16* p, int len) const;
};

// A kind-2 view of a caller's modifiable 16-bit buffer.
class QelPtr16 : public QelDes16 {
 public:
  QelPtr16() : QelDes16(EQelPtr, 0, 0, nullptr) {}
  QelPtr16(QelChar16* p, int len, int capacity) : QelDes16(EQelPtr, len, capacity, p) {}
  ~QelPtr16() { MemoryClear(); }

  QelPtr16(const QelPtr16&) = delete;
  QelPtr16& operator=(const QelPtr16&) = delete;

  void Set(QelChar16* p, int len, int capacity);
  static void Swap(QelPtr16& a, QelPtr16& b);
};
