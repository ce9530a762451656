// The extension's log, standing in for the system's unified log (the default log): each entry has
// a type and its message (every message of the extension begins with "🪙"). Entries are written
// to the program's log as "<message>" (default type) or "[error] <message>" / "[fault] <message>",
// and the latest ones are kept in memory for tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

enum class AGLogType { Default, Info, Debug, Error, Fault };

void AGNetworkFilterLog(AGLogType type, const std::string& message);

// The entries logged since the last clear (at most the latest 1000).
std::vector<std::pair<AGLogType, std::string>> AGNetworkFilterLogEntries();
void AGNetworkFilterLogClear();
