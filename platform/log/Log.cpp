/*
 * Turns printf-style formats and typed arguments into text, then writes it as prefixed lines to
 * standard error or to a log file, and hands it to observers. A message goes from formatArgs() to
 * write(), which either keeps it in the thread's held list or adds the prefix, writes under the
 * logger's mutex and then calls the observers. File size is checked before each write, so a
 * bounded file is renamed and replaced between writes and not inside one. The file state and the
 * observer list have separate mutexes; no function here holds both, and observers run with neither
 * held.
 */
#include "platform/log/Log.h"

#include "platform/fs/FileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <utility>

namespace platform::log {

namespace {

// Bounds width and precision, whether written as digits or taken from an argument, so a format
// cannot ask for unlimited padding.
constexpr int kMaxWidth = 4096;

// A width or precision of -1 means not given, which differs from 0: "%.s" has precision 0 and
// prints no text at all.
struct Spec {
  std::string flags;
  int width = -1;
  int precision = -1;
  // The other length modifiers leave no trace here, because an argument carries its own type; only
  // h and hh change the value printed.
  int narrow = 0;  // 1 = h, 2 = hh
  char conv = 0;
  bool leftAlign() const { return flags.find('-') != std::string::npos; }
};

std::string printfText(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Tries a 256-byte buffer first. A result of 255 bytes still fits beside its terminator; a longer
// one is formatted again into a string of the exact size, with the argument list restarted because
// the first pass used it up.
std::string printfText(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return {};
  if (size_t(n) < sizeof buf) return std::string(buf, size_t(n));
  std::string out(size_t(n) + 1, '\0');
  va_start(ap, fmt);
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  va_end(ap);
  out.resize(size_t(n));
  return out;
}

// "%<flags><width>.<precision><length><conv>" for snprintf.
std::string cSpec(const Spec& s, const char* length, char conv) {
  // Flags "-", width 8, precision 3, length "ll" and 'd' give "%-8.3lld".
  std::string f = "%" + s.flags;
  if (s.width >= 0) f += std::to_string(s.width);
  if (s.precision >= 0) f += "." + std::to_string(s.precision);
  f += length;
  f += conv;
  return f;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
std::string formatSigned(const Spec& s, long long v) { return printfText(cSpec(s, "ll", 'd').c_str(), v); }
std::string formatUnsigned(const Spec& s, unsigned long long v, char conv) {
  return printfText(cSpec(s, "ll", conv).c_str(), v);
}
std::string formatDouble(const Spec& s, double v) { return printfText(cSpec(s, "", s.conv).c_str(), v); }
std::string formatChar(const Spec& s, int c) {
  Spec t = s;
  // C defines no precision for %c, so it is dropped before the format is built.
  t.precision = -1;
  return printfText(cSpec(t, "", 'c').c_str(), c);
}
#pragma GCC diagnostic pop

// Cuts text to at most max bytes without splitting a UTF-8 sequence.
std::string_view cut(std::string_view text, int max) {
  // A negative max means no limit.
  if (max < 0 || size_t(max) >= text.size()) return text;
  // text[n] is the first byte left out. If it continues a sequence, the cut moves back to that
  // sequence's start: a two-byte character cut to 1 byte becomes empty text.
  size_t n = size_t(max);
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

// Cuts first and pads after, so "%5.2s" of "text" gives three spaces and "te". Width counts bytes,
// not characters, and the padding is spaces even with the 0 flag.
void appendPadded(std::string& out, const Spec& s, std::string_view text) {
  text = cut(text, s.precision);
  size_t pad = s.width > 0 && size_t(s.width) > text.size() ? size_t(s.width) - text.size() : 0;
  if (!s.leftAlign()) out.append(pad, ' ');
  out.append(text);
  if (s.leftAlign()) out.append(pad, ' ');
}

// Keeps the low bytes of v: -1 with 4 bytes becomes 0xFFFFFFFF. Eight bytes return early, since
// shifting a 64-bit value by 64 is undefined.
uint64_t maskTo(uint64_t v, unsigned bytes) {
  return bytes >= 8 ? v : v & ((uint64_t(1) << (bytes * 8)) - 1);
}

// Converting a double outside the integer's range is undefined, so the ends are tested first. The
// upper constant rounds to 2^63 as a double, the first value that does not fit, hence >= and not
// >.
int64_t saturatedInt(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return int64_t(d);
}

std::string pointerText(const void* p) {
  return printfText("0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
}

// The text an argument gives where a string is expected (%s, %@, or a mismatched conversion).
std::string textOf(const Arg& a, bool forObject) {
  // An attached value wins over the type; a string value gives its bare text, not its description.
  if (a.value) return a.value->isString() ? *a.value->asString() : a.value->description();
  switch (a.type) {
    case Arg::Type::Signed: return std::to_string(a.i);
    case Arg::Type::Unsigned: return std::to_string(a.u);
    case Arg::Type::Bool: return Value(a.i != 0).description();
    case Arg::Type::Char: return forObject ? Value(char(a.i)).description() : std::string(1, char(a.i));
    case Arg::Type::Floating: return Value(a.d).description();
    case Arg::Type::CString: return a.p ? std::string(a.text) : std::string("(null)");
    case Arg::Type::String: return std::string(a.text);
    case Arg::Type::Pointer: return a.p ? pointerText(a.p) : std::string("(null)");
    case Arg::Type::Described: return a.describe(a.p);
  }
  return {};
}

// Bool and Char count as integers and are read from a.i, but Unsigned is read from a.u, so callers
// must tell it apart before they read the number.
bool isIntegerArg(const Arg& a) {
  return a.type == Arg::Type::Signed || a.type == Arg::Type::Unsigned || a.type == Arg::Type::Bool ||
         a.type == Arg::Type::Char;
}

// U+20AC takes the three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x110000) {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    // Beyond U+10FFFF there is no encoding, so U+FFFD, the replacement character, is written
    // instead.
    out += "\xEF\xBF\xBD";
  }
}

// The conversion letter picks the case, then the argument's real type picks how it is read. A type
// that does not suit the letter is printed as text instead of being reinterpreted.
void convert(std::string& out, const Spec& s, const Arg* a) {
  // The format asked for more arguments than were given; the marker still obeys the width and
  // precision.
  if (!a) {
    appendPadded(out, s, "<missing>");
    return;
  }
  switch (s.conv) {
    case 'd': case 'i': {
      // An unsigned value above the signed maximum would print as negative, so it is printed
      // unsigned. With h or hh the value is cut down anyway and takes the normal path.
      if (a->type == Arg::Type::Unsigned && a->u > uint64_t(std::numeric_limits<int64_t>::max()) && !s.narrow) {
        Spec t = s;
        // These two flags have a meaning only for signed conversions.
        std::erase_if(t.flags, [](char c) { return c == '+' || c == ' '; });
        out += formatUnsigned(t, a->u, 'u');
        return;
      }
      int64_t v;
      if (isIntegerArg(*a)) v = a->type == Arg::Type::Unsigned ? int64_t(a->u) : a->i;
      else if (a->type == Arg::Type::Floating) v = saturatedInt(a->d);
      else return appendPadded(out, s, textOf(*a, false));
      // 70000 under %hd becomes 4464, and 200 under %hhd becomes -56.
      if (s.narrow == 1) v = int16_t(v);
      if (s.narrow == 2) v = int8_t(v);
      out += formatSigned(s, v);
      return;
    }
    case 'u': case 'x': case 'X': case 'o': {
      // A negative value keeps the width of its type: an int of -1 under %x gives ffffffff, not
      // sixteen digits.
      uint64_t v;
      if (a->type == Arg::Type::Unsigned) v = a->u;
      // Like printf, integers narrower than int are promoted to int first.
      else if (isIntegerArg(*a)) v = maskTo(uint64_t(a->i), a->size < 4 ? 4 : a->size);
      else if (a->type == Arg::Type::Floating) v = a->d >= 0 && a->d >= 18446744073709551615.0
                                                       ? std::numeric_limits<uint64_t>::max()
                                                       : uint64_t(saturatedInt(a->d));
      else if (a->type == Arg::Type::Pointer || a->type == Arg::Type::CString) v = reinterpret_cast<uintptr_t>(a->p);
      else return appendPadded(out, s, textOf(*a, false));
      if (s.narrow == 1) v = uint16_t(v);
      if (s.narrow == 2) v = uint8_t(v);
      out += formatUnsigned(s, v, s.conv);
      return;
    }
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A': {
      double v;
      if (a->type == Arg::Type::Floating) v = a->d;
      else if (a->type == Arg::Type::Unsigned) v = double(a->u);
      else if (isIntegerArg(*a)) v = double(a->i);
      else return appendPadded(out, s, textOf(*a, false));
      out += formatDouble(s, v);
      return;
    }
    case 'c': case 'C': {
      if (!isIntegerArg(*a)) return appendPadded(out, s, textOf(*a, false));
      uint64_t code = a->type == Arg::Type::Unsigned ? a->u : uint64_t(a->i);
      if (s.conv == 'c') {
        out += formatChar(s, static_cast<unsigned char>(code));
      } else {
        std::string u;
        // The range is tested on all 64 bits before narrowing; otherwise 0x100000041 would shrink
        // to 0x41 and print as "A". Negative arguments are huge here and also become the
        // replacement character.
        appendUtf8(u, uint32_t(code > 0x10FFFF ? 0x110000 : code));
        Spec t = s;
        // The precision is dropped because it would cut the character's bytes.
        t.precision = -1;
        appendPadded(out, t, u);
      }
      return;
    }
    case 'p': {
      std::string text;
      if (a->type == Arg::Type::Pointer || a->type == Arg::Type::CString) text = pointerText(a->p);
      else if (a->type == Arg::Type::Unsigned) text = printfText("0x%llx", static_cast<unsigned long long>(a->u));
      else if (isIntegerArg(*a)) text = printfText("0x%llx", static_cast<unsigned long long>(a->i));
      else text = textOf(*a, true);
      Spec t = s;
      // Without a precision the address cannot be cut short.
      t.precision = -1;
      appendPadded(out, t, text);
      return;
    }
    case 's':
      appendPadded(out, s, textOf(*a, false));
      return;
    // Differs from %s only for a Char argument, which is shown through Value's description.
    case '@':
      appendPadded(out, s, textOf(*a, true));
      return;
  }
}

// Reads the number for a '*'. A missing or non-numeric argument counts as 0, and the result stays
// within ±kMaxWidth, so neither the narrowing to int nor a later negation can overflow.
int intArg(const Arg* a) {
  if (!a) return 0;
  int64_t v = 0;
  // Clamped before the cast, as a value above the signed maximum would turn negative.
  if (a->type == Arg::Type::Unsigned) v = a->u > uint64_t(kMaxWidth) ? kMaxWidth : int64_t(a->u);
  else if (isIntegerArg(*a)) v = a->i;
  else if (a->type == Arg::Type::Floating) v = saturatedInt(a->d);
  if (v > kMaxWidth) v = kMaxWidth;
  if (v < -kMaxWidth) v = -kMaxWidth;
  return int(v);
}

}  // namespace

// Copies literal runs whole and parses each conversion in the order flags, width, precision,
// length, letter. "%-5d|" with 42 gives "42   |". Arguments left over at the end are ignored.
std::string formatArgs(std::string_view fmt, std::span<const Arg> args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t next = 0;
  // Hands out the arguments in order, and null once they run out.
  auto take = [&]() -> const Arg* { return next < args.size() ? &args[next++] : nullptr; };
  size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i];
    if (c != '%') {
      size_t pct = fmt.find('%', i);
      if (pct == std::string_view::npos) pct = fmt.size();
      out.append(fmt.substr(i, pct - i));
      i = pct;
      continue;
    }
    size_t start = i++;
    // Only "%%" written together is an escape and it takes no argument; "%5%" is copied as it
    // stands.
    if (i < fmt.size() && fmt[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Spec s;
    // strchr() also matches the terminating zero, so a zero byte inside the format has to be
    // excluded by hand. Repeated flags are stored once.
    while (i < fmt.size() && std::strchr("-+ #0", fmt[i]) && fmt[i] != '\0') {
      if (s.flags.find(fmt[i]) == std::string::npos) s.flags += fmt[i];
      ++i;
    }
    if (i < fmt.size() && fmt[i] == '*') {
      // A '*' takes its argument before the value does: "%*.*f" with 8, 2 and 3.14159 gives four
      // spaces and "3.14".
      int w = intArg(take());
      // As in printf, a negative width means left alignment with the positive width.
      if (w < 0) {
        if (s.flags.find('-') == std::string::npos) s.flags += '-';
        w = -w;
      }
      s.width = w;
      ++i;
    } else {
      int w = -1;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        w = (w < 0 ? 0 : w) * 10 + (fmt[i] - '0');
        // Clamping at every digit keeps the next step at 40969 or less, so a long run of digits
        // cannot overflow.
        if (w > kMaxWidth) w = kMaxWidth;
        ++i;
      }
      s.width = w;
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      if (i < fmt.size() && fmt[i] == '*') {
        int p = intArg(take());
        // As in printf, a negative precision counts as not given.
        s.precision = p < 0 ? -1 : p;
        ++i;
      } else {
        int p = 0;
        while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
          p = p * 10 + (fmt[i] - '0');
          if (p > kMaxWidth) p = kMaxWidth;
          ++i;
        }
        s.precision = p;
      }
    }
    // Length modifiers.
    while (i < fmt.size() && std::strchr("hlqLzjt", fmt[i]) && fmt[i] != '\0') {
      // One h gives 1 and a second gives 2; the other letters are skipped.
      if (fmt[i] == 'h') s.narrow = s.narrow == 1 ? 2 : 1;
      ++i;
    }
    // %n is not in the list, so it is printed as text and nothing is written through a pointer.
    // The value's argument is not taken here, but those used by a '*' are already gone.
    if (i >= fmt.size() || !std::strchr("diuxXofFeEgGaAscCp@", fmt[i]) || fmt[i] == '\0') {
      // Unknown or unfinished conversion: copied as it stands.
      size_t end = i < fmt.size() ? i + 1 : i;
      out.append(fmt.substr(start, end - start));
      i = end;
      continue;
    }
    s.conv = fmt[i++];
    convert(out, s, take());
  }
  return out;
}

// --- the logger -------------------------------------------------------------------------------

namespace {

struct Logger {
  std::mutex mutex;  // guards fd, path, options and size, and keeps lines whole
  // Standard error also stands for "no file": a descriptor equal to it is neither closed nor
  // rotated.
  int fd = STDERR_FILENO;
  std::string path;
  FileOptions options;
  uint64_t size = 0;  // of the file, as far as this process wrote it

  // Guards the list of observers, not the calls to them.
  std::mutex observerMutex;
  std::vector<std::pair<uint64_t, std::shared_ptr<Observer>>> observers;
  // Mirrors whether the list is non-empty, so that a write with no observers skips the second
  // mutex.
  std::atomic<bool> hasObservers{false};
  std::atomic<uint64_t> nextId{1};
};

// Never destroyed: threads may log during exit.
Logger& logger() {
  static Logger* l = new Logger;
  return *l;
}

// The kernel is asked once per thread and the answer kept.
long threadId() {
  thread_local long tid = long(::syscall(SYS_gettid));
  return tid;
}

std::string prefix() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  char date[32], zone[8];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  std::strftime(zone, sizeof zone, "%z", &local);
  // Milliseconds are padded to three digits: 5000000 ns prints as ".005".
  return printfText("%s.%03ld%s %s[%d:%ld] ", date, ts.tv_nsec / 1000000, zone, program_invocation_short_name,
                    int(getpid()), threadId());
}

}  // namespace

// Relaxed order is enough for a flag that publishes no other data; another thread may see the
// change slightly later.
void setEnabled(bool on) { enabledFlag().store(on, std::memory_order_relaxed); }

void writeArgs(std::string_view fmt, std::span<const Arg> args) { write(formatArgs(fmt, args)); }

// The head is formatted on its own, so fmt starts at the first of args and a '%' in the function's
// name is not read as a conversion.
void writeLineArgs(int line, const char* function, std::string_view fmt, std::span<const Arg> args) {
  const Arg prefix[] = {makeArg(line), makeArg(function)};
  std::string text = formatArgs("Line[%d] %s ", prefix);
  text += formatArgs(fmt, args);
  write(text);
}

namespace {

void notifyObservers(Logger& l, std::span<const std::string_view> messages) {
  if (!l.hasObservers.load(std::memory_order_acquire)) return;
  // Observers are called from a copy of the list without the lock, so one may add or remove
  // observers without deadlock. The shared pointers keep an observer alive if it is removed
  // meanwhile, and it may still get these messages.
  std::vector<std::shared_ptr<Observer>> snapshot;
  {
    std::lock_guard lock(l.observerMutex);
    for (auto& [id, fn] : l.observers) snapshot.push_back(fn);
  }
  for (std::string_view message : messages) {
    std::string text(message);
    // Observers see the message without the prefix and without one closing newline.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    for (auto& fn : snapshot) (*fn)(text);
  }
}

}  // namespace

namespace {

// The lines held on this thread (Hold), or null.
thread_local std::vector<std::string>* held = nullptr;

// Opens the folder first and the file relative to that descriptor, so the folder given its group
// and mode is the one the file is opened in. The caller owns the returned descriptor.
Result<int> openLogFile(const std::string& path, const FileOptions& o) {
  auto fail = [&](const std::string& what) -> Result<int> {
    // Saved first, since the string work that follows may change errno.
    int err = errno;
    return Error::withDescription("platform.log", err, what + " " + path + ": " + std::strerror(err));
  };
  size_t slash = path.rfind('/');
  // "app.log" gives ".", "/app.log" gives "/", and "/var/log/app.log" gives "/var/log".
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (o.folderMode) {
    // Only the folders above the last one are made here; the last is made below with its own mode.
    // A slash at position 0 means the parent is the root, which needs no making.
    if (size_t up = folder.rfind('/'); up != std::string::npos && up > 0)
      if (Status s = fs::createDirectories(folder.substr(0, up)); !s) return s.error();
    if (::mkdir(folder.c_str(), *o.folderMode) != 0 && errno != EEXIST) return fail("cannot make the folder of");
  } else if (Status s = fs::createDirectories(folder); !s) {
    return s.error();
  }
  fs::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return fail("cannot open the folder of log file");
  if (o.folderMode) {
    // mkdir() applies the umask, and an existing folder keeps its old mode, so the mode is set
    // explicitly. The group comes first, so the mode's group bits are not granted to the previous
    // group.
    if ((o.group && ::fchown(dir.get(), uid_t(-1), *o.group) != 0) || ::fchmod(dir.get(), *o.folderMode) != 0)
      return fail("cannot give its mode to the folder of log file");
  }
  // With O_APPEND each write goes to the current end, which lets several processes share the file.
  // O_NOFOLLOW refuses a symbolic link as the last part of the name.
  int fd = ::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, o.fileMode);
  if (fd < 0) return fail("cannot open log file");
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // fstat() may have succeeded and left no error, and fail() builds its message from errno.
    errno = EINVAL;
    return fail("not a regular file:");
  }
  if (o.group && st.st_gid != *o.group && ::fchown(fd, uid_t(-1), *o.group) != 0) {
    ::close(fd);
    return fail("cannot give its group to log file");
  }
  // Needed for a file that already existed with another mode, or a new one whose mode the umask
  // reduced.
  if ((st.st_mode & 07777) != o.fileMode && ::fchmod(fd, o.fileMode) != 0) {
    ::close(fd);
    return fail("cannot give its mode to log file");
  }
  return fd;
}

// Before n more bytes go to a bounded file: a full file is kept as "<path>.1" and a new one
// started (or, when another process already did so, its new file taken).
void rotateIfFullLocked(Logger& l, size_t n) {
  // With a limit of 100 and 90 bytes written, 10 more still fit and 11 rotate. An empty file is
  // not rotated, so a text longer than the limit is still written whole.
  if (l.options.maxBytes == 0 || l.fd == STDERR_FILENO || l.size == 0 || l.size + n <= l.options.maxBytes) return;
  struct stat ours {}, named {};
  if (::fstat(l.fd, &ours) != 0) return;
  // Same device and inode: the path still names the file open here. If not, it has been moved
  // already, and renaming again would push the new file over the kept one.
  bool sameFile = ::stat(l.path.c_str(), &named) == 0 && named.st_dev == ours.st_dev && named.st_ino == ours.st_ino;
  if (sameFile && uint64_t(ours.st_size) + n <= l.options.maxBytes) {
    l.size = uint64_t(ours.st_size);  // another writer's lines were counted as ours
    return;
  }
  // rename() replaces an older ".1", so one full file is kept. If it fails, writing goes on in the
  // current file.
  if (sameFile && ::rename(l.path.c_str(), (l.path + ".1").c_str()) != 0) return;
  // The old descriptor stays open until the new one exists, so a failure leaves somewhere to
  // write.
  auto fresh = openLogFile(l.path, l.options);
  if (!fresh) {
    // Nowhere new to write: start this file again rather than grow it.
    if (::ftruncate(l.fd, 0) == 0) l.size = 0;
    return;
  }
  ::close(l.fd);
  l.fd = fresh.value();
  struct stat st {};
  // Read from the file, since another process may already have written to it.
  l.size = ::fstat(l.fd, &st) == 0 ? uint64_t(st.st_size) : 0;
}

// The caller must hold l.mutex. The size check covers the whole text, so a batch of lines is not
// split between two files.
void writeLocked(Logger& l, const std::string& text) {
  rotateIfFullLocked(l, text.size());
  (void)fs::writeAll(l.fd, text.data(), text.size());
  l.size += text.size();
}

}  // namespace

void write(std::string_view message) {
  if (!enabled()) return;
  // Held messages are stored bare: they get their prefix, reach the file and reach the observers
  // only when the hold is released.
  if (held) {
    held->emplace_back(message);
    return;
  }
  std::string line = prefix();
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  Logger& l = logger();
  {
    std::lock_guard lock(l.mutex);
    writeLocked(l, line);
  }
  notifyObservers(l, {&message, 1});
}

// The whole batch shares one prefix, and so one time, and is written under one lock, so lines of
// this process's other threads cannot fall between.
void writeLines(std::span<const std::string> messages) {
  if (!enabled() || messages.empty()) return;
  if (held) {
    held->insert(held->end(), messages.begin(), messages.end());
    return;
  }
  const std::string head = prefix();
  std::string text;
  size_t size = 0;
  // The extra byte is for a newline that may have to be added, so the reserve is enough without
  // regrowth.
  for (const auto& m : messages) size += head.size() + m.size() + 1;
  text.reserve(size);
  for (const auto& m : messages) {
    text += head;
    text += m;
    if (m.empty() || m.back() != '\n') text += '\n';
  }
  Logger& l = logger();
  {
    std::lock_guard lock(l.mutex);
    writeLocked(l, text);
  }
  std::vector<std::string_view> views(messages.begin(), messages.end());
  notifyObservers(l, views);
}

// Holds nest on a thread: the outermost owns the list, and inner ones do nothing when released,
// dropped or destroyed. The list is thread-local, so a hold must end on the thread that began it.
Hold::Hold() : outermost_(held == nullptr) {
  if (outermost_) held = new std::vector<std::string>;
}

Hold::~Hold() { release(); }

void Hold::release() {
  if (!outermost_ || !held) return;
  // held must be null before writeLines() runs, or that call would put the lines back into the
  // list instead of writing them.
  std::unique_ptr<std::vector<std::string>> lines(std::exchange(held, nullptr));
  // If logging has been switched off by now, the lines are discarded.
  writeLines(*lines);
}

void Hold::drop() {
  if (!outermost_ || !held) return;
  delete std::exchange(held, nullptr);
}

// At least one key is kept, because decide() evicts an entry when the table is full and needs one
// to exist.
RateLimit::RateLimit(std::chrono::steady_clock::duration interval, size_t maxKeys)
    : interval_(interval), maxKeys_(maxKeys == 0 ? 1 : maxKeys) {}

// The interval runs from the last line written, not the last call. With 10 s and calls at 0, 3, 7
// and 12 s, the first is written, the next two are left out, and the fourth is written and reports
// 2 left out.
RateLimit::Decision RateLimit::decide(uint64_t key, TimePoint now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    // A full table gives up the key written longest ago, found by a scan of all entries; its count
    // of left-out lines goes with it.
    if (entries_.size() >= maxKeys_) {
      auto oldest = entries_.begin();
      for (auto e = entries_.begin(); e != entries_.end(); ++e)
        if (e->second.written < oldest->second.written) oldest = e;
      entries_.erase(oldest);
    }
    entries_.emplace(key, Entry{now, 0});
    return {true, 0};
  }
  Entry& e = it->second;
  if (now - e.written < interval_) {
    ++e.leftOut;
    return {false, 0};
  }
  Decision d{true, e.leftOut};
  e = Entry{now, 0};
  return d;
}

Status redirect(const std::string& path) { return redirect(path, FileOptions{}); }

Status redirect(const std::string& path, const FileOptions& options) {
  // Opened before the lock is taken and before the old file is closed, so on failure logging
  // continues where it was.
  auto fd = openLogFile(path, options);
  if (!fd) return fd.error();
  struct stat st {};
  // Bytes already in the file count toward its limit.
  uint64_t size = ::fstat(fd.value(), &st) == 0 ? uint64_t(st.st_size) : 0;
  Logger& l = logger();
  std::lock_guard lock(l.mutex);
  if (l.fd != STDERR_FILENO) ::close(l.fd);
  l.fd = fd.value();
  l.path = path;
  l.options = options;
  l.size = size;
  return Status::success();
}

void resetToStderr() {
  Logger& l = logger();
  std::lock_guard lock(l.mutex);
  if (l.fd != STDERR_FILENO) ::close(l.fd);
  l.fd = STDERR_FILENO;
  l.path.clear();
  l.options = FileOptions{};
  l.size = 0;
}

// Returns a copy taken under the lock; it is empty while logging goes to standard error.
std::string currentPath() {
  Logger& l = logger();
  std::lock_guard lock(l.mutex);
  return l.path;
}

uint64_t addObserver(Observer observer) {
  Logger& l = logger();
  uint64_t id = l.nextId.fetch_add(1);
  std::lock_guard lock(l.observerMutex);
  l.observers.emplace_back(id, std::make_shared<Observer>(std::move(observer)));
  // Set after the entry is in the list; the release pairs with the acquire in notifyObservers().
  l.hasObservers.store(true, std::memory_order_release);
  return id;
}

// Does not wait for calls in progress: a thread that has already copied the list may still call
// this observer once removal returns.
void removeObserver(uint64_t id) {
  Logger& l = logger();
  std::lock_guard lock(l.observerMutex);
  std::erase_if(l.observers, [id](const auto& e) { return e.first == id; });
  l.hasObservers.store(!l.observers.empty(), std::memory_order_release);
}

Capture::Capture() : state_(std::make_shared<State>()) {
  // The observer holds only a weak reference, so a late call after the Capture is destroyed finds
  // no state and does nothing.
  std::weak_ptr<State> weak = state_;
  id_ = addObserver([weak](const std::string& message) {
    if (auto s = weak.lock()) {
      // Messages arrive on whichever thread logs, so the lines have their own mutex.
      std::lock_guard lock(s->mutex);
      s->lines.push_back(message);
    }
  });
}

Capture::~Capture() { removeObserver(id_); }

std::vector<std::string> Capture::lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

// Looks within single messages; a text that spans two of them is not found.
bool Capture::contains(std::string_view text) const {
  std::lock_guard lock(state_->mutex);
  for (auto& l : state_->lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

void Capture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->lines.clear();
}

}  // namespace platform::log
