/*
 * Supplies PtrZ's empty result and views of zero-terminated text.
 */
#include "qel/QelDesC16.h"

const QelChar16 KQelNullString16[1] = {0};

// Non-null text has a readable terminator, which ForcePtrZ may test.
QelPtrC16::QelPtrC16(const QelChar16* s)
    : QelDesC16(EQelPtrC, QelWcslen(s), s ? KQelTailReadable : 0, const_cast<QelChar16*>(s)) {}
