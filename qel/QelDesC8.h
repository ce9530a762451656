// Read-only 8-bit descriptors: QelDesC8 (operations on any kind) and QelPtrC8 (a constant view).
//
// The layout, the kinds and the operations shared with the 16-bit family are those of QelDesCBase
// (qel/QelDesBase.h), counted in bytes; this class adds the formatted input over its content.
// A descriptor is used by one thread at a time.
#pragma once

#include <cstdint>
#include <cstdarg>

#include "qel/QelDefs.h"
#include "qel/QelDesBase.h"
#include "qel/QelRefByValue.h"

class QelPtrC8;

// The constant empty string (one zero byte) that PtrZ returns for a descriptor without data.
extern const unsigned char KQelNullString8[1];

extern template class QelDesCBase<unsigned char, QelPtrC8>;

class QelDesC8 : public QelDesCBase<unsigned char, QelPtrC8> {
 public:
  // --- formatted input over the content (qel/QelScan.h); the number of values assigned ---
  int Scan(TRefByValue<const QelDesC8> format, ...) const;
  int Scan(const char* format, ...) const;
  // The same over the content from pos.
  int ScanP(int pos, TRefByValue<const QelDesC8> format, ...) const;
  int ScanP(int pos, const char* format, ...) const;

 protected:
  using QelDesCBase::QelDesCBase;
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
  QelPtrC8(const QelDesC8& d) : QelDesC8(View(), d) {}
  QelPtrC8(const QelPtrC8& other) : QelDesC8(View(), other) {}
  QelPtrC8& operator=(const QelPtrC8& other) {
    AssignView(other);
    return *this;
  }

 private:
  friend class QelDesCBase<unsigned char, QelPtrC8>;
  QelPtrC8(const unsigned char* p, int len, bool tailReadable)
      : QelDesC8(EQelPtrC, len, tailReadable ? KQelTailReadable : 0,
                 const_cast<unsigned char*>(p)) {}
};
