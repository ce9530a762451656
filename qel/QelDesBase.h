// The descriptor logic shared by the 8-bit and the 16-bit families, written once over the code unit
// (unsigned char for byte strings, char16_t for UTF-16 text):
//   QelDesCBase  the read-only operations on any kind (base of QelDesC8 / QelDesC16),
//   QelDesBase   the modifiable operations (between QelDesC8 and QelDes8, QelDesC16 and QelDes16),
//   QelStrBase   the owning, growable string (between QelDes8 and QelStr8, QelDes16 and QelStr16).
// The named classes add only what differs between the widths: text codecs, formatting and scanning.
//
// A descriptor is a 16-byte value: a header word (kind in the top four bits, length in the low 28),
// a second word (the capacity of the modifiable kinds) and a data pointer. Every operation finds the
// units by the kind; there are no virtual functions and the destructors are not virtual. Lengths,
// capacities and positions count units. A descriptor is used by one thread at a time.
//
// The member functions are defined in QelDesBase.cpp and instantiated there for both widths.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qel/QelDefs.h"

// What the signatures of the two widths differ in.
template <class Unit>
struct QelUnitTraits;

template <>
struct QelUnitTraits<unsigned char> {
  using Source = const void*;  // byte strings copy from any memory
  using FillUnit = char;
};

template <>
struct QelUnitTraits<char16_t> {
  using Source = const char16_t*;
  using FillUnit = char16_t;
};

// ---- read-only operations; PtrC is the view class that SubStr, Left and Right return ----
template <class Unit, class PtrC>
class QelDesCBase {
 public:
  ~QelDesCBase() { MemoryClear(); }

  QelDesCBase(const QelDesCBase&) = delete;
  QelDesCBase& operator=(const QelDesCBase&) = delete;

  // The header word and its fields.
  uint32_t Header() const { return iHeader; }
  int Kind() const { return static_cast<int>(iHeader >> KQelKindShift); }
  int Length() const { return static_cast<int>(iHeader & KQelLengthMask); }
  // The second word: the capacity of the modifiable kinds (2, 3, 5).
  int Capacity() const { return iCapacity; }

  // --- access ---
  // The data pointer by kind; null for kinds 6-15.
  const Unit* Ptr() const { return DataPtr(); }
  // ForcePtrZ(), or the constant empty string of the width when that yields null.
  const Unit* PtrZ();
  // Makes the content zero-terminated and returns the data pointer (null for kinds 6-15). May
  // reallocate: a constant view whose content is not known to be followed by a zero becomes kind 4
  // (an owned copy); a full modifiable descriptor is reallocated and becomes kind 5.
  const Unit* ForcePtrZ();
  const Unit* ZeroTerminate() { return ForcePtrZ(); }
  // Runs ForcePtrZ(); true when it yields data and the unit after the content is zero.
  bool IsNullTerminate();
  // Kind 5: frees the buffer and becomes an empty kind 2; kind 4: frees the copy and becomes an empty
  // kind 1; other kinds are unchanged.
  void MemoryClear();

  // The unit at the index; the index is not tested.
  const Unit& operator[](int index) const { return Ptr()[index]; }
  const Unit& At(int index) const { return Ptr()[index]; }

  // A new copy from malloc of length + 1 units ending in a zero unit (the caller frees it with
  // free); null when the length is 0 or the allocation fails.
  Unit* Malloc() const;

  // Views over part of the content; nothing is copied. A count of -1, or one reaching past the end,
  // means up to the end; for Left/Right, n of -1 or not below the length means the whole content.
  PtrC SubStr(int pos, int count) const;
  PtrC Left(int n) const;
  PtrC Right(int n) const;

  // --- comparison: the difference of the first differing units (unsigned), else of the lengths ---
  static int Compare(const Unit* a, int aLen, const Unit* b, int bLen);
  // The same with 'a'-'z' folded to upper case.
  static int CompareF(const Unit* a, int aLen, const Unit* b, int bLen);
  int Compare(const Unit* data, int len) const { return Compare(Ptr(), Length(), data, len); }
  int Compare(int pos, const Unit* data, int len) const {
    return Compare(Ptr() + pos, Length() - pos, data, len);
  }
  int CompareN(const Unit* data, int len, int n) const {
    const int l = Length();
    return Compare(Ptr(), n < l ? n : l, data, n < len ? n : len);
  }
  int CompareN(int pos, const Unit* data, int len, int n) const {
    const int l = Length() - pos;
    return Compare(Ptr() + pos, n < l ? n : l, data, n < len ? n : len);
  }
  int CompareF(const Unit* data, int len) const { return CompareF(Ptr(), Length(), data, len); }
  int CompareF(int pos, const Unit* data, int len) const {
    return CompareF(Ptr() + pos, Length() - pos, data, len);
  }
  int CompareNF(const Unit* data, int len, int n) const {
    const int l = Length();
    return CompareF(Ptr(), n < l ? n : l, data, n < len ? n : len);
  }
  // True when data is shorter than the content and the content ends with it.
  bool IsEndWith(const Unit* data, int len) const;

  // --- search: the index of the first match at or after pos, or -1 ---
  int Find(const Unit& unit, int pos) const;
  int Find(const Unit* data, int len, int pos) const;
  // The same with 'A'-'Z' folded to lower case.
  int FindF(const Unit* data, int len, int pos) const;

 protected:
  QelDesCBase(uint32_t kind, int length, int second, Unit* ptr)
      : iHeader((kind << KQelKindShift) | (static_cast<uint32_t>(length) & KQelLengthMask)),
        iCapacity(second),
        iPtr(ptr) {}
  // A kind-1 view of d's data and length (the constructors of the view classes).
  struct View {};
  QelDesCBase(View, const QelDesCBase& d)
      : QelDesCBase(EQelPtrC, d.Length(), TailReadable(d) ? KQelTailReadable : 0,
                    const_cast<Unit*>(d.Ptr())) {}

  // Rewrites the low 28 bits of the header, keeping the kind.
  void SetLengthBits(int length) {
    iHeader = (iHeader & ~KQelLengthMask) | (static_cast<uint32_t>(length) & KQelLengthMask);
  }
  void SetHeader(uint32_t kind, int length) {
    iHeader = (kind << KQelKindShift) | (static_cast<uint32_t>(length) & KQelLengthMask);
  }
  // The data location by kind, writable (the inline kinds keep their units inside the object).
  Unit* DataPtr() const;

  // For the constant kinds 1 and 4 the second word is free; it records whether at least one readable
  // unit follows the content (KQelTailReadable), so ForcePtrZ may look at it without reading past
  // the viewed memory.
  static constexpr int KQelTailReadable = 1;
  static bool TailReadable(const QelDesCBase& d);

  // The assignment of the view classes: becomes a kind-1 view of other's data and length.
  void AssignView(const QelDesCBase& other);
  // Exchanges the header, capacity and pointer words (Swap of the views and strings).
  void SwapWords(QelDesCBase& other);

  // Units to allocate for n units and a terminator: a whole number of 32-bit words.
  static constexpr size_t ZRoom(int n) {
    constexpr size_t kPerWord = 4 / sizeof(Unit);
    return (static_cast<size_t>(n) + kPerWord) & ~(kPerWord - 1);
  }

  uint32_t iHeader;
  int32_t iCapacity;
  Unit* iPtr;
};

// ---- modifiable operations, over the read-only class DesC of the same width ----
//
// The operations whose names end in A never allocate and never check the capacity: the caller
// guarantees the room. Positions and counts are not tested against the content unless stated.
// Where an operation "writes a terminator", it writes a zero unit after the new content when the new
// length is below the capacity.
template <class Unit, class DesC>
class QelDesBase : public DesC {
  using Source = typename QelUnitTraits<Unit>::Source;
  using FillUnit = typename QelUnitTraits<Unit>::FillUnit;

 public:
  using DesC::Ptr;
  Unit* Ptr() { return this->DataPtr(); }
  using DesC::operator[];
  using DesC::At;
  Unit& operator[](int index) { return this->DataPtr()[index]; }
  Unit& At(int index) { return this->DataPtr()[index]; }

  // Rewrites the length (the low 28 bits of the header), keeping the kind.
  void SetLength(int length) { this->SetLengthBits(length); }

  // --- modification without growth ---
  // Length 0; if len > 0 copies len units, length len, terminator.
  void CopyA(Source src, int len);
  // If len > 0 appends len units, terminator.
  void AppendA(Source src, int len);
  // If len > 0 moves the tail up by len and copies src at pos, terminator.
  void InsertA(int pos, Source src, int len);
  // If len > 0 replaces count units at pos by len units (the tail moves), terminator; a replacement by
  // zero units leaves the content unchanged. count is limited to the units after pos.
  void ReplaceA(int pos, int count, Source src, int len);
  // Removes min(count, length - pos) units at pos; no terminator.
  void Erase(int pos, int count);
  // Appends one unit; no terminator.
  void AppendCharA(Unit c);
  // Appends n copies of c; n of zero or less adds n to the length.
  void AppendFillA(FillUnit c, int n);
  // Sets every capacity unit to c (or zero); the length is unchanged.
  void Fill(FillUnit c);
  void FillZero();
  // Sets the first n units to c (or zero) and makes n the length.
  void FillA(FillUnit c, int n);
  void FillZeroA(int n);
  // White space is 0x09-0x0D and 0x20.
  // Removes trailing white space, zeroing each removed unit; returns the new length.
  int TrimRight();
  // Removes leading white space by moving the rest down, then writes a zero after the content.
  void TrimLeft();
  // Removes every white-space unit, keeping the order of the others; no terminator.
  void TrimAll();
  void LowerCase();
  void UpperCase();
  // Kinds 2 and 5: as the string's Copy (may reallocate and become kind 5); kind 3: -6 when len is
  // above the capacity, else copies in place; other kinds: nothing. Returns 0 on success.
  int CopyEx(Source src, int len);

 protected:
  using DesC::DesC;

  // The growth shared by the strings and CopyEx (kinds 2 and 5 only). When n is below the capacity
  // nothing happens; otherwise allocates ZRoom(n) units, copies the content, frees an owned buffer
  // and becomes kind 5. Returns KQelErrArgument for n above KQelMaxLength.
  int GrowTo(int n);
  int GrowCopy(Source src, int len);
  int GrowAppend(Source src, int len);
  int GrowInsert(int pos, Source src, int len);
  int GrowReplace(int pos, int count, Source src, int len);
  int GrowAppendChar(Unit c);

  // Writes the terminator after the content when the length is below the capacity.
  void TerminateIfRoom();
  // True when [p, p + len) overlaps this descriptor's buffer.
  bool Overlaps(Source p, int len) const;

  // The Set of the modifiable views: on kind 2, or on kind 5 after freeing its buffer, becomes kind
  // 2 over the new buffer; on other kinds nothing happens.
  void SetView(Unit* p, int len, int capacity);
};

// ---- the owning string, over the modifiable class Des of the same width ----
//
// It is kind 2 with no buffer until its first growth, then kind 5 until Clear or MemoryClear.
// Growth is exact-fit: growing for n units allocates ZRoom(n) units (room for a terminating zero,
// brought up to a whole number of 32-bit words), and happens only when n is not below the capacity,
// so the length always stays below the capacity. Lengths above KQelMaxLength are refused with
// KQelErrArgument and leave the string unchanged. A source may lie inside the string itself.
template <class Unit, class Des>
class QelStrBase : public Des {
  using Source = typename QelUnitTraits<Unit>::Source;

 public:
  ~QelStrBase() { Clear(); }

  // Kind 5 frees its buffer; kinds 2 and 5 become kind 2, length 0, capacity 0, null pointer.
  void Clear();

  // Each returns 0 on success.
  // Makes room for n units plus the terminator (see above); the length is unchanged.
  int Resize(int n) { return this->GrowTo(n); }
  // Length 0; when src is null or len <= 0 the string stays empty; else Resize(len), CopyA.
  int Copy(Source src, int len) { return this->GrowCopy(src, len); }
  // Nothing when src is null or len <= 0; else Resize(length + len), AppendA.
  int Append(Source src, int len) { return this->GrowAppend(src, len); }
  // Nothing when src is null or len <= 0; else Resize(length + len), InsertA.
  int Insert(int pos, Source src, int len) { return this->GrowInsert(pos, src, len); }
  // Resize(length + len - count); then, when len > 0 and src is not null, ReplaceA.
  int Replace(int pos, int count, Source src, int len) {
    return this->GrowReplace(pos, count, src, len);
  }
  // Resize(length + 1), AppendCharA.
  int AppendChar(Unit c) { return this->GrowAppendChar(c); }

 protected:
  QelStrBase() : Des(EQelPtr, 0, 0, nullptr) {}
  // Moving hands the buffer over and leaves the source empty.
  QelStrBase(QelStrBase&& other) noexcept : QelStrBase() { this->SwapWords(other); }
  void MoveFrom(QelStrBase& other) noexcept {
    if (this == &other) return;
    Clear();
    this->MemoryClear();
    this->SwapWords(other);
  }
};
