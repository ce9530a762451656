// Sorv: the antivirus engine stand-in. Started with the single argument "/stdin", it reads one
// absolute path per line on standard input and answers each with a result block on standard output:
//
//     <path>
//     virus id: <8 hex digits>        (only for a detection)
//     virus name: <name>              (only for a detection)
//     ====================
//
// Files are judged by libclamav with the signature databases found in the engine folder (the folder
// of this executable, or SORV_DB_DIR): the .ndb/.hdb files we ship and any database a user adds.
// A detection is named by its signature's own name: the library marks names from databases it
// does not know as official with a ".UNOFFICIAL" suffix, which is not part of the name and is
// dropped (once) here.
//
// Switches for tests (environment variables):
//   SORV_DELAY_MS=<n>         wait n ms before answering each file
//   SORV_NO_ANSWER=<text>     give no answer for paths containing text ("*" = every path)
//   SORV_CRASH_ON=<text>      die by SIGSEGV when asked for a path containing text
//   SORV_NAME_PAD=<n>         pad detection names with 'X' to n bytes
//   SORV_LONG_LINE=<n>        put a line of n bytes into every block before its end line
//   SORV_CRLF=1               end lines with "\r\n"
//   SORV_SPLIT=<n>            write each answer in pieces of n bytes
//   SORV_EXTRA_LINES=1        print unrelated lines (and a stale block of another path) first
#include <clamav.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

namespace {

struct Switches {
  long delayMs = 0;
  std::string noAnswer;
  std::string crashOn;
  long namePad = 0;
  long longLine = 0;
  bool crlf = false;
  long split = 0;
  bool extraLines = false;
};

long envLong(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::strtol(v, nullptr, 10) : 0;
}

std::string envString(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

Switches readSwitches() {
  Switches s;
  s.delayMs = envLong("SORV_DELAY_MS");
  s.noAnswer = envString("SORV_NO_ANSWER");
  s.crashOn = envString("SORV_CRASH_ON");
  s.namePad = envLong("SORV_NAME_PAD");
  s.longLine = envLong("SORV_LONG_LINE");
  s.crlf = envLong("SORV_CRLF") != 0;
  s.split = envLong("SORV_SPLIT");
  s.extraLines = envLong("SORV_EXTRA_LINES") != 0;
  return s;
}

bool writeAll(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(STDOUT_FILENO, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

bool emit(const Switches& sw, const std::string& text) {
  if (sw.split <= 0) return writeAll(text.data(), text.size());
  for (size_t off = 0; off < text.size(); off += size_t(sw.split)) {
    size_t n = std::min(text.size() - off, size_t(sw.split));
    if (!writeAll(text.data() + off, n)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A stable 32-bit id for a signature name (FNV-1a).
uint32_t virusId(const char* name) {
  uint32_t h = 2166136261u;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    h ^= *p;
    h *= 16777619u;
  }
  return h;
}

// The signature's own name, without the suffix the library appends for unsigned databases.
std::string signatureName(const char* virname) {
  static constexpr std::string_view kSuffix = ".UNOFFICIAL";
  std::string_view name(virname);
  if (name.size() > kSuffix.size() && name.ends_with(kSuffix)) name.remove_suffix(kSuffix.size());
  return std::string(name);
}

std::string engineFolder() {
  if (const char* dir = std::getenv("SORV_DB_DIR"); dir && *dir) return dir;
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string exe(buf, size_t(n));
  auto slash = exe.rfind('/');
  return slash == std::string::npos ? "." : exe.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "/stdin") != 0) {
    std::fprintf(stderr, "usage: %s /stdin\n", argv[0]);
    return 64;
  }
  Switches sw = readSwitches();

  if (cl_init(CL_INIT_DEFAULT) != CL_SUCCESS) {
    std::fprintf(stderr, "Sorv: engine library failed to initialise\n");
    return 70;
  }
  cl_engine* engine = cl_engine_new();
  if (!engine) return 70;
  std::string dbDir = engineFolder();
  unsigned int sigs = 0;
  cl_error_t rc = cl_load(dbDir.c_str(), engine, &sigs, CL_DB_STDOPT);
  if (rc != CL_SUCCESS) {
    std::fprintf(stderr, "Sorv: no signatures loaded from %s: %s\n", dbDir.c_str(), cl_strerror(rc));
    cl_engine_free(engine);
    return 66;
  }
  if ((rc = cl_engine_compile(engine)) != CL_SUCCESS) {
    std::fprintf(stderr, "Sorv: signatures failed to compile: %s\n", cl_strerror(rc));
    cl_engine_free(engine);
    return 65;
  }

  cl_scan_options options{};
  options.general = CL_SCAN_GENERAL_HEURISTICS;
  options.parse = ~0u;

  const char* eol = sw.crlf ? "\r\n" : "\n";
  char* line = nullptr;
  size_t cap = 0;
  ssize_t len;
  while ((len = ::getline(&line, &cap, stdin)) > 0) {
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = '\0';
    if (len == 0) continue;
    std::string path(line, size_t(len));

    if (!sw.crashOn.empty() && path.find(sw.crashOn) != std::string::npos) {
      std::signal(SIGSEGV, SIG_DFL);
      ::raise(SIGSEGV);
    }
    if (!sw.noAnswer.empty() && (sw.noAnswer == "*" || path.find(sw.noAnswer) != std::string::npos)) continue;
    if (sw.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sw.delayMs));

    const char* virname = nullptr;
    unsigned long scanned = 0;
    cl_error_t verdict = cl_scanfile(path.c_str(), &virname, &scanned, engine, &options);

    std::string out;
    if (sw.extraLines) {
      out += std::string("Sorv engine ") + cl_retver() + eol;
      out += std::string("/stale/other/file") + eol + "virus name: Stale.Block" + eol + "====================" + eol;
    }
    out += path + eol;
    if (verdict == CL_VIRUS && virname) {
      std::string name = signatureName(virname);
      char id[16];
      std::snprintf(id, sizeof id, "%08x", virusId(name.c_str()));
      if (sw.namePad > 0 && long(name.size()) < sw.namePad) name.append(size_t(sw.namePad) - name.size(), 'X');
      out += std::string("virus id: ") + id + eol;
      out += "virus name: " + name + eol;
    } else if (verdict != CL_CLEAN && verdict != CL_VIRUS) {
      out += std::string("scan error: ") + cl_strerror(verdict) + eol;
    }
    if (sw.longLine > 0) out += std::string(size_t(sw.longLine), 'L') + eol;
    out += std::string("====================") + eol;
    if (!emit(sw, out)) break;
  }
  std::free(line);
  cl_engine_free(engine);
  return 0;
}
