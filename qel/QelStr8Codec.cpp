// Text-codec members of the 8-bit descriptors, over the routines of QelCodec.
#include <memory>

#include "qel/QelCodec.h"
#include "qel/QelStr8.h"

namespace {

// A codec routine of the (src, len, dst, room) pattern.
template <class Run>
int IntoRoom(QelDes8& d, bool append, Run run) {
  unsigned char* data = d.Ptr();
  const int keep = append ? d.Length() : 0;
  const int room = data ? d.Capacity() - keep : 0;
  // Counted first, so that output which does not fit overwrites nothing.
  const int n = run(nullptr, 0);
  if (n < 0) return n == -1 ? KQelErrArgument : n;
  if (n > room) return KQelErrArgument;  // the content and its length are left as they were
  if (n > 0) run(data + keep, room);
  d.SetLength(keep + n);
  return KQelErrNone;
}

// Counts, converts into a buffer of its own (the source may lie inside the string, whose buffer
// growth frees) and appends, so the string grows once.
template <class Run>
int AppendConverted(QelStr8& s, Run run) {
  const int n = run(nullptr, 0);
  if (n < 0) return n == -1 ? KQelErrArgument : n;
  if (n == 0) return KQelErrNone;
  std::unique_ptr<unsigned char[]> tmp(new unsigned char[static_cast<size_t>(n) + 1]);
  run(tmp.get(), n + 1);
  return s.Append(tmp.get(), n);
}

}  // namespace

// ---- without growth ----

int QelDes8::ToUtf8A(const char16_t* src, int len) {
  return IntoRoom(*this, false, [&](unsigned char* dst, int room) { return QelUtf16ToUtf8(src, len, dst, room); });
}

int QelDes8::AppendToUtf8A(const char16_t* src, int len) {
  return IntoRoom(*this, true, [&](unsigned char* dst, int room) { return QelUtf16ToUtf8(src, len, dst, room); });
}

int QelDes8::ToGbkA(const char16_t* src, int len) {
  return QelUcsToGbk(src, len, nullptr, 0);
}

int QelDes8::AppendToGbkA(const char16_t* src, int len) {
  return QelUcsToGbk(src, len, nullptr, 0);
}

int QelDes8::DecodeBase64A(const void* src, int len) {
  return IntoRoom(*this, false, [&](unsigned char* dst, int room) { return QelDecodeBase64(src, len, dst, room); });
}

int QelDes8::AppendDecodeBase64A(const void* src, int len) {
  return IntoRoom(*this, true, [&](unsigned char* dst, int room) { return QelDecodeBase64(src, len, dst, room); });
}

int QelDes8::EncodeBase64A(const void* src, int len) {
  return IntoRoom(*this, false, [&](unsigned char* dst, int room) {
    return QelEncodeBase64(src, len, dst, room, KQelNoLineBreak);
  });
}

int QelDes8::AppendEncodeBase64A(const void* src, int len) {
  return AppendEncodeBase64A(KQelNoLineBreak, src, len);
}

int QelDes8::AppendEncodeBase64A(int lineLen, const void* src, int len) {
  return IntoRoom(*this, true, [&](unsigned char* dst, int room) {
    return QelEncodeBase64(src, len, dst, room, lineLen);
  });
}

// ---- with growth ----

int QelStr8::ToUtf8(const char16_t* src, int len) {
  SetLength(0);
  if (!src || len <= 0) return KQelErrNone;
  return AppendToUtf8(src, len);
}

int QelStr8::AppendToUtf8(const char16_t* src, int len) {
  if (!src || len <= 0) return KQelErrNone;
  return AppendConverted(*this, [&](unsigned char* dst, int room) { return QelUtf16ToUtf8(src, len, dst, room); });
}

int QelStr8::ToGbk(const char16_t* src, int len) {
  SetLength(0);
  TerminateIfRoom();
  QelUcsToGbk(src, len, nullptr, 0);
  return KQelErrNone;
}

int QelStr8::AppendToGbk(const char16_t* src, int len) {
  QelUcsToGbk(src, len, nullptr, 0);
  return KQelErrNone;
}

int QelStr8::AppendDecodeBase64(const void* src, int len) {
  return AppendConverted(*this, [&](unsigned char* dst, int room) { return QelDecodeBase64(src, len, dst, room); });
}

int QelStr8::AppendEncodeBase64(const void* src, int len) {
  return AppendEncodeBase64(KQelNoLineBreak, src, len);
}

int QelStr8::AppendEncodeBase64(int lineLen, const void* src, int len) {
  return AppendConverted(*this, [&](unsigned char* dst, int room) {
    return QelEncodeBase64(src, len, dst, room, lineLen);
  });
}

int QelStr8::AppendEncodeQuotedPrintable(const void* src, int len) {
  return AppendConverted(*this, [&](unsigned char* dst, int room) {
    return QelEncodeQuotedPrintable(src, len, dst, room, KQelNoLineBreak);
  });
}

int QelStr8::AppendDecodeQuotedPrintable(const void* src, int len) {
  return AppendConverted(*this, [&](unsigned char* dst, int room) {
    return QelDecodeQuotedPrintable(src, len, dst, room);
  });
}
