// Conversion, formatting and scanning members of the 16-bit descriptors, over the codecs and the W
// engines.
#include "qel/QelDesText.h"
#include "qel/QelFormat.h"
#include "qel/QelScan.h"
#include "qel/QelStr16.h"
#include "qel/QelStr8.h"

using qel_detail::ContentFrom;
using qel_detail::ContentLength;
using qel_detail::FormatLen;

namespace qel_detail {

// Passes out d->Ptr() itself and the ContentLength that goes with it. Nothing is copied, so the
// result is good only while d keeps that content in place.
void DescriptorContent(const QelDesC16* d, const QelChar16** data, int* len) {
  *data = d->Ptr();
  *len = ContentLength(*d);
}

// The token already has the string's unit width and is copied unchanged; the byte overload below
// has to decode UTF-8.
void ScanStore(QelStr16* s, const QelChar16* token, int len) { s->Copy(token, len); }
// FromUtf8 sets the length to 0 first, so an empty token empties the string instead of leaving the
// old content.
void ScanStore(QelStr16* s, const unsigned char* token, int len) { s->FromUtf8(token, len); }

}  // namespace qel_detail

// ---- scanning ----

int QelDesC16::Scan(TRefByValue<const QelDesC16> format, ...) const {
  // va_start must not name a parameter of reference type. The format therefore comes in a by-value
  // wrapper, which converts back to the descriptor reference here.
  const QelDesC16& f = format;
  va_list ap;
  va_start(ap, format);
  int r = QelVScanfW(Ptr(), ContentLength(*this), f.Ptr(), ContentLength(f), ap);
  va_end(ap);
  return r;
}

int QelDesC16::Scan(const QelChar16* format, ...) const {
  va_list ap;
  va_start(ap, format);
  // A raw pointer carries no length, while the engine takes pointer and length, so FormatLen
  // supplies it.
  int r = QelVScanfW(Ptr(), ContentLength(*this), format, FormatLen(format), ap);
  va_end(ap);
  return r;
}

int QelDesC16::ScanP(int pos, TRefByValue<const QelDesC16> format, ...) const {
  const QelDesC16& f = format;
  const QelChar16* p;
  int n;
  // ContentFrom sets p and n from pos, and the engine gets just that range instead of the whole
  // content.
  ContentFrom(*this, pos, &p, &n);
  va_list ap;
  va_start(ap, format);
  int r = QelVScanfW(p, n, f.Ptr(), ContentLength(f), ap);
  va_end(ap);
  return r;
}

int QelDesC16::ScanP(int pos, const QelChar16* format, ...) const {
  const QelChar16* p;
  int n;
  ContentFrom(*this, pos, &p, &n);
  va_list ap;
  va_start(ap, format);
  int r = QelVScanfW(p, n, format, FormatLen(format), ap);
  va_end(ap);
  return r;
}

// ---- conversion without growth ----

namespace {

// Shared by FromUtf8A and AppendFromUtf8A, which differ only in the append flag. ConvertInRoom
// supplies the destination and its room; the lambda does nothing but decode into them.
int FromUtf8Into(QelDes16& d, bool append, const void* src, int len) {
  return qel_detail::ConvertInRoom(d, append, [&](QelChar16* dst, int room) {
    return QelUtf8ToUtf16(static_cast<const unsigned char*>(src), len, dst, room);
  });
}

}  // namespace

int QelDes16::FromUtf8A(const void* src, int len) { return FromUtf8Into(*this, false, src, len); }
int QelDes16::AppendFromUtf8A(const void* src, int len) { return FromUtf8Into(*this, true, src, len); }

// The codec gets a null destination and no room, so this descriptor stays as it was and the caller
// sees only the codec's return value.
int QelDes16::FromGbkA(const void* src, int len) {
  return QelGbkToUcs(static_cast<const unsigned char*>(src), len, nullptr, 0);
}

int QelDes16::AppendFromGbkA(const void* src, int len) {
  return QelGbkToUcs(static_cast<const unsigned char*>(src), len, nullptr, 0);
}

// ---- conversion with growth ----

int QelStr16::FromUtf8(const void* src, int len) {
  // The length is reset before the source check. With the check first, a null or empty source
  // would leave the old content in place.
  SetLength(0);
  if (!src || len <= 0) return KQelErrNone;
  return AppendFromUtf8(src, len);
}

int QelStr16::AppendFromUtf8(const void* src, int len) {
  if (!src || len <= 0) return KQelErrNone;
  // QelUtf8ToUtf16 returns the full unit count whatever the room, a null dst with room 0 included,
  // so the same lambda can count and write. Four bytes that encode one code point above U+FFFF
  // give 2 units, a surrogate pair.
  return qel_detail::AppendConverted<QelChar16>(*this, [&](QelChar16* dst, int room) {
    return QelUtf8ToUtf16(static_cast<const unsigned char*>(src), len, dst, room);
  });
}

int QelStr16::FromGbk(const void* src, int len) {
  SetLength(0);
  TerminateIfRoom();
  // The codec's result is dropped: the member returns KQelErrNone whatever it was.
  QelGbkToUcs(static_cast<const unsigned char*>(src), len, nullptr, 0);
  return KQelErrNone;
}

int QelStr16::AppendFromGbk(const void* src, int len) {
  QelGbkToUcs(static_cast<const unsigned char*>(src), len, nullptr, 0);
  return KQelErrNone;
}

// ---- formatting without growth ----

int QelDes16::AppendFormatListA(const QelChar16* fmt, int fmtLen, va_list args) {
  // Both AppendFormatA overloads end up here. The list stays the caller's, who started it and must
  // end it.
  return qel_detail::AppendFormattedInRoom(*this, fmt, fmtLen, args);
}

int QelDes16::FormatA(TRefByValue<const QelDesC16> format, ...) {
  const QelDesC16& f = format;
  va_list ap;
  va_start(ap, format);
  int r = qel_detail::FormatInRoom(*this, f.Ptr(), ContentLength(f), ap);
  va_end(ap);
  return r;
}

int QelDes16::FormatA(const QelChar16* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = qel_detail::FormatInRoom(*this, format, FormatLen(format), ap);
  va_end(ap);
  return r;
}

int QelDes16::AppendFormatA(TRefByValue<const QelDesC16> format, ...) {
  const QelDesC16& f = format;
  va_list ap;
  va_start(ap, format);
  int r = AppendFormatListA(f.Ptr(), ContentLength(f), ap);
  va_end(ap);
  return r;
}

int QelDes16::AppendFormatA(const QelChar16* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = AppendFormatListA(format, FormatLen(format), ap);
  va_end(ap);
  return r;
}

// ---- formatting with growth: counted first, then the string grows once ----

int QelStr16::AppendFormatList(const QelChar16* fmt, int fmtLen, va_list args) {
  // The false flag keeps the present content and adds to it; the Format overloads pass true to
  // replace it. Growth leaves a unit for the terminator: 5 units allocate (5 + 2) & ~1 = 6.
  return qel_detail::FormatGrowing(*this, false, fmt, fmtLen, args);
}

int QelStr16::Format(TRefByValue<const QelDesC16> format, ...) {
  const QelDesC16& f = format;
  va_list ap;
  va_start(ap, format);
  int r = qel_detail::FormatGrowing(*this, true, f.Ptr(), ContentLength(f), ap);
  va_end(ap);
  return r;
}

int QelStr16::Format(const QelChar16* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = qel_detail::FormatGrowing(*this, true, format, FormatLen(format), ap);
  va_end(ap);
  return r;
}

int QelStr16::AppendFormat(TRefByValue<const QelDesC16> format, ...) {
  const QelDesC16& f = format;
  va_list ap;
  va_start(ap, format);
  int r = AppendFormatList(f.Ptr(), ContentLength(f), ap);
  va_end(ap);
  return r;
}

int QelStr16::AppendFormat(const QelChar16* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = AppendFormatList(format, FormatLen(format), ap);
  va_end(ap);
  return r;
}
