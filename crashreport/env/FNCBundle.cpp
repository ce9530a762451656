/*
 * Answers questions about the running application from two sources read once at creation: the
 * bundle's information dictionary and the main program's ELF image in memory. mainBundle() gathers
 * both and passes them to the constructor. They stay constant from then on, so their readers need
 * no lock, while mutex_ guards the cached texts and the customized version and channel. gCurrent
 * holds the process-wide bundle under a mutex of its own. isVersionChanged() also reaches the data
 * manager, where the last seen version is kept between runs.
 */
#include "crashreport/env/FNCBundle.h"

#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "crashreport/env/FNCDiagnostics.h"
#include "crashreport/env/FNCHelper.h"
#include "crashreport/store/FNCDataManager.h"
#include "platform/proc/ProcFs.h"
#include "platform/workspace/Workspace.h"

namespace fennic {

namespace {

std::mutex gCurrentMutex;
std::shared_ptr<FNCBundle> gCurrent;

// The build-id in the notes of one loaded segment.
std::optional<std::string> buildIdInNotes(const uint8_t* notes, size_t size) {
  size_t at = 0;
  auto align4 = [](size_t n) { return (n + 3) & ~size_t(3); };
  // Walks notes that each consist of a header, a name and a descriptor, the last two padded to 4
  // bytes. With a 12-byte header, a 4-byte name and a 20-byte build-id at offset 0, name is 12,
  // desc is 16 and next is 36.
  while (at + sizeof(ElfW(Nhdr)) <= size) {
    ElfW(Nhdr) h;
    std::memcpy(&h, notes + at, sizeof h);
    size_t name = at + sizeof h;
    size_t desc = name + align4(h.n_namesz);
    size_t next = desc + align4(h.n_descsz);
    // The order matters: desc must be known to lie within size before size - desc is taken, or the
    // unsigned subtraction would wrap. A note that runs past the segment ends the walk.
    if (desc > size || h.n_descsz > size - desc) break;
    // The name length of 4 counts the terminating zero, so memcmp checks "GNU" together with its
    // terminator.
    if (h.n_type == NT_GNU_BUILD_ID && h.n_namesz == 4 && std::memcmp(notes + name, "GNU", 4) == 0)
      return FNCHelper::hexString(notes + desc, h.n_descsz, true);
    at = next;
  }
  return std::nullopt;
}

}  // namespace

std::string FNCArchitectureName(uint16_t machine) {
  switch (machine) {
    case EM_X86_64: return "x86_64";
    case EM_386: return "i386";
    case EM_AARCH64: return "arm64";
    case EM_ARM: return "arm-unknown";
    case EM_PPC: return "powerpc";
    default: return "unknown";
  }
}

std::optional<FNCExecutableImage> FNCMainExecutableImage() {
  std::optional<FNCExecutableImage> image;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* out = static_cast<std::optional<FNCExecutableImage>*>(data);
        // The loader lists the main program first.
        const ElfW(Phdr)* lowest = nullptr;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& p = info->dlpi_phdr[i];
          if (p.p_type == PT_LOAD && (!lowest || p.p_vaddr < lowest->p_vaddr)) lowest = &p;
        }
        // A nonzero result stops dl_iterate_phdr. Without a loadable segment the image stays unset
        // and the caller gets nothing.
        if (!lowest) return 1;
        // Gives the address of file offset 0, where the ELF header lies. A program linked at a
        // fixed address has dlpi_addr 0, so p_vaddr 0x400000 with p_offset 0 gives 0x400000.
        const uintptr_t base = uintptr_t(info->dlpi_addr + lowest->p_vaddr - lowest->p_offset);
        const auto* header = reinterpret_cast<const unsigned char*>(base);
        FNCExecutableImage img;
        const bool is64 = std::memcmp(header, ELFMAG, SELFMAG) == 0 && header[EI_CLASS] == ELFCLASS64;
        char addr[32];
        // The width counts the "0x" prefix, so 18 leaves 16 digits: 0x400000 prints as
        // "0x0000000000400000" for a 64-bit image.
        std::snprintf(addr, sizeof addr, is64 ? "%#018llx" : "%#010llx", static_cast<unsigned long long>(base));
        img.baseAddress = addr;
        // Stays 0 when the ELF magic is absent, which FNCArchitectureName() turns into "unknown".
        uint16_t machine = 0;
        if (std::memcmp(header, ELFMAG, SELFMAG) == 0)
          std::memcpy(&machine, header + offsetof(ElfW(Ehdr), e_machine), sizeof machine);
        img.arch = FNCArchitectureName(machine);
        // An image may have several note segments; the search ends at the first one that yields a
        // build-id.
        for (int i = 0; i < info->dlpi_phnum && img.uuid.empty(); ++i) {
          const ElfW(Phdr)& p = info->dlpi_phdr[i];
          if (p.p_type != PT_NOTE) continue;
          auto id = buildIdInNotes(reinterpret_cast<const uint8_t*>(info->dlpi_addr + p.p_vaddr), p.p_memsz);
          if (id) img.uuid = *id;
        }
        *out = std::move(img);
        return 1;
      },
      &image);
  return image;
}

// The caller gets a bare reference without a share in ownership. It stays valid only while
// gCurrent or another shared_ptr holds the bundle, so install() can end its life.
FNCBundle& FNCBundle::currentBundle() {
  std::lock_guard g(gCurrentMutex);
  // The bundle is made with the mutex held, so that simultaneous first callers get the same one.
  // mainBundle() must therefore not call currentBundle(), which would lock the same mutex again.
  if (!gCurrent) gCurrent = mainBundle();
  return *gCurrent;
}

void FNCBundle::install(std::shared_ptr<FNCBundle> bundle) {
  std::lock_guard g(gCurrentMutex);
  gCurrent = std::move(bundle);
}

std::shared_ptr<FNCBundle> FNCBundle::mainBundle() {
  platform::proc::ProcFs proc;
  std::string processName = proc.name(::getpid()).value_or("");
  std::string path;
  platform::Dictionary info;
  // Path and dictionary are filled together or both stay empty, as when the executable is in no
  // bundle or the bundle cannot be opened. The process name and executable image are passed on
  // either way.
  if (auto exe = proc.path(::getpid())) {
    if (auto bundlePath = platform::workspace::Bundle::bundlePathOfExecutable(*exe)) {
      if (auto b = platform::workspace::Bundle::atPath(*bundlePath); b.ok()) {
        path = *bundlePath;
        info = b->infoDictionary();
      }
    }
  }
  return std::make_shared<FNCBundle>(path, std::move(info), FNCMainExecutableImage(), processName);
}

// A given store is kept as a plain pointer and not owned, so it must outlive the bundle.
FNCBundle::FNCBundle(std::string bundlePath, platform::Dictionary info, std::optional<FNCExecutableImage> executable,
                     std::string processName, FNCDataManager* store)
    : bundlePath_(std::move(bundlePath)),
      info_(std::move(info)),
      executable_(std::move(executable)),
      processName_(std::move(processName)),
      store_(store) {}

platform::Value FNCBundle::objectValueFromInfoPlist(std::string_view key) const { return info_[key]; }

// slot must be a member guarded by mutex_, which is taken here. A missing key or a value that is
// not text is kept as "", so later calls skip the lookup in that case too.
std::string FNCBundle::cachedText(std::optional<std::string>& slot, std::string_view key) {
  std::lock_guard g(mutex_);
  if (!slot) {
    const std::string* s = info_[key].asString();
    slot = s ? *s : std::string();
  }
  return *slot;
}

std::string FNCBundle::bundleIdentifier() { return cachedText(identifier_, "CFBundleIdentifier"); }
std::string FNCBundle::bundleVer() { return cachedText(version_, "CFBundleShortVersionString"); }
std::string FNCBundle::bundleBuild() { return cachedText(build_, "CFBundleVersion"); }
std::string FNCBundle::applicatiionName() { return cachedText(displayName_, "CFBundleDisplayName"); }

std::string FNCBundle::bundleName() const {
  const std::string* s = info_["CFBundleName"].asString();
  return s ? *s : std::string();
}

std::string FNCBundle::bundleExecutable() const {
  const std::string* s = info_["CFBundleExecutable"].asString();
  return s ? *s : std::string();
}

std::string FNCBundle::ciUUID() {
  std::lock_guard g(mutex_);
  if (ciUUID_) return *ciUUID_;
  const std::string* s = info_[FNCCIUUIDKey].asString();
  FNC_LOG_DEBUG("[Fennic][Debug] Read CIUUID: %@", s ? *s : std::string("(null)"));
  // Unlike cachedText(), a missing value leaves the cache unset, so the next call looks it up and
  // logs again.
  if (s) ciUUID_ = *s;
  std::string answer = s ? *s : std::string();
  FNC_LOG_DEBUG("[Fennic][Debug] Return CIUUID: %@", answer);
  return answer;
}

std::string FNCBundle::executableUUID() const { return executable_ ? executable_->uuid : std::string(); }
std::string FNCBundle::executableArch() const { return executable_ ? executable_->arch : std::string(); }
std::string FNCBundle::executableBaseAddress() const { return executable_ ? executable_->baseAddress : std::string(); }

std::string FNCBundle::customizedVersion() const {
  std::lock_guard g(mutex_);
  return customizedVersion_;
}

void FNCBundle::setCustomizedVersion(std::string version) {
  std::lock_guard g(mutex_);
  customizedVersion_ = std::move(version);
}

std::string FNCBundle::customizedChannel() const {
  std::lock_guard g(mutex_);
  return customizedChannel_;
}

void FNCBundle::setCustomizedChannel(std::string channel) {
  std::lock_guard g(mutex_);
  customizedChannel_ = std::move(channel);
}

// Holds no lock itself, because the methods it calls each lock mutex_, which is not recursive.
// Version "2.1" with build "340" gives "2.1.340".
std::string FNCBundle::fullBundleVersion() {
  if (std::string custom = customizedVersion(); !custom.empty()) return custom;
  std::string version = bundleVer();
  std::string build = bundleBuild();
  if (build.empty()) return version;
  return version.empty() ? build : version + "." + build;
}

bool FNCBundle::isVersionChanged() {
  FNCDataManager& store = store_ ? *store_ : FNCDataManager::sharedManager();
  std::string now = customizedVersion();
  if (now.empty()) now = fullBundleVersion();
  static std::mutex checkMutex;  // two first callers must not both see the change
  // Fetching, comparing and persisting form one step under this mutex, which is shared by all
  // bundles in the process.
  std::lock_guard g(checkMutex);
  platform::Value stored = store.fetchValueForKey(std::string(FNCPersistentAppVersion));
  // A missing or non-text value counts as a change. With "2.1.340" stored and "2.1.341" running,
  // this call stores the new text and returns true; the next finds them equal and returns false.
  const std::string* s = stored.asString();
  if (s && *s == now) return false;
  store.persistValue(platform::Value(now), std::string(FNCPersistentAppVersion));
  return true;
}

}  // namespace fennic
