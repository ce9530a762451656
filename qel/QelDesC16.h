// Read-only 16-bit descriptors: QelDesC16 (operations on any kind) and QelPtrC16 (a constant view).
//
// The 16-bit twin of QelDesC8 for UTF-16 text: the same 16-byte layout (header word with the kind in
// the top four bits and the length in the low 28, a second word, a data pointer), the same kinds and
// transitions, with lengths and capacities counted in 16-bit units. Comparisons return the difference
// of the first differing units (unsigned 16-bit values) or of the lengths; case folding touches only
// 'A'-'Z' and 'a'-'z'. A descriptor is used by one thread at a time.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "qel/QelCodec.h"
#include "qel/QelDefs.h"
#include "qel/QelRefByValue.h"

class QelPtrC16;

// The constant empty 16-bit string that PtrZ returns for a descriptor without data.
extern const QelChar16 KQelNullString16[1];

class QelDesC16 {
 public:
  ~QelDesC16() { MemoryClear(); }

  QelDesC16(const QelDesC16&) = delete;
  QelDesC16& operator=(const QelDesC16&) = delete;

  uint32_t Header() const { return iHeader; }
  int Kind() const { return static_cast<int>(iHeader >> KQelKindShift); }
  int Length() const { return static_cast<int>(iHeader & KQelLengthMask); }
  int Capacity() const { return iCapacity; }

  // --- access ---
  const QelChar16* Ptr() const;
  const QelChar16* PtrZ();
  // Makes the content zero-terminated (may reallocate: a constant view becomes kind 4, a full
  // modifiable descriptor kind 5 with (length + 2) & ~1 units) and returns the data pointer.
  const QelChar16* ForcePtrZ();
  const QelChar16* ZeroTerminate() { return ForcePtrZ(); }
  bool IsNullTerminate();
  void MemoryClear();

  const QelChar16& operator[](int index) const { return Ptr()[index]; }
  const QelChar16& At(int index) const { return Ptr()[index]; }

  // A new copy from malloc of 2 * length + 2 bytes ending in a zero unit (the caller frees it); null
  // when the length is 0 or the allocation fails.
  QelChar16* Malloc() const;

  QelPtrC16 SubStr(int pos, int count) const;
  QelPtrC16 Left(int n) const;
  QelPtrC16 Right(int n) const;

  // --- comparison ---
  static int Compare(const QelChar16* a, int aLen, const QelChar16* b, int bLen);
  // The same with 'a'-'z' folded to upper case.
  static int CompareF(const QelChar16* a, int aLen, const QelChar16* b, int bLen);
  int Compare(const QelChar16* data, int len) const;
  int Compare(int pos, const QelChar16* data, int len) const;
  int CompareN(const QelChar16* data, int len, int n) const;
  int CompareN(int pos, const QelChar16* data, int len, int n) const;
  int CompareF(const QelChar16* data, int len) const;
  int CompareF(int pos, const QelChar16* data, int len) const;
  int CompareNF(const QelChar16* data, int len, int n) const;
  bool IsEndWith(const QelChar16* data, int len) const;

  // --- search: the index of the first match at or after pos, or -1 ---
  int Find(const QelChar16& unit, int pos) const;
  int Find(const QelChar16* data, int len, int pos) const;
  // The same with 'A'-'Z' folded to lower case.
  int FindF(const QelChar16* data, int len, int pos) const;

  // --- formatted input over the content (the W engine of qel/QelScan.h) ---
  int Scan(TRefByValue<const QelDesC16> format, ...) const;
  int Scan(const QelChar16* format, ...) const;
  int ScanP(int pos, TRefByValue<const QelDesC16> format, ...) const;
  int ScanP(int pos, const QelChar16* format, ...) const;

 protected:
  QelDesC16(uint32_t kind, int length, int second, QelChar16* ptr)
      : iHeader((kind << KQelKindShift) | (static_cast<uint32_t>(length) & KQelLengthMask)),
        iCapacity(second),
        iPtr(ptr) {}

  void SetLengthBits(int length) {
    iHeader = (iHeader & ~KQelLengthMask) | (static_cast<uint32_t>(length) & KQelLengthMask);
  }
  void SetHeader(uint32_t kind, int length) {
    iHeader = (kind << KQelKindShift) | (static_cast<uint32_t>(length) & KQelLengthMask);
  }
  QelChar16* DataPtr() const;

  // For the constant kinds 1 and 4 the second word records whether at least one readable unit
  // follows the content, so ForcePtrZ never reads past the viewed memory.
  static constexpr int KQelTailReadable = 1;
  static bool TailReadable(const QelDesC16& d);

  uint32_t iHeader;
  int32_t iCapacity;
  QelChar16* iPtr;
};

static_assert(sizeof(QelDesC16) == 16, "descriptor layout: header, second word, pointer");

// A kind-1 view of constant 16-bit units. Copying a view copies the view, never an owned copy.
class QelPtrC16 : public QelDesC16 {
 public:
  QelPtrC16() : QelDesC16(EQelPtrC, 0, 0, nullptr) {}
  QelPtrC16(const QelChar16* p, int len)
      : QelDesC16(EQelPtrC, len, 0, const_cast<QelChar16*>(p)) {}
  // A view of a zero-terminated 16-bit string (length by QelWcslen, 0 for null).
  QelPtrC16(const QelChar16* s);
  QelPtrC16(const QelDesC16& d);
  QelPtrC16(const QelPtrC16& other);
  QelPtrC16& operator=(const QelPtrC16& other);
  ~QelPtrC16() { MemoryClear(); }

 private:
  friend class QelDesC16;
  QelPtrC16(const QelChar16* p, int len, bool tailReadable)
      : QelDesC16(EQelPtrC, len, tailReadable ? KQelTailReadable : 0, const_cast<QelChar16*>(p)) {}
};
