// The channel's SM cryptographic library: SM2, SM3 / HMAC-SM3, SM4, the byte buffer and hex
// helpers, the random and memory hooks, and the data-object coders.
#pragma once

#include "channel/SM/ZULBuffer.h"
#include "channel/SM/ZULRand.h"
#include "channel/SM/ZULSM2.h"
#include "channel/SM/ZULSM3.h"
#include "channel/SM/ZULSM4.h"
#include "channel/SM/ZULSSLError.h"

#ifdef __cplusplus
#include "channel/SM/ZULSMCoder.h"
#endif
