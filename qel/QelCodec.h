// Text and transfer encodings of libqel: UTF-8 / UTF-16 conversion (with a Windows-1252 reading of
// stray bytes), Base64, URL escaping, quoted-printable, and the GBK entry points.
//
// Every string routine follows one calling pattern:
//     result = Routine(src, srcLen, dst, room)
// - srcLen -1 means "up to the terminating zero" (bytes: _QelStrlen semantics, units: QelWcslen).
// - dst null means "count only" (room is then taken as 0).
// - The result is the full length of the output in destination units, also when room was too small.
//   A unit, a UTF sequence or an escape is written only when it fits whole, and nothing is written
//   after the first piece that did not fit. A terminating zero is written when the full output is
//   shorter than room.
// - A null source gives 0. A full length that an int cannot hold gives -1 (only for inputs close to
//   2 GiB; no stored data is affected).
// The decoders never read outside [src, src + srcLen).
#pragma once

#include <cstdint>

#include "qel/QelDefs.h"

// A UTF-16 code unit. This library's "wide characters" are always 16-bit, whatever the width of the
// platform's own wchar_t (32-bit on Linux).
using QelChar16 = char16_t;

// Length of a zero-terminated 16-bit string in units; 0 for a null pointer.
int QelWcslen(const QelChar16* s);

// ---- single code points ----
// Decodes one code point from at most len bytes and returns the bytes consumed (1 to 4); malformed
// input yields U+FFFD (bytes 0x80-0x9F their Windows-1252 character) and consumes one byte.
// len <= 0 yields U+FFFD and 0.
int QelUtf8Decode(const unsigned char* p, int len, unsigned int* cp);
// A high surrogate followed (within len) by a low one gives the combined code point and 2; any other
// unit, a lone surrogate included, is returned as it is with 1. len <= 0 yields U+FFFD and 0.
int QelUtf16Decode(const QelChar16* p, int len, unsigned int* cp);
// Writes 1 to 4 bytes (surrogate code points as three bytes; above U+10FFFF the bytes of U+FFFD) and
// returns their number. out must have room for 4 bytes.
int QelUtf8Encode(unsigned char* out, unsigned int cp);

// ---- strings ----
int QelUtf16ToUtf8(const QelChar16* src, int len, unsigned char* dst, int room);
int QelUtf8ToUtf16(const unsigned char* src, int len, QelChar16* dst, int room);

// Base64 (RFC 4648 alphabet, '=' padding). After every lineLen characters of output, when input
// remains, the three bytes CR, LF, space are inserted.
int QelEncodeBase64(const void* src, int len, void* dst, int room, int lineLen);
// Skips white space (0x09-0x0D, 0x20); ends at the first byte outside the alphabet ('=' included).
int QelDecodeBase64(const void* src, int len, void* dst, int room);

// Letters and digits are copied, every other byte becomes '%XX' (upper-case hex).
int QelEncodeUrlString(const void* src, int len, void* dst, int room);
// '%XX' becomes one byte, '%' before CR or LF is a soft line break; '+' stays '+'. A '%' that is not
// followed by two hexadecimal digits is copied as it stands.
int QelDecodeUrlString(const void* src, int len, void* dst, int room);

// Bytes outside '!'..'~' and the bytes / : ; < = > \ become '=XX'; a soft line break ('=', CR, LF)
// follows whenever the line count reaches lineLen.
int QelEncodeQuotedPrintable(const void* src, int len, void* dst, int room, int lineLen);
// '=XX' becomes one byte, '=' before CR or LF is a soft line break; a '=' not followed by two
// hexadecimal digits is copied as it stands.
int QelDecodeQuotedPrintable(const void* src, int len, void* dst, int room);

// No GBK conversion is available: both return KQelErrNotSupported (-5) and write nothing.
int QelGbkToUcs(const unsigned char* src, int len, QelChar16* dst, int room);
int QelUcsToGbk(const QelChar16* src, int len, unsigned char* dst, int room);

// The line length the descriptor members use when they ask for no line breaks.
inline constexpr int KQelNoLineBreak = 1024000000;
