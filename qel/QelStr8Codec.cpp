// Text-codec members of the 8-bit descriptors, over the routines of QelCodec.
#include "qel/QelCodec.h"
#include "qel/QelDesText.h"
#include "qel/QelStr8.h"

// ---- without growth ----

int QelDes8::ToUtf8A(const char16_t* src, int len) {
  // The false flag makes the codec output replace the content; the append members pass true.
  return qel_detail::ConvertInRoom(*this, false, [&](unsigned char* dst, int room) { return QelUtf16ToUtf8(src, len, dst, room); });
}

int QelDes8::AppendToUtf8A(const char16_t* src, int len) {
  return qel_detail::ConvertInRoom(*this, true, [&](unsigned char* dst, int room) { return QelUtf16ToUtf8(src, len, dst, room); });
}

int QelDes8::ToGbkA(const char16_t* src, int len) {
  // With a null destination and no room the codec can write nothing here, so the descriptor keeps
  // its content and only the codec's return value comes back.
  return QelUcsToGbk(src, len, nullptr, 0);
}

int QelDes8::AppendToGbkA(const char16_t* src, int len) {
  return QelUcsToGbk(src, len, nullptr, 0);
}

int QelDes8::DecodeBase64A(const void* src, int len) {
  // Base64 turns 4 characters into 3 bytes: "QUJD" decodes to "ABC".
  return qel_detail::ConvertInRoom(*this, false, [&](unsigned char* dst, int room) { return QelDecodeBase64(src, len, dst, room); });
}

int QelDes8::AppendDecodeBase64A(const void* src, int len) {
  return qel_detail::ConvertInRoom(*this, true, [&](unsigned char* dst, int room) { return QelDecodeBase64(src, len, dst, room); });
}

int QelDes8::EncodeBase64A(const void* src, int len) {
  return qel_detail::ConvertInRoom(*this, false, [&](unsigned char* dst, int room) {
    // The constant keeps the output on one line, so 6 input bytes take exactly 8 characters of
    // room.
    return QelEncodeBase64(src, len, dst, room, KQelNoLineBreak);
  });
}

int QelDes8::AppendEncodeBase64A(const void* src, int len) {
  return AppendEncodeBase64A(KQelNoLineBreak, src, len);
}

int QelDes8::AppendEncodeBase64A(int lineLen, const void* src, int len) {
  return qel_detail::ConvertInRoom(*this, true, [&](unsigned char* dst, int room) {
    return QelEncodeBase64(src, len, dst, room, lineLen);
  });
}

// ---- with growth ----

int QelStr8::ToUtf8(const char16_t* src, int len) {
  // Resetting the length before the source check is what empties the string for a null or empty
  // source.
  SetLength(0);
  if (!src || len <= 0) return KQelErrNone;
  return AppendToUtf8(src, len);
}

int QelStr8::AppendToUtf8(const char16_t* src, int len) {
  if (!src || len <= 0) return KQelErrNone;
  // The byte count can exceed the unit count, so len alone does not size the growth: the euro sign
  // is 1 unit and 3 bytes, a surrogate pair 2 units and 4 bytes.
  return qel_detail::AppendConverted<unsigned char>(*this, [&](unsigned char* dst, int room) { return QelUtf16ToUtf8(src, len, dst, room); });
}

int QelStr8::ToGbk(const char16_t* src, int len) {
  SetLength(0);
  TerminateIfRoom();
  // The codec's result is dropped, and the member returns KQelErrNone whatever it was.
  QelUcsToGbk(src, len, nullptr, 0);
  return KQelErrNone;
}

int QelStr8::AppendToGbk(const char16_t* src, int len) {
  QelUcsToGbk(src, len, nullptr, 0);
  return KQelErrNone;
}

int QelStr8::AppendDecodeBase64(const void* src, int len) {
  // src and len reach the codec as given; unlike AppendToUtf8, this member does not test them
  // itself.
  return qel_detail::AppendConverted<unsigned char>(*this, [&](unsigned char* dst, int room) { return QelDecodeBase64(src, len, dst, room); });
}

int QelStr8::AppendEncodeBase64(const void* src, int len) {
  return AppendEncodeBase64(KQelNoLineBreak, src, len);
}

int QelStr8::AppendEncodeBase64(int lineLen, const void* src, int len) {
  return qel_detail::AppendConverted<unsigned char>(*this, [&](unsigned char* dst, int room) {
    return QelEncodeBase64(src, len, dst, room, lineLen);
  });
}

int QelStr8::AppendEncodeQuotedPrintable(const void* src, int len) {
  return qel_detail::AppendConverted<unsigned char>(*this, [&](unsigned char* dst, int room) {
    // Escaping still lengthens the text without line breaks: one '=' byte becomes the three
    // characters "=3D".
    return QelEncodeQuotedPrintable(src, len, dst, room, KQelNoLineBreak);
  });
}

int QelStr8::AppendDecodeQuotedPrintable(const void* src, int len) {
  return qel_detail::AppendConverted<unsigned char>(*this, [&](unsigned char* dst, int room) {
    // The reverse of the escaping above, so "=3D" shrinks to one byte.
    return QelDecodeQuotedPrintable(src, len, dst, room);
  });
}
