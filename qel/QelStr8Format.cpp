// Formatting and scanning members of the 8-bit descriptors, over the engines of QelFormat / QelScan.
#include "qel/QelDesText.h"
#include "qel/QelFormat.h"
#include "qel/QelScan.h"
#include "qel/QelStr8.h"

using qel_detail::ContentFrom;
using qel_detail::ContentLength;
using qel_detail::FormatLen;

namespace qel_detail {

// Passes out d->Ptr() itself and its ContentLength without copying, so the result is good only
// while d keeps that content in place.
void DescriptorContent(const QelDesC8* d, const unsigned char** data, int* len) {
  *data = d->Ptr();
  *len = ContentLength(*d);
}

void ScanStore(QelStr8* s, const unsigned char* token, int len) { s->Copy(token, len); }
// A token of 16-bit units is encoded as UTF-8, because a QelStr8 holds bytes; the overload above
// copies its bytes unchanged.
void ScanStore(QelStr8* s, const QelChar16* token, int len) { s->ToUtf8(token, len); }

}  // namespace qel_detail

namespace {

// Changes only the pointer type, which the engines need: as unsigned char, a byte such as 0xC3
// reads as 195 on every platform, where plain char may be signed.
const unsigned char* Bytes(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

}  // namespace

// ---- scanning ----

int QelDesC8::Scan(TRefByValue<const QelDesC8> format, ...) const {
  // The by-value wrapper is there because va_start must not name a parameter of reference type;
  // here it converts back to the descriptor.
  const QelDesC8& f = format;
  va_list ap;
  va_start(ap, format);
  int r = QelVScanfA(Ptr(), ContentLength(*this), f.Ptr(), ContentLength(f), ap);
  va_end(ap);
  return r;
}

int QelDesC8::Scan(const char* format, ...) const {
  // A null format assigns nothing, hence 0. The test stands before va_start so that this return
  // leaves no argument list open.
  if (!format) return 0;
  va_list ap;
  va_start(ap, format);
  int r = QelVScanfA(Ptr(), ContentLength(*this), Bytes(format), FormatLen(format), ap);
  va_end(ap);
  return r;
}

int QelDesC8::ScanP(int pos, TRefByValue<const QelDesC8> format, ...) const {
  const QelDesC8& f = format;
  const unsigned char* p;
  int n;
  // ContentFrom sets p and n from pos, so the engine reads that range and not the whole content.
  ContentFrom(*this, pos, &p, &n);
  va_list ap;
  va_start(ap, format);
  int r = QelVScanfA(p, n, f.Ptr(), ContentLength(f), ap);
  va_end(ap);
  return r;
}

int QelDesC8::ScanP(int pos, const char* format, ...) const {
  if (!format) return 0;
  const unsigned char* p;
  int n;
  ContentFrom(*this, pos, &p, &n);
  va_list ap;
  va_start(ap, format);
  int r = QelVScanfA(p, n, Bytes(format), FormatLen(format), ap);
  va_end(ap);
  return r;
}

// ---- formatting without growth ----

int QelDes8::AppendFormatListA(const void* fmt, int fmtLen, va_list args) {
  // fmt comes as const void* so that callers can pass either char or unsigned char pointers; it
  // gets its unit type here.
  return qel_detail::AppendFormattedInRoom(*this, static_cast<const unsigned char*>(fmt), fmtLen,
                                           args);
}

int QelDes8::FormatA(TRefByValue<const QelDesC8> format, ...) {
  const QelDesC8& f = format;
  va_list ap;
  va_start(ap, format);
  // f.Ptr() already points to unsigned char and needs no Bytes(), unlike the char overload below.
  int r = qel_detail::FormatInRoom(*this, f.Ptr(), ContentLength(f), ap);
  va_end(ap);
  return r;
}

int QelDes8::FormatA(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = qel_detail::FormatInRoom(*this, Bytes(format), FormatLen(format), ap);
  va_end(ap);
  return r;
}

int QelDes8::AppendFormatA(TRefByValue<const QelDesC8> format, ...) {
  const QelDesC8& f = format;
  va_list ap;
  va_start(ap, format);
  int r = AppendFormatListA(f.Ptr(), ContentLength(f), ap);
  va_end(ap);
  return r;
}

int QelDes8::AppendFormatA(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  // The char pointer converts to const void* by itself, so Bytes() is not needed on this path.
  int r = AppendFormatListA(format, FormatLen(format), ap);
  va_end(ap);
  return r;
}

// ---- formatting with growth: the output is counted first, then the string grows once ----

int QelStr8::AppendFormatList(const void* fmt, int fmtLen, va_list args) {
  // The false flag appends, while the Format overloads pass true to replace the content. Growth
  // leaves room for the terminator: 3 bytes of content allocate (3 + 4) & ~3 = 4, and 4 bytes
  // allocate 8.
  return qel_detail::FormatGrowing(*this, false, static_cast<const unsigned char*>(fmt), fmtLen,
                                   args);
}

int QelStr8::Format(TRefByValue<const QelDesC8> format, ...) {
  const QelDesC8& f = format;
  va_list ap;
  va_start(ap, format);
  int r = qel_detail::FormatGrowing(*this, true, f.Ptr(), ContentLength(f), ap);
  va_end(ap);
  return r;
}

int QelStr8::Format(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = qel_detail::FormatGrowing(*this, true, Bytes(format), FormatLen(format), ap);
  va_end(ap);
  return r;
}

int QelStr8::AppendFormat(TRefByValue<const QelDesC8> format, ...) {
  const QelDesC8& f = format;
  va_list ap;
  va_start(ap, format);
  // Both AppendFormat overloads go through AppendFormatList, so a change to how appending grows
  // the string belongs there.
  int r = AppendFormatList(f.Ptr(), ContentLength(f), ap);
  va_end(ap);
  return r;
}

int QelStr8::AppendFormat(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = AppendFormatList(format, FormatLen(format), ap);
  va_end(ap);
  return r;
}
