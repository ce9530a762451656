// The crash component's own lines. Like every line of the SDK they go to stderr (the platform's
// system log); "(debug)" lines only while the SDK's debug log is on. The lines that must always be
// logged (" Trapped ...") are handed to the logging hub when one is attached, and written as
// "[Fennic] <text>" otherwise.
#pragma once

#include <string>
#include <string_view>

#include "platform/log/Log.h"

namespace fennic {

void setCrashDebugLogEnabled(bool on);
bool isCrashDebugLogEnabled();

// Writes the line (a newline is added) to stderr in one write.
void crashLogLine(std::string_view line);

template <class... Args>
void crashLog(std::string_view fmt, const Args&... args) {
  crashLogLine(platform::log::format(fmt, args...));
}

template <class... Args>
void crashDebugLog(std::string_view fmt, const Args&... args) {
  if (isCrashDebugLogEnabled()) crashLogLine(platform::log::format(fmt, args...));
}

// The logging hub's entry for must-log lines (level 32); null: stderr only.
using FNCMustLogSink = void (*)(const std::string& text);
void setMustLogSink(FNCMustLogSink sink);
void mustLog(const std::string& text);

}  // namespace fennic
