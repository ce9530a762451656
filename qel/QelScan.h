// libqel's own formatted-input engine (scanf family), over bytes (A: UTF-8 text) or 16-bit units (W).
//
// Its dialect differs from C's scanf on purpose:
// - sizes: 'h' (16-bit integer; 8-bit text in W), 'hh' (8-bit), 'l' / 'L' (64-bit integer or
//   double; 16-bit text in A), 'll' / 'I' / 'I64' (64-bit or double), 'I32' (int). Without a size
//   integers are stored as int and floating values as float.
// - types: c, C, d, u, D, U, o, O, x, X, i, I, p, P (64-bit), e, E, f, g, G, s, S (into a QelStr8,
//   or with 'l' a QelStr16; in W a QelStr16 unless 'h'), [set], n, N; any other character, '%'
//   included, must match itself.
// - '%i' reads "0x.." as hexadecimal and "0.." as octal. A "0x" prefix is taken only when at least
//   one character of the field follows it. A width of 0 ends the engine.
// - floating numbers keep 15 significant digits and apply the exponent one factor of ten at a time
//   (the exponent is bounded, so huge exponents end as infinity or zero quickly).
// - the result counts the values assigned; there is no end-of-input value.
// 's' and '[' without a width write as many characters as the token has (plus a terminator): the
// caller's buffer must be large enough, or the format must carry a width.
#pragma once

#include <cstdarg>

#include "qel/QelCodec.h"

int QelVScanfA(const unsigned char* in, int inLen, const unsigned char* fmt, int fmtLen, va_list args);
int QelVScanfW(const QelChar16* in, int inLen, const QelChar16* fmt, int fmtLen, va_list args);
int QelSscanf(const char* in, const char* fmt, ...);
int QelSwcanf(const QelChar16* in, const QelChar16* fmt, ...);

class QelStr8;
class QelStr16;

namespace qel_detail {
// Stores of the 'S' conversion (defined beside the descriptor classes).
void ScanStore(QelStr8* s, const unsigned char* token, int len);   // Copy
void ScanStore(QelStr8* s, const QelChar16* token, int len);       // ToUtf8
void ScanStore(QelStr16* s, const QelChar16* token, int len);      // Copy
void ScanStore(QelStr16* s, const unsigned char* token, int len);  // FromUtf8
}  // namespace qel_detail
