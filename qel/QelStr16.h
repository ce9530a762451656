// QelStr16: a growable 16-bit string that owns its heap buffer, the twin of QelStr8. Growing for n
// units allocates (n + 2) & ~1 units (room for a terminating zero, brought up to an even count) and
// happens only when n is not below the capacity. Not copyable; moving hands the buffer over.
#pragma once

#include "qel/QelDes16.h"

class QelStr16 : public QelDes16 {
 public:
  QelStr16() : QelDes16(EQelPtr, 0, 0, nullptr) {}
  ~QelStr16() {
    Clear();
    MemoryClear();
  }

  QelStr16(const QelStr16&) = delete;
  QelStr16& operator=(const QelStr16&) = delete;
  QelStr16(QelStr16&& other) noexcept;
  QelStr16& operator=(QelStr16&& other) noexcept;

  void Clear();
  static void Swap(QelStr16& a, QelStr16& b);

  // Each returns 0 on success (KQelErrArgument for a length above KQelMaxLength).
  int Resize(int n) { return GrowTo(n); }
  int Copy(const QelChar16* src, int len) { return GrowCopy(src, len); }
  int Append(const QelChar16* src, int len) { return GrowAppend(src, len); }
  int Insert(int pos, const QelChar16* src, int len) { return GrowInsert(pos, src, len); }
  int Replace(int pos, int count, const QelChar16* src, int len) {
    return GrowReplace(pos, count, src, len);
  }
  int AppendChar(QelChar16 c) { return GrowAppendChar(c); }

  // --- conversion from UTF-8 ---
  // Empties the string; when src is null or len <= 0 it stays empty.
  int FromUtf8(const void* src, int len);
  // Nothing when src is null or len <= 0.
  int AppendFromUtf8(const void* src, int len);
  // No GBK conversion takes place: FromGbk empties the string, AppendFromGbk leaves it unchanged.
  int FromGbk(const void* src, int len);
  int AppendFromGbk(const void* src, int len);

  // --- formatted output (the W engine): counted first, then the string grows once. 0, or -1 for
  // an invalid format (the string is then unchanged). ---
  int Format(TRefByValue<const QelDesC16> format, ...);
  int Format(const QelChar16* format, ...);
  int AppendFormat(TRefByValue<const QelDesC16> format, ...);
  int AppendFormat(const QelChar16* format, ...);
  int AppendFormatList(const QelChar16* fmt, int fmtLen, va_list args);
};
