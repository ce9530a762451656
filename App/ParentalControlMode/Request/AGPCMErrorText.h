// What went wrong with a command of the parental-control mode, said in the page's language for a
// toast: a few words for the error's kind (the network, the server, the device's registration),
// the back end's own message when it gave one, and the error's code after them; never the name of
// a platform's error domain.
//
// Thread-safety: a plain function.
#pragma once

#include <string>

#include "platform/value/Value.h"

// "无法连接到服务器（-1004）", "服务器拒绝了请求：<msg>（1001）".
std::string AGPCMErrorReason(const platform::Error& error);
