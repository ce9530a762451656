// Modifiable 8-bit descriptors: QelDes8 (operations on the modifiable kinds) and QelPtr8 (a view of a
// caller's buffer).
//
// The operations whose names end in A never allocate and never check the capacity: the caller
// guarantees the room. Positions and counts are not tested against the content unless stated.
// Where an operation "writes a terminator", it writes a zero byte after the new content when the new
// length is below the capacity.
#pragma once

#include "qel/QelDesC8.h"

class QelDes8 : public QelDesC8 {
 public:
  ~QelDes8() { MemoryClear(); }

  using QelDesC8::Ptr;
  unsigned char* Ptr() { return DataPtr(); }
  using QelDesC8::operator[];
  using QelDesC8::At;
  unsigned char& operator[](int index) { return DataPtr()[index]; }
  unsigned char& At(int index) { return DataPtr()[index]; }

  // Rewrites the length (the low 28 bits of the header), keeping the kind.
  void SetLength(int length) { SetLengthBits(length); }

  // --- modification without growth ---
  // Length 0; if len > 0 copies len bytes, length len, terminator.
  void CopyA(const void* src, int len);
  // If len > 0 appends len bytes, terminator.
  void AppendA(const void* src, int len);
  // If len > 0 moves the tail up by len and copies src at pos, terminator.
  void InsertA(int pos, const void* src, int len);
  // If len > 0 replaces count bytes at pos by len bytes (the tail moves), terminator; a replacement by
  // zero bytes leaves the content unchanged. count is limited to the bytes after pos.
  void ReplaceA(int pos, int count, const void* src, int len);
  // Removes min(count, length - pos) bytes at pos; no terminator.
  void Erase(int pos, int count);
  // Appends one byte; no terminator.
  void AppendCharA(unsigned char c);
  // Appends n copies of c; n of zero or less adds n to the length.
  void AppendFillA(char c, int n);
  // Sets every capacity byte to c (or zero); the length is unchanged.
  void Fill(char c);
  void FillZero();
  // Sets the first n bytes to c (or zero) and makes n the length.
  void FillA(char c, int n);
  void FillZeroA(int n);
  // Append zero bytes until the length is a multiple of 4 (of 2).
  void AppendAlign32A();
  void AppendAlign16A();
  // White space is 0x09-0x0D and 0x20.
  // Removes trailing white space, zeroing each removed byte; returns the new length.
  int TrimRight();
  // Removes leading white space by moving the rest down, then writes a zero after the content.
  void TrimLeft();
  // Removes every white-space byte, keeping the order of the others; no terminator.
  void TrimAll();
  void LowerCase();
  void UpperCase();
  // Kinds 2 and 5: as QelStr8::Copy (may reallocate and become kind 5); kind 3: -6 when len is
  // above the capacity, else copies in place; other kinds: nothing. Returns 0 on success.
  int CopyEx(const void* src, int len);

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
  QelDes8(uint32_t kind, int length, int capacity, unsigned char* ptr)
      : QelDesC8(kind, length, capacity, ptr) {}

  // The growth shared by QelStr8 and CopyEx (kinds 2 and 5 only). When n is below the capacity
  // nothing happens; otherwise allocates (n + 4) & ~3 bytes, copies the content, frees an owned
  // buffer and becomes kind 5. Returns KQelErrArgument for n above KQelMaxLength.
  int GrowTo(int n);
  int GrowCopy(const void* src, int len);
  int GrowAppend(const void* src, int len);
  int GrowInsert(int pos, const void* src, int len);
  int GrowReplace(int pos, int count, const void* src, int len);
  int GrowAppendChar(unsigned char c);

  // Writes the terminator after the content when the length is below the capacity.
  void TerminateIfRoom();
  // True when [p, p + len) overlaps this descriptor's buffer.
  bool Overlaps(const void* p, int len) const;
};

// A kind-2 view of a caller's modifiable buffer (pointer, length, capacity). It grows into an owned
// buffer (kind 5) only through CopyEx or ForcePtrZ; the caller's buffer is never freed.
class QelPtr8 : public QelDes8 {
 public:
  QelPtr8() : QelDes8(EQelPtr, 0, 0, nullptr) {}
  QelPtr8(unsigned char* p, int len, int capacity) : QelDes8(EQelPtr, len, capacity, p) {}
  ~QelPtr8() { MemoryClear(); }

  QelPtr8(const QelPtr8&) = delete;
  QelPtr8& operator=(const QelPtr8&) = delete;

  // On kind 2, or on kind 5 after freeing its buffer: becomes kind 2 over the new buffer; on other
  // kinds nothing happens.
  void Set(unsigned char* p, int len, int capacity);
  // Exchanges the header, capacity and pointer words.
  static void Swap(QelPtr8& a, QelPtr8& b);
};
