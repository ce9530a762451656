// Logging: a type-safe printf-style formatter and a line logger.
//
// format(fmt, args...) understands the printf conversions d i u x X o f F e E g G a A s c p and %%,
// the flags "-+ #0", width and precision (also '*', taken from the arguments), the length modifiers
// hh h l ll q z j t L (h and hh narrow integers like printf does; the others are accepted and the
// argument's real width is used), and %@, which prints the argument's description.
// Arguments are captured with their real type, so a mismatch never reads garbage:
//   - integer conversions take any integer (the value is printed in full whatever the length
//     modifier), a floating argument is converted to an integer, a bool prints 0 or 1;
//     %u %x %o of a negative value print its two's complement at the argument's own width;
//   - floating conversions take any number;
//   - %s takes strings (const char*, std::string, std::string_view; a null char* prints "(null)");
//     any other argument prints its description;
//   - %c takes a char or an integer code;
//   - %p takes a pointer (or an integer), printed as 0x... ("0x0" for null);
//   - %@ takes a Value, anything a Value can be built from (Dictionary, Array, Data, Date, ObjectRef,
//     std::shared_ptr of an Object...), a string, a number, or any type with a description() member
//     (also through a pointer or shared_ptr; null prints "(null)");
//   - a conversion without its argument prints "<missing>", extra arguments are ignored, an unknown
//     conversion is copied as it stands.
//
// The logger writes one line per call: "<timestamp> <process>[<pid>:<tid>] <message>\n", to stderr
// or to the file given to redirect(). A line is written with one write() under a lock, so lines from
// several threads never interleave. Observers (tests) receive each message without the timestamp.
// AG_LOG prefixes "Line[<line>] <function> "; AG_LOG_PLAIN does not. When logging is disabled the
// macros do not format or evaluate their arguments.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/value/Value.h"

namespace platform::log {

// One captured argument of format(). Built by makeArg(); refers to the caller's objects, so it is
// valid only during the call.
struct Arg {
  enum class Type : uint8_t { Signed, Unsigned, Bool, Char, Floating, CString, String, Pointer, Described };
  Type type = Type::Signed;
  uint8_t size = 0;  // bytes of an integer argument
  union {
    int64_t i;
    uint64_t u;
    double d;
    const void* p;
  };
  std::string_view text;               // String, and CString when not null
  const Value* value = nullptr;        // set when the argument is a Value (its description for %@)
  std::string (*describe)(const void*) = nullptr;  // Described: description of *p
  Arg() : i(0) {}
};

namespace detail {

template <class T>
concept HasDescription = requires(const T& t) {
  { t.description() } -> std::convertible_to<std::string>;
};

template <class T>
std::string describeAsValue(const void* p) {
  return Value(*static_cast<const T*>(p)).description();
}
template <class T>
std::string describeMember(const void* p) {
  return static_cast<const T*>(p)->description();
}
template <class T>
std::string describeSharedPtr(const void* p) {
  const auto& sp = *static_cast<const std::shared_ptr<T>*>(p);
  return sp ? std::string(sp->description()) : std::string("(null)");
}
template <class T>
std::string describePointer(const void* p) {
  auto* t = *static_cast<T* const*>(p);
  return t ? std::string(t->description()) : std::string("(null)");
}

inline uint8_t integerSize(Value::Kind k) {
  switch (k) {
    case Value::Kind::Int8: case Value::Kind::UInt8: return 1;
    case Value::Kind::Int16: case Value::Kind::UInt16: return 2;
    case Value::Kind::Int32: case Value::Kind::UInt32: return 4;
    default: return 8;
  }
}

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {
  using element = T;
};

}  // namespace detail

template <class T>
Arg makeArg(const T& v) {
  using D = std::remove_cvref_t<T>;
  Arg a;
  if constexpr (std::is_same_v<D, bool>) {
    a.type = Arg::Type::Bool;
    a.size = 1;
    a.i = v ? 1 : 0;
  } else if constexpr (std::is_same_v<D, char>) {
    a.type = Arg::Type::Char;
    a.size = 1;
    a.i = v;
  } else if constexpr (std::is_enum_v<D>) {
    return makeArg(static_cast<std::underlying_type_t<D>>(v));
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.type = Arg::Type::Signed;
    a.size = sizeof(D);
    a.i = int64_t(v);
  } else if constexpr (std::is_integral_v<D>) {
    a.type = Arg::Type::Unsigned;
    a.size = sizeof(D);
    a.u = uint64_t(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    a.type = Arg::Type::Floating;
    a.d = double(v);
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    a.type = Arg::Type::Pointer;
    a.p = nullptr;
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    a.type = Arg::Type::CString;
    a.p = v;
    if (v) a.text = v;
  } else if constexpr (std::is_array_v<D> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<D>>, char>) {
    a.type = Arg::Type::CString;
    a.p = v;
    a.text = std::string_view(v);
  } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
    a.type = Arg::Type::String;
    a.text = v;
  } else if constexpr (std::is_same_v<D, Value>) {
    a.value = &v;
    if (v.kind() == Value::Kind::Bool) {
      a.type = Arg::Type::Bool;
      a.size = 1;
      a.i = v.boolValue();
    } else if (v.kind() == Value::Kind::Char) {
      a.type = Arg::Type::Char;
      a.size = 1;
      a.i = v.int64Value();
    } else if (v.isUnsigned()) {
      a.type = Arg::Type::Unsigned;
      a.size = detail::integerSize(v.kind());
      a.u = v.uint64Value();
    } else if (v.isInteger()) {
      a.type = Arg::Type::Signed;
      a.size = detail::integerSize(v.kind());
      a.i = v.int64Value();
    } else if (v.isFloating()) {
      a.type = Arg::Type::Floating;
      a.d = v.doubleValue();
    } else if (v.isString()) {
      a.type = Arg::Type::String;
      a.text = *v.asString();
    } else {
      a.type = Arg::Type::Described;
      a.p = &v;
      a.describe = [](const void* p) { return static_cast<const Value*>(p)->description(); };
    }
  } else if constexpr (detail::IsSharedPtr<D>::value) {
    using E = typename detail::IsSharedPtr<D>::element;
    if constexpr (detail::HasDescription<E>) {
      a.type = Arg::Type::Described;
      a.p = &v;
      a.describe = &detail::describeSharedPtr<E>;
    } else {
      a.type = Arg::Type::Pointer;
      a.p = v.get();
    }
  } else if constexpr (std::is_constructible_v<Value, const D&> && !std::is_pointer_v<D>) {
    a.type = Arg::Type::Described;
    a.p = &v;
    a.describe = &detail::describeAsValue<D>;
  } else if constexpr (detail::HasDescription<D>) {
    a.type = Arg::Type::Described;
    a.p = &v;
    a.describe = &detail::describeMember<D>;
  } else if constexpr (std::is_pointer_v<D>) {
    using E = std::remove_cv_t<std::remove_pointer_t<D>>;
    if constexpr (detail::HasDescription<E>) {
      a.type = Arg::Type::Described;
      a.p = &v;
      a.describe = &detail::describePointer<std::remove_pointer_t<D>>;
    } else {
      a.type = Arg::Type::Pointer;
      a.p = static_cast<const void*>(v);
    }
  } else {
    static_assert(sizeof(D) == 0, "this type cannot be printed: give it a description() member");
  }
  return a;
}

std::string formatArgs(std::string_view fmt, std::span<const Arg> args);

template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return formatArgs(fmt, {});
  } else {
    const Arg list[] = {makeArg(args)...};
    return formatArgs(fmt, list);
  }
}

// --- the logger -------------------------------------------------------------------------------

// False turns the macros into no-ops (nothing formatted, arguments not evaluated).
void setEnabled(bool enabled);
inline std::atomic<bool>& enabledFlag() {
  static std::atomic<bool> flag{true};
  return flag;
}
inline bool enabled() { return enabledFlag().load(std::memory_order_relaxed); }

// Writes one line (the message plus the timestamp and process prefix).
void write(std::string_view message);
// Writes one line per message, as write() does each, with one timestamp and together (lines of
// other threads never fall between them); observers receive each message.
void writeLines(std::span<const std::string> messages);

// Sends the log to the file at path (appended, created with mode 0644 and its parent folders as
// needed). Returns an error and keeps the current destination when the file cannot be opened.
Status redirect(const std::string& path);

// How a log file is made and kept.
struct FileOptions {
  // The file's mode and group, given before its first byte is written (and to a file already
  // there); no group keeps the one it is made with.
  mode_t fileMode = 0644;
  std::optional<gid_t> group;
  // The mode and group of the file's own folder, made so when missing and set when it is there
  // (its parents are made 0755 as needed). No value leaves the folder as it is.
  std::optional<mode_t> folderMode;
  // 0: unbounded. Otherwise the file never grows past this many bytes by more than one line: the
  // line that would take it over is written to a new file, the full one kept as "<path>.1" (an
  // older "<path>.1" is replaced), so at most twice this much is kept.
  uint64_t maxBytes = 0;
};
// The same, made and kept as options say. The file and its folder are reached without following a
// link in their last component.
Status redirect(const std::string& path, const FileOptions& options);

// While one lives, the log lines this thread writes are held instead of written (nested holds
// share the outermost one's lines). release() writes them, as writeLines() does; drop() forgets
// them; destruction releases what is still held.
class Hold {
 public:
  Hold();
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  void release();
  void drop();

 private:
  bool outermost_;
};

// Decides, per key (a user, say), which of a repeated event's lines are written: the first, then
// nothing for the interval, then the first after it together with how many were left out
// meanwhile. Thread-safe; at most maxKeys keys are followed (the one followed longest is forgotten
// first), so no stream of keys grows it.
class RateLimit {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  explicit RateLimit(std::chrono::steady_clock::duration interval, size_t maxKeys = 4096);
  struct Decision {
    bool write = false;
    uint64_t leftOut = 0;  // when write: the events of this key not written since its last written one
  };
  Decision decide(uint64_t key, TimePoint now);

 private:
  struct Entry {
    TimePoint written;
    uint64_t leftOut = 0;
  };
  std::chrono::steady_clock::duration interval_;
  size_t maxKeys_;
  std::mutex mu_;
  std::map<uint64_t, Entry> entries_;
};
// Back to stderr.
void resetToStderr();
// The current log file, or empty when logging to stderr.
std::string currentPath();

// Observers receive every message (without timestamp or process prefix) after it is written. They
// run on the logging thread; they may log themselves.
using Observer = std::function<void(const std::string& message)>;
uint64_t addObserver(Observer observer);
void removeObserver(uint64_t id);

// Collects the messages logged during its lifetime (tests).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<std::string> lines() const;
  // True when some line contains text.
  bool contains(std::string_view text) const;
  void clear();

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_;
  uint64_t id_;
};

// Formats and writes one message: the work of logf and logLine, out of line so that a call site
// only gathers its arguments.
void writeArgs(std::string_view fmt, std::span<const Arg> args);
// The same after the prefix "Line[<line>] <function> ".
void writeLineArgs(int line, const char* function, std::string_view fmt, std::span<const Arg> args);

template <class... Args>
void logf(std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    writeArgs(fmt, {});
  } else {
    const Arg list[] = {makeArg(args)...};
    writeArgs(fmt, list);
  }
}

template <class... Args>
void logLine(int line, const char* function, std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    writeLineArgs(line, function, fmt, {});
  } else {
    const Arg list[] = {makeArg(args)...};
    writeLineArgs(line, function, fmt, list);
  }
}

}  // namespace platform::log

#define AG_LOG(fmt, ...)                                                                  \
  do {                                                                                    \
    if (::platform::log::enabled())                                                      \
      ::platform::log::logLine(__LINE__, __func__, fmt __VA_OPT__(, ) __VA_ARGS__);      \
  } while (0)

#define AG_LOG_PLAIN(fmt, ...)                                                            \
  do {                                                                                    \
    if (::platform::log::enabled()) ::platform::log::logf(fmt __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)
