// QelStr8: a growable byte string that owns its heap buffer. It is kind 2 with no buffer until its
// first growth, then kind 5 until Clear or MemoryClear.
//
// Growth is exact-fit: growing for n bytes allocates (n + 4) & ~3 bytes (room for a terminating zero,
// brought up to a multiple of 4), and happens only when n is not below the capacity, so the length
// always stays below the capacity. Lengths above KQelMaxLength are refused with KQelErrArgument and
// leave the string unchanged. A source may lie inside the string itself.
//
// Not copyable (it owns its buffer); moving hands the buffer over and leaves the source empty.
#pragma once

#include "qel/QelDes8.h"

class QelStr8 : public QelDes8 {
 public:
  QelStr8() : QelDes8(EQelPtr, 0, 0, nullptr) {}
  ~QelStr8() {
    Clear();
    MemoryClear();
  }

  QelStr8(const QelStr8&) = delete;
  QelStr8& operator=(const QelStr8&) = delete;
  QelStr8(QelStr8&& other) noexcept;
  QelStr8& operator=(QelStr8&& other) noexcept;

  // Kind 5 frees its buffer; kinds 2 and 5 become kind 2, length 0, capacity 0, null pointer.
  void Clear();
  // Exchanges the header, capacity and pointer words.
  static void Swap(QelStr8& a, QelStr8& b);

  // Each returns 0 on success.
  // Makes room for n bytes plus the terminator (see above); the length is unchanged.
  int Resize(int n) { return GrowTo(n); }
  // Length 0; when src is null or len <= 0 the string stays empty; else Resize(len), CopyA.
  int Copy(const void* src, int len) { return GrowCopy(src, len); }
  // Nothing when src is null or len <= 0; else Resize(length + len), AppendA.
  int Append(const void* src, int len) { return GrowAppend(src, len); }
  // Nothing when src is null or len <= 0; else Resize(length + len), InsertA.
  int Insert(int pos, const void* src, int len) { return GrowInsert(pos, src, len); }
  // Resize(length + len - count); then, when len > 0 and src is not null, ReplaceA.
  int Replace(int pos, int count, const void* src, int len) {
    return GrowReplace(pos, count, src, len);
  }
  // Resize(length + 1), AppendCharA.
  int AppendChar(unsigned char c) { return GrowAppendChar(c); }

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
