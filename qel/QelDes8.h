// Modifiable 8-bit descriptors: QelDes8 (operations on the modifiable kinds) and QelPtr8 (a view of a
// caller's buffer).
//
// The modifying operations shared with the 16-bit family are those of QelDesBase (qel/QelDesBase.h),
// counted in bytes. The operations whose names end in A never allocate and never check the capacity:
// the caller guarantees the room. This class adds alignment padding, in-place XXTEA, formatted
// output and the text codecs.
#pragma once

#include "qel/QelDesC8.h"

extern template class QelDesBase<unsigned char, QelDesC8>;

class QelDes8 : public QelDesBase<unsigned char, QelDesC8> {
 public:
  // Append zero bytes until the length is a multiple of 4 (of 2).
  void AppendAlign32A();
  void AppendAlign16A();

  // --- in-place XXTEA (implemented with the ciphers) ---
  // Enciphers the content with the XXTEA length trailer, using the capacity as the room. On success
  // the length becomes the enciphered length and the result is 0; a negative result leaves the
  // content unchanged.
  int XXTeaEncryptA(const void* key, int keyLen);
  // Deciphers the content in place. On success the length becomes the plaintext length (a zero byte
  // follows it) and the result is 0; a negative result leaves the length unchanged.
  int XXTeaDecrypt(const void* key, int keyLen);

  // --- formatted output into the room after the content (qel/QelFormat.h); never grows ---
  // Each returns 0, or -1 for an invalid format, or KQelErrArgument when the output does not fit
  // the room (capacity minus length); on failure nothing is changed.
  int FormatA(TRefByValue<const QelDesC8> format, ...);  // replaces the content
  int FormatA(const char* format, ...);
  int AppendFormatA(TRefByValue<const QelDesC8> format, ...);
  int AppendFormatA(const char* format, ...);
  int AppendFormatListA(const void* fmt, int fmtLen, va_list args);

  // --- text codecs into the current buffer (qel/QelCodec.h); never grow ---
  // The conversion replaces the content (or goes after it) with the capacity as the room. Each
  // returns 0, or KQelErrArgument when the output does not fit (nothing is then changed).
  int ToUtf8A(const char16_t* src, int len);
  int AppendToUtf8A(const char16_t* src, int len);
  // No GBK conversion is available: the length is left unchanged; KQelErrNotSupported.
  int ToGbkA(const char16_t* src, int len);
  int AppendToGbkA(const char16_t* src, int len);
  int DecodeBase64A(const void* src, int len);
  int AppendDecodeBase64A(const void* src, int len);
  int EncodeBase64A(const void* src, int len);  // no line breaks
  int AppendEncodeBase64A(const void* src, int len);
  int AppendEncodeBase64A(int lineLen, const void* src, int len);

 protected:
  using QelDesBase::QelDesBase;
};

// A kind-2 view of a caller's modifiable buffer (pointer, length, capacity). It grows into an owned
// buffer (kind 5) only through CopyEx or ForcePtrZ; the caller's buffer is never freed.
class QelPtr8 : public QelDes8 {
 public:
  QelPtr8() : QelDes8(EQelPtr, 0, 0, nullptr) {}
  QelPtr8(unsigned char* p, int len, int capacity) : QelDes8(EQelPtr, len, capacity, p) {}

  QelPtr8(const QelPtr8&) = delete;
  QelPtr8& operator=(const QelPtr8&) = delete;

  // On kind 2, or on kind 5 after freeing its buffer: becomes kind 2 over the new buffer; on other
  // kinds nothing happens.
  void Set(unsigned char* p, int len, int capacity) { SetView(p, len, capacity); }
  // Exchanges the header, capacity and pointer words.
  static void Swap(QelPtr8& a, QelPtr8& b) { a.SwapWords(b); }
};
