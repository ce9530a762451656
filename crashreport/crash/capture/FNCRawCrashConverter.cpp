/*
 * Turns the raw dumps left in the crash folder into stored exception records. The entry point
 * lists the dump files, reads each one whole, parses it into a plain structure, builds a report
 * from that and appends the resulting record to the stored package. Parsing is strict: one bad
 * line rejects the whole dump. While the report is built, frame addresses are moved from the
 * crashed process's image layout to this process's layout through matching build-ids. The step
 * order at the end matters: the package is written, then the key that names its file, and the
 * dumps are deleted last.
 */
#include "crashreport/crash/capture/FNCRawCrashConverter.h"

#include <dirent.h>
#include <link.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "crashreport/crash/capture/FNCCrashCapture.h"
#include "crashreport/crash/capture/FNCCrashLog.h"
#include "crashreport/crash/capture/FNCCrashRecord.h"
#include "crashreport/inspect/FNCMachInspect.h"
#include "crashreport/rawdump/LoaderImages.h"
#include "crashreport/store/FNCDataManager.h"
#include "platform/exception/ImageSymbols.h"

namespace fennic {

namespace {

// Shared by the reader and the parser: a text of exactly this size is still parsed, one byte more
// is refused.
constexpr size_t kMaxDumpBytes = 32u << 20;
constexpr size_t kMaxThreads = 4096;
constexpr size_t kMaxImages = 4096;
// Applies to each address list on its own, so every thread may have this many frames, and so may
// the exception.
constexpr size_t kMaxFrames = 500;
constexpr size_t kMaxText = 4096;
constexpr std::string_view kPrefix = "fennic-data-RawCrash-";

// The pieces are views into the line and must not outlive the dump text. Runs of spaces give no
// empty pieces, so field counts stay reliable.
std::vector<std::string_view> split(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    size_t j = line.find(' ', i);
    if (j == std::string_view::npos) j = line.size();
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Succeeds only when the whole text is one number that fits the type: "12x" fails, and so does a
// value out of range. The "0x" is cut off first because std::from_chars does not accept it, so
// "0x10" and "10" both give 16 in base 16.
template <class T>
bool number(std::string_view s, T& out, int base = 10) {
  if (s.empty()) return false;
  if (base == 16 && s.size() > 2 && s[0] == '0' && s[1] == 'x') s.remove_prefix(2);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && end == s.data() + s.size();
}

// Decodes two hex digits per byte, so "4a6f" becomes "Jo". A lone "-" stands for empty bytes,
// since an empty field would vanish in split(). The limit counts decoded bytes: 64 allows 128
// digits.
bool hexBytes(std::string_view s, std::string& out, size_t max) {
  out.clear();
  if (s == "-") return true;
  if (s.size() % 2 || s.size() / 2 > max) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    unsigned v = 0;
    if (!number(s.substr(i, 2), v, 16)) return false;
    out += static_cast<char>(v);
  }
  return true;
}

// "<count> <hex>..."
bool addressList(const std::vector<std::string_view>& t, std::vector<uint64_t>& out) {
  size_t n = 0;
  // The count must agree with the fields present: "frames 2 0x10 0x20" has four, the key, the
  // count and two addresses. The limit is tested before the resize, so a huge count allocates
  // nothing.
  if (t.size() < 2 || !number(t[1], n) || n > kMaxFrames || t.size() != n + 2) return false;
  out.resize(n);
  for (size_t i = 0; i < n; ++i) {
    if (!number(t[i + 2], out[i], 16)) return false;
  }
  return true;
}

std::string convertedModuleOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return path.empty() || slash == std::string::npos ? "???" : path.substr(slash + 1);
}

std::string hexText(const std::string& bytes) {
  char out[256];
  fnc_mach_binary_image_uuid(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out, sizeof out);
  return out;
}

// Load bias of this process's image with the build-id, by build-id.
std::map<std::string, uint64_t> loadedImagesByBuildId() {
  std::map<std::string, uint64_t> out;
  // The callback is passed as a plain function pointer and cannot capture, so the map travels
  // through the data argument. Returning 0 keeps the iteration going.
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        FNCRawImage image{};
        if (info->dlpi_phdr &&
            fnc_raw_describe_image(info->dlpi_addr, reinterpret_cast<uint64_t>(info->dlpi_phdr), info->dlpi_phnum,
                                   &image) &&
            image.buildIdLength > 0) {
          auto* m = static_cast<std::map<std::string, uint64_t>*>(data);
          // emplace keeps the first image when two carry the same build-id.
          m->emplace(std::string(reinterpret_cast<char*>(image.buildId), image.buildIdLength), image.base);
        }
        return 0;
      },
      &out);
  return out;
}

// Keeps a reference to the dump, which must outlive it. The loaded images are listed once, at
// construction, and serve all threads of the dump.
class Resolver {
 public:
  explicit Resolver(const FNCRawDump& dump) : dump_(dump), loaded_(loadedImagesByBuildId()) {}

  // Adds the index of each image hit to used, so that the report can later list just the images
  // its frames refer to. An address outside all images keeps an empty record.
  FNCStackFrames frames(const std::vector<uint64_t>& addresses, std::set<size_t>& used, bool returnAddressesOnly = false) {
    std::vector<FNCSymbolRecord> records(addresses.size());
    for (size_t i = 0; i < addresses.size(); ++i) {
      uint64_t a = addresses[i];
      for (size_t k = 0; k < dump_.images.size(); ++k) {
        const FNCRawDumpImage& image = dump_.images[k];
        if (a < image.base || a > image.base + image.size) continue;
        FNCSymbolRecord& r = records[i];
        // Module and base are set before the symbol lookup, so a frame whose symbol is not found
        // still keeps its address-only form.
        r.found = true;
        r.imagePath = image.path;
        r.imageBase = image.base;
        used.insert(k);
        auto same = image.buildId.empty() ? loaded_.end() : loaded_.find(image.buildId);
        platform::AddressSymbol symbol;
        // A return address (every position after the first, every one of an exception's) is looked
        // up at its call.
        const uint64_t call = (i > 0 || returnAddressesOnly) && a > image.base ? a - 1 : a;
        // Moves the address by its offset. With a dump base of 0x7000 and a base here of 0x9000,
        // return address 0x7124 is looked up as 0x9123; a symbol found at 0x9100 is stored as
        // 0x7100, back in the crashed process's terms.
        if (same != loaded_.end() && platform::symbolOfAddress(call - image.base + same->second, symbol) &&
            symbol.symbolName) {
          r.symbolName = symbol.symbolName;
          r.symbolAddress = symbol.symbolAddress - same->second + image.base;
        }
        break;
      }
    }
    return FNCStackFramesFromRecords(addresses.data(), records.data(), static_cast<int>(addresses.size()));
  }

 private:
  const FNCRawDump& dump_;
  std::map<std::string, uint64_t> loaded_;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string out;
  char buffer[65536];
  // Reading may run past the limit by up to one buffer. The parser then sees an oversized text and
  // refuses it, rather than parsing a cut one. A file that cannot be opened gives an empty text,
  // which fails for want of an end line.
  while (in && out.size() <= kMaxDumpBytes) {
    in.read(buffer, sizeof buffer);
    out.append(buffer, static_cast<size_t>(in.gcount()));
  }
  return out;
}

}  // namespace

std::optional<FNCRawDump> FNCParseRawDump(std::string_view text) {
  if (text.size() > kMaxDumpBytes) return std::nullopt;
  FNCRawDump d;
  bool head = false, ended = false;
  // Points into d.threads, which may move its elements when it grows. It stays valid because each
  // new thread line sets it again right after the insertion.
  FNCRawDumpThread* thread = nullptr;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) return std::nullopt;  // a dump ends with a newline
    std::string_view line = text.substr(at, nl - at);
    at = nl + 1;
    // Nothing may follow the end line.
    if (ended) return std::nullopt;
    auto t = split(line);
    if (t.empty()) return std::nullopt;
    std::string_view key = t[0];
    if (!head) {
      if (line != "FNCRAW 1") return std::nullopt;
      head = true;
    } else if (key == "pid" && t.size() == 2) {
      if (!number(t[1], d.pid)) return std::nullopt;
    } else if (key == "time" && t.size() == 2) {
      if (!number(t[1], d.time)) return std::nullopt;
    } else if (key == "uuid" && t.size() == 2) {
      if (!hexBytes(t[1], d.identifier, 64)) return std::nullopt;
    } else if (key == "kind" && t.size() == 2) {
      if (!number(t[1], d.kind) || (d.kind != 1 && d.kind != 2)) return std::nullopt;
    } else if (key == "signal" && t.size() == 4) {
      if (!number(t[1], d.signo) || !number(t[2], d.code) || !number(t[3], d.faultAddress, 16)) return std::nullopt;
    } else if (key == "exception" && t.size() == 3) {
      if (!hexBytes(t[1], d.name, kMaxText) || !hexBytes(t[2], d.reason, kMaxText)) return std::nullopt;
    } else if (key == "exframes") {
      if (!addressList(t, d.exceptionFrames)) return std::nullopt;
    } else if (key == "crashed" && t.size() == 2) {
      if (!number(t[1], d.crashed)) return std::nullopt;
    } else if (key == "thread" && t.size() == 5) {
      size_t index = 0;
      // Threads must be numbered 0, 1, 2 and so on without gaps, so that the crashed number can
      // serve as a position in the list.
      if (d.threads.size() >= kMaxThreads || !number(t[1], index) || index != d.threads.size()) return std::nullopt;
      FNCRawDumpThread& n = d.threads.emplace_back();
      if (!number(t[2], n.tid) || !number(t[3], n.status) || !hexBytes(t[4], n.name, 64)) return std::nullopt;
      thread = &n;
    } else if (key == "regs" && thread && !thread->registers && t.size() == 22) {
      // The 22 fields are the key and 21 values. A second register line for the same thread does
      // not match this branch and ends in the final rejection.
      std::vector<uint64_t> r(21);
      for (size_t i = 0; i < 21; ++i) {
        if (!number(t[i + 1], r[i], 16)) return std::nullopt;
      }
      thread->registers = std::move(r);
    } else if (key == "exc" && thread && t.size() == 4) {
      // The trap number, error and fault address: kept in the dump for a reader, not reported.
    } else if (key == "frames" && thread) {
      if (!addressList(t, thread->frames)) return std::nullopt;
    } else if (key == "image" && t.size() == 6) {
      if (d.images.size() >= kMaxImages) return std::nullopt;
      FNCRawDumpImage& image = d.images.emplace_back();
      if (!number(t[1], image.base, 16) || !number(t[2], image.size, 16) || !number(t[3], image.machine) ||
          !hexBytes(t[4], image.buildId, 64) || !hexBytes(t[5], image.path, 4096)) {
        return std::nullopt;
      }
      // The first image closes the thread section: later register or frame lines have no thread
      // and are rejected.
      thread = nullptr;
    } else if (key == "end" && t.size() == 1) {
      ended = true;
    } else {
      // Reached by unknown keys, and also by known ones with the wrong field count or in the wrong
      // place.
      return std::nullopt;
    }
  }
  // The kind is still 0 when no kind line came. A crashed value of -1 means that no thread is
  // marked; with three threads, 0 to 2 are valid and 3 is refused.
  if (!ended || d.kind == 0 || d.crashed < -1 || d.crashed >= static_cast<int32_t>(d.threads.size())) {
    return std::nullopt;
  }
  return d;
}

std::shared_ptr<FNCCrashReport> FNCReportFromRawDump(const FNCRawDump& dump) {
  auto report = std::make_shared<FNCCrashReport>();
  // Keeping the dump's own id lets the converter recognise a crash that is already in the stored
  // list.
  report->setIdentifier(dump.identifier.empty() ? generateUUID() : dump.identifier);
  report->crashedTime = static_cast<double>(dump.time);
  report->crashCategory = std::string(FNCCrashCategoryNormal);
  report->crashType = dump.kind;
  if (dump.kind == 2) {
    report->crashName = fnc_mach_bsdsignal_name(dump.signo);
    report->crashReason = fnc_mach_bsdsignal_code_name(dump.signo, dump.code);
    report->faultAddress = formatAddress(dump.faultAddress);
  } else {
    report->crashName = dump.name;
    report->crashReason = dump.reason;
  }
  Resolver resolver(dump);
  std::set<size_t> used;
  std::vector<FNCThreadInfoRef> threads;
  for (size_t i = 0; i < dump.threads.size(); ++i) {
    const FNCRawDumpThread& t = dump.threads[i];
    auto info = std::make_shared<FNCThreadInfo>();
    info->index = static_cast<uint8_t>(i);
    info->threadId = static_cast<uint64_t>(t.tid);
    info->name = t.name;
    // On Linux the main thread's id equals the process id.
    info->mainThread = t.tid == dump.pid;
    info->highLightThread = static_cast<int32_t>(i) == dump.crashed;
    info->stackFrames = resolver.frames(t.frames, used);
    if (info->highLightThread) {
      report->crashedThread = info;
      // Every exception address is a return address, the first included, hence the true.
      if (dump.kind == 1) info->exceptionCallStack = resolver.frames(dump.exceptionFrames, used, true);
      if (t.registers) {
        // The order must match the 21 values of the register line, since names and values are
        // paired by position alone.
        static const char* const names[] = {"rax", "rbx", "rcx", "rdx", "rdi", "rsi", "rbp",
                                            "rsp", "r8",  "r9",  "r10", "r11", "r12", "r13",
                                            "r14", "r15", "rip", "rflags", "cs", "fs", "gs"};
        std::vector<FNCRegisterInfoRef> registers;
        for (size_t k = 0; k < 21; ++k) {
          auto r = std::make_shared<FNCRegisterInfo>();
          r->name = names[k];
          r->content = (*t.registers)[k];
          registers.push_back(std::move(r));
        }
        report->setRegisterList(registers);
      }
    }
    threads.push_back(std::move(info));
  }
  report->setThreadList(threads);
  std::vector<FNCBinaryImageRef> images;
  // Runs after all frames are resolved, because that is what fills the set. The set is ordered, so
  // images keep the dump's order.
  for (size_t k : used) {
    const FNCRawDumpImage& d = dump.images[k];
    auto image = std::make_shared<FNCBinaryImage>();
    image->baseAddress = d.base;
    image->endAddress = d.base + d.size;
    image->name = convertedModuleOf(d.path);
    image->arch = d.machine ? fnc_mach_binary_image_arch(d.machine) : "";
    image->uuid = hexText(d.buildId);
    image->path = d.path;
    images.push_back(std::move(image));
  }
  report->setImageList(images);
  return report;
}

int FNCRawCrashConverter::convertPendingDumps(FNCDataManager& store, bool symbolicationOnDevice) {
  std::string folder = store.crashLogDirectoryPath();
  std::vector<std::string> dumps;
  if (DIR* dir = opendir(folder.c_str())) {
    std::string own = std::string(kPrefix) + std::to_string(getpid());
    while (dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      // Takes names that are the prefix followed by digits alone, and leaves out the one with this
      // process's own pid.
      if (name.rfind(kPrefix, 0) == 0 && name != own &&
          name.find_first_not_of("0123456789", kPrefix.size()) == std::string::npos && name.size() > kPrefix.size()) {
        dumps.push_back(name);
      } else if (name.rfind("." + std::string(kPrefix), 0) == 0 && name.size() > 4 &&
                 name.compare(name.size() - 4, 4, ".tmp") == 0) {
        unlinkat(dirfd(dir), name.c_str(), 0);  // a crash while the dump was written
      }
    }
    closedir(dir);
  }
  if (dumps.empty()) return 0;
  // readdir gives no fixed order. This sorts as text, so a pid of 100 comes before 99.
  std::sort(dumps.begin(), dumps.end());

  auto package = FNCExceptionUploadPackage::object();
  if (auto stored = store.fetchObjWithKey(std::string(FNCPersistentExceptionsKey), FNCPersistenceTypeCrash)
                        .objectAs<FNCExceptionUploadPackage>()) {
    *package = *stored;
  }
  if (!package->list) package->list = platform::Array();
  // Holds the ids already stored and then those added below, so two dumps with one id also give a
  // single record.
  std::set<std::string> known;
  for (const auto& r : objectsIn<FNCExceptionUpload>(package->list)) {
    if (r->expuid) known.insert(*r->expuid);
  }
  int added = 0;
  std::vector<std::string> done;
  for (const auto& name : dumps) {
    std::string path = folder + "/" + name;
    auto dump = FNCParseRawDump(readFile(path));
    if (!dump) {
      crashLog("[Fennic][Error] The raw crash dump %@ cannot be read; removed.", name);
      ::unlink(path.c_str());
      continue;
    }
    // Noted before the duplicate check, so a dump whose record is already stored is deleted as
    // well.
    done.push_back(path);
    auto record = FNCExceptionUploadFromReport(*FNCReportFromRawDump(*dump), symbolicationOnDevice);
    if (known.insert(*record->expuid).second) {
      package->list->emplace_back(platform::ObjectRef(record));
      ++added;
    }
  }
  // Nothing new to write: each readable dump already has its record, so the files can go at once.
  if (added == 0) {
    for (const auto& p : done) ::unlink(p.c_str());
    return 0;
  }
  std::optional<std::string> written;
  bool ok = false;
  store.persistObj(platform::Value(platform::ObjectRef(package)), FNCPersistenceTypeCrash, false,
                   [&](const std::optional<std::string>& fileName, bool success) {
                     written = fileName;
                     ok = success;
                   });
  // The callback writes to local variables by reference, so the wait must come before they are
  // read and before the function returns.
  store.waitForFileOperations();
  if (!ok || !written) {
    crashLog("[Fennic][Error] The converted crash reports could not be stored; the raw dumps stay.");
    return 0;
  }
  // The key holds the file name of the package, so it is written only once that file is known to
  // be stored.
  store.persistValue(platform::Value(*written), std::string(FNCPersistentExceptionsKey));
  store.waitForFileOperations();
  // Comes last: if the process dies earlier, the dumps are still there for the next start, and the
  // id check drops those already in the list.
  for (const auto& p : done) ::unlink(p.c_str());
  return added;
}

}  // namespace fennic
