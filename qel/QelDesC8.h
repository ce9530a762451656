// Read-only 8-bit descriptors: QelDesC8 (operations on any kind) and QelPtrC8 (a constant view).
//
// A descriptor is a 16-byte value: a header word (kind in the top four bits, length in the low 28),
// a second word (the capacity of the modifiable kinds) and a data pointer. Every operation finds the
// bytes by the kind; there are no virtual functions and the destructors are not virtual.
// A descriptor is used by one thread at a time.
#pragma once

#include <cstdint>
#include <cstdarg>

#include "qel/QelDefs.h"
#include "qel/QelRefByValue.h"

class QelPtrC8;

// The constant empty string (one zero byte) that PtrZ returns for a descriptor without data.
extern const unsigned char KQelNullString8[1];

class QelDesC8 {
 public:
  ~QelDesC8() { MemoryClear(); }

  QelDesC8(const QelDesC8&) = delete;
  QelDesC8& operator=(const QelDesC8&) = delete;

  // The header word and its fields.
  uint32_t Header() const { return iHeader; }
  int Kind() const { return static_cast<int>(iHeader >> KQelKindShift); }
  int Length() const { return static_cast<int>(iHeader & KQelLengthMask); }
  // The second word: the capacity of the modifiable kinds (2, 3, 5).
  int Capacity() const { return iCapacity; }

  // --- access ---
  // The data pointer by kind; null for kinds 6-15.
  const unsigned char* Ptr() const;
  // ForcePtrZ(), or KQelNullString8 when that yields null.
  const unsigned char* PtrZ();
  // Makes the content zero-terminated and returns the data pointer (null for kinds 6-15). May
  // reallocate: a constant view whose content is not known to be followed by a zero becomes kind 4
  // (an owned copy); a full modifiable descriptor is reallocated and becomes kind 5.
  const unsigned char* ForcePtrZ();
  const unsigned char* ZeroTerminate() { return ForcePtrZ(); }
  // Runs ForcePtrZ(); true when it yields data and the byte after the content is zero.
  bool IsNullTerminate();
  // Kind 5: frees the buffer and becomes an empty kind 2; kind 4: frees the copy and becomes an empty
  // kind 1; other kinds are unchanged.
  void MemoryClear();

  // The byte at the index; the index is not tested.
  const unsigned char& operator[](int index) const { return Ptr()[index]; }
  const unsigned char& At(int index) const { return Ptr()[index]; }

  // A new zero-terminated copy from malloc (the caller frees it with free); null when the length is 0
  // or the allocation fails.
  unsigned char* Malloc() const;

  // Views over part of the content; nothing is copied. A count of -1, or one reaching past the end,
  // means up to the end; for Left/Right, n of -1 or not below the length means the whole content.
  QelPtrC8 SubStr(int pos, int count) const;
  QelPtrC8 Left(int n) const;
  QelPtrC8 Right(int n) const;

  // --- comparison: the difference of the first differing bytes (unsigned), else of the lengths ---
  static int Compare(const unsigned char* a, int aLen, const unsigned char* b, int bLen);
  // The same with 'a'-'z' folded to upper case.
  static int CompareF(const unsigned char* a, int aLen, const unsigned char* b, int bLen);
  int Compare(const unsigned char* data, int len) const;
  int Compare(int pos, const unsigned char* data, int len) const;
  int CompareN(const unsigned char* data, int len, int n) const;
  int CompareN(int pos, const unsigned char* data, int len, int n) const;
  int CompareF(const unsigned char* data, int len) const;
  int CompareF(int pos, const unsigned char* data, int len) const;
  int CompareNF(const unsigned char* data, int len, int n) const;
  // True when data is shorter than the content and the content ends with it.
  bool IsEndWith(const unsigned char* data, int len) const;

  // --- search: the index of the first match at or after pos, or -1 ---
  int Find(const unsigned char& byte, int pos) const;
  int Find(const unsigned char* data, int len, int pos) const;
  // The same with 'A'-'Z' folded to lower case.
  int FindF(const unsigned char* data, int len, int pos) const;

  // --- formatted input over the content (qel/QelScan.h); the number of values assigned ---
  int Scan(TRefByValue<const QelDesC8> format, ...) const;
  int Scan(const char* format, ...) const;
  // The same over the content from pos.
  int ScanP(int pos, TRefByValue<const QelDesC8> format, ...) const;
  int ScanP(int pos, const char* format, ...) const;

 protected:
  QelDesC8(uint32_t kind, int length, int second, unsigned char* ptr)
      : iHeader((kind << KQelKindShift) | (static_cast<uint32_t>(length) & KQelLengthMask)),
        iCapacity(second),
        iPtr(ptr) {}

  // Rewrites the low 28 bits of the header, keeping the kind.
  void SetLengthBits(int length) {
    iHeader = (iHeader & ~KQelLengthMask) | (static_cast<uint32_t>(length) & KQelLengthMask);
  }
  void SetHeader(uint32_t kind, int length) {
    iHeader = (kind << KQelKindShift) | (static_cast<uint32_t>(length) & KQelLengthMask);
  }
  // The data location by kind, writable (the inline kinds keep their bytes inside the object).
  unsigned char* DataPtr() const;

  // For the constant kinds 1 and 4 the second word is free; it records whether at least one readable
  // byte follows the content (KQelTailReadable), so ForcePtrZ may look at it without reading past
  // the viewed memory.
  static constexpr int KQelTailReadable = 1;
  static bool TailReadable(const QelDesC8& d);

  uint32_t iHeader;
  int32_t iCapacity;
  unsigned char* iPtr;
};

static_assert(sizeof(QelDesC8) == 16, "descriptor layout: header, second word, pointer");

// A kind-1 view of constant bytes. Copying a view copies the view (kind 1 over the same bytes),
// never an owned copy.
class QelPtrC8 : public QelDesC8 {
 public:
  QelPtrC8() : QelDesC8(EQelPtrC, 0, 0, nullptr) {}
  // A view of len bytes at p. ForcePtrZ copies them unless the view is known to be followed by a
  // readable byte.
  QelPtrC8(const void* p, int len)
      : QelDesC8(EQelPtrC, len, 0, static_cast<unsigned char*>(const_cast<void*>(p))) {}
  // A view of a zero-terminated string (length by _QelStrlen, 0 for null).
  QelPtrC8(const char* s);
  // A view of d's data and length.
  QelPtrC8(const QelDesC8& d);
  QelPtrC8(const QelPtrC8& other);
  QelPtrC8& operator=(const QelPtrC8& other);
  ~QelPtrC8() { MemoryClear(); }

 private:
  friend class QelDesC8;
  QelPtrC8(const unsigned char* p, int len, bool tailReadable)
      : QelDesC8(EQelPtrC, len, tailReadable ? KQelTailReadable : 0,
                 const_cast<unsigned char*>(p)) {}
};
