// Read-only 16-bit descriptors: QelDesC16 (operations on any kind) and QelPtrC16 (a constant view).
//
// The 16-bit family for UTF-16 text: the layout, the kinds, the transitions and the operations of
// QelDesCBase (qel/QelDesBase.h), with lengths and capacities counted in 16-bit units. Comparisons
// return the difference of the first differing units (unsigned 16-bit values) or of the lengths;
// case folding touches only 'A'-'Z' and 'a'-'z'. This class adds the formatted input over its
// content. A descriptor is used by one thread at a time.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "qel/QelCodec.h"
#include "qel/QelDefs.h"
#include "qel/QelDesBase.h"
#include "qel/QelRefByValue.h"

class QelPtrC16;

// The constant empty 16-bit string that PtrZ returns for a descriptor without data.
extern const QelChar16 KQelNullString16[1];

extern template class QelDesCBase<QelChar16, QelPtrC16>;

class QelDesC16 : public QelDesCBase<QelChar16, QelPtrC16> {
 public:
  // --- formatted input over the content (the W engine of qel/QelScan.h) ---
  int Scan(TRefByValue<const QelDesC16> format, ...) const;
  int Scan(const QelChar16* format, ...) const;
  int ScanP(int pos, TRefByValue<const QelDesC16> format, ...) const;
  int ScanP(int pos, const QelChar16* format, ...) const;

 protected:
  using QelDesCBase::QelDesCBase;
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
  QelPtrC16(const QelDesC16& d) : QelDesC16(View(), d) {}
  QelPtrC16(const QelPtrC16& other) : QelDesC16(View(), other) {}
  QelPtrC16& operator=(const QelPtrC16& other) {
    AssignView(other);
    return *this;
  }

 private:
  friend class QelDesCBase<QelChar16, QelPtrC16>;
  QelPtrC16(const QelChar16* p, int len, bool tailReadable)
      : QelDesC16(EQelPtrC, len, tailReadable ? KQelTailReadable : 0, const_cast<QelChar16*>(p)) {}
};
