// QelStr16: a growable 16-bit string that owns its heap buffer; its kinds, growth and copying
// members are those of QelStrBase (qel/QelDesBase.h), counted in units: growing for n units
// allocates (n + 2) & ~1 units. This class adds the UTF-8 conversion and formatted output that grow
// the string. Not copyable; moving hands the buffer over.
#pragma once

#include "qel/QelDes16.h"

extern template class QelStrBase<QelChar16, QelDes16>;

class QelStr16 : public QelStrBase<QelChar16, QelDes16> {
 public:
  QelStr16() {}

  QelStr16(const QelStr16&) = delete;
  QelStr16& operator=(const QelStr16&) = delete;
  QelStr16(QelStr16&& other) noexcept : QelStrBase(static_cast<QelStrBase&&>(other)) {}
  QelStr16& operator=(QelStr16&& other) noexcept {
    MoveFrom(other);
    return *this;
  }

  static void Swap(QelStr16& a, QelStr16& b) { a.SwapWords(b); }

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
