// QelStr8: a growable byte string that owns its heap buffer; its kinds, growth and copying members
// are those of QelStrBase (qel/QelDesBase.h), counted in bytes: growing for n bytes allocates
// (n + 4) & ~3 bytes. This class adds formatted output and the text codecs that grow the string.
//
// Not copyable (it owns its buffer); moving hands the buffer over and leaves the source empty.
#pragma once

#include "qel/QelDes8.h"

extern template class QelStrBase<unsigned char, QelDes8>;

class QelStr8 : public QelStrBase<unsigned char, QelDes8> {
 public:
  QelStr8() {}

  QelStr8(const QelStr8&) = delete;
  QelStr8& operator=(const QelStr8&) = delete;
  QelStr8(QelStr8&& other) noexcept : QelStrBase(static_cast<QelStrBase&&>(other)) {}
  QelStr8& operator=(QelStr8&& other) noexcept {
    MoveFrom(other);
    return *this;
  }

  // Exchanges the header, capacity and pointer words.
  static void Swap(QelStr8& a, QelStr8& b) { a.SwapWords(b); }

  // --- formatted output (qel/QelFormat.h): the output is counted first, then the string grows
  // once. 0, or -1 for an invalid format (the string is then unchanged). ---
  int Format(TRefByValue<const QelDesC8> format, ...);  // replaces the content
  int Format(const char* format, ...);
  int AppendFormat(TRefByValue<const QelDesC8> format, ...);
  int AppendFormat(const char* format, ...);
  int AppendFormatList(const void* fmt, int fmtLen, va_list args);

  // --- text codecs (qel/QelCodec.h), growing as needed; 0 on success ---
  // Empties the string; when src is null or len <= 0 (-1 included) it stays empty.
  int ToUtf8(const char16_t* src, int len);
  // Nothing when src is null or len <= 0.
  int AppendToUtf8(const char16_t* src, int len);
  // No GBK conversion takes place: ToGbk empties the string, AppendToGbk leaves it unchanged.
  int ToGbk(const char16_t* src, int len);
  int AppendToGbk(const char16_t* src, int len);
  int AppendDecodeBase64(const void* src, int len);
  int AppendEncodeBase64(const void* src, int len);  // no line breaks
  int AppendEncodeBase64(int lineLen, const void* src, int len);
  int AppendEncodeQuotedPrintable(const void* src, int len);  // no soft line breaks
  int AppendDecodeQuotedPrintable(const void* src, int len);
};
