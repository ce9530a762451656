// Archiving of the message payload classes.
#include <algorithm>
#include <cmath>
#include <ctime>
#include <mutex>
#include <optional>

#include "frameworks/AGCommon/AGFoundVirusMessage.h"
#include "frameworks/AGCommon/AGHandleQuarantineFileMessage.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGQuarantineFileMessage.h"
#include "frameworks/AGCommon/AGScanCriticalError.h"
#include "frameworks/AGCommon/AGScanFolderMessage.h"
#include "frameworks/AGCommon/AGScanningFileMessage.h"
#include "frameworks/AGCommon/AGVirusScanLogMessage.h"
#include "platform/log/Log.h"
#include "platform/root/Root.h"

using platform::Array;
using platform::Value;
using platform::archive::Coder;
using platform::archive::Decoder;

namespace {

// Null entries are skipped, so the array can be shorter than the vector: three items with one null
// give two elements. The size reserved is only an upper bound.
template <class T>
Value arrayOf(const std::vector<std::shared_ptr<const T>>& items) {
  Array a;
  a.reserve(items.size());
  for (auto& i : items)
    if (i) a.emplace_back(platform::ObjectRef(i));
  return Value(std::move(a));
}

// A null reference becomes an empty Value. Unlike an empty optional, such a field still has its
// key passed to encode().
Value objectOrNull(const platform::ObjectRef& o) { return o ? Value(o) : Value(); }

// The archive's value of each type of field a field list holds, and the field read back.
Value archived(int64_t v) { return Value(v); }
// Each arithmetic field type needs an overload of its own: without this one, a uint32_t would
// convert equally well to several of the others and the call would be ambiguous.
Value archived(uint32_t v) { return Value(v); }
Value archived(uint64_t v) { return Value(v); }
Value archived(bool v) { return Value(v); }
Value archived(float v) { return Value(v); }
Value archived(double v) { return Value(v); }
Value archived(const platform::Date& v) { return Value(v); }
Value archived(const std::string& v) { return Value(v); }
// Every string is kept, empty ones too, so positions in the array match those in the vector.
Value archived(const std::vector<std::string>& v) {
  Array a;
  a.reserve(v.size());
  for (auto& s : v) a.emplace_back(s);
  return Value(std::move(a));
}
template <class T>
Value archived(const std::shared_ptr<const T>& v) {
  return objectOrNull(v);
}
template <class T>
Value archived(const std::vector<std::shared_ptr<const T>>& v) {
  return arrayOf(v);
}
// The error travels wrapped in an ErrorObject, which is why AGEnvelopeAllowedClasses() has to add
// that class to the payload classes.
Value archived(const platform::Error& e) { return Value(std::make_shared<platform::ErrorObject>(e)); }

// The type of the member passed as v picks the overload, and so the decode call. A new field type
// needs both an archived() and an unarchive() overload, or the field templates do not compile.
void unarchive(Decoder& d, std::string_view key, int64_t& v) { v = d.decodeInt64(key); }
void unarchive(Decoder& d, std::string_view key, uint32_t& v) { v = d.decodeUInt32(key); }
void unarchive(Decoder& d, std::string_view key, uint64_t& v) { v = d.decodeUInt64(key); }
void unarchive(Decoder& d, std::string_view key, bool& v) { v = d.decodeBool(key); }
void unarchive(Decoder& d, std::string_view key, float& v) { v = d.decodeFloat(key); }
void unarchive(Decoder& d, std::string_view key, double& v) { v = d.decodeDouble(key); }
// Takes the optional itself, while archived() takes the plain Date, because encodeFields() unwraps
// an optional before archiving it.
void unarchive(Decoder& d, std::string_view key, std::optional<platform::Date>& v) { v = d.decodeDate(key); }
void unarchive(Decoder& d, std::string_view key, std::optional<platform::Error>& v) {
  // Cleared first, so that a target already holding an error does not keep it when none is
  // decoded.
  v.reset();
  if (auto e = d.decodeObject<platform::ErrorObject>(key)) v = e->error;
}
void unarchive(Decoder& d, std::string_view key, std::string& v) { v = d.decodeString(key); }
void unarchive(Decoder& d, std::string_view key, std::vector<std::string>& v) {
  v.clear();
  for (const Value& e : d.decodeArray(key)) {
    const std::string* s = e.asString();
    if (!s) {
      // The strings read so far stay in v: from "a", 5, "b" it holds only "a". The decoder's
      // failed state is what tells the caller, and it makes decodeFields() stop.
      d.fail(std::string(key) + " holds a value that is not a string");
      return;
    }
    v.push_back(*s);
  }
}
template <class T>
void unarchive(Decoder& d, std::string_view key, std::shared_ptr<const T>& v) {
  v = d.decodeObject<T>(key);
}
template <class T>
void unarchive(Decoder& d, std::string_view key, std::vector<std::shared_ptr<const T>>& v) {
  v = d.decodeArrayOf<T>(key);
}

// The fields of a class with a field list, in its order; the decode stops at the first that fails.
// An optional field that holds nothing is left out of the archive.
template <class T>
void encodeFields(const T& o, Coder& c) {
  T::Fields::each([&](auto f) {
    const auto& v = o.*f.member;
    // Decided at compile time for each member: a type with has_value(), such as std::optional,
    // takes the first branch, while strings, numbers and shared pointers take the second.
    if constexpr (requires { v.has_value(); }) {
      if (v) c.encode(f.key, archived(*v));
    } else {
      c.encode(f.key, archived(v));
    }
  });
}
template <class T>
void decodeFields(T& o, Decoder& d) {
  // After a failure the object is half filled, with the later fields as they were before. Nothing
  // is returned, so whoever decodes must ask the decoder whether it failed before using the
  // object.
  T::Fields::all([&](auto f) {
    unarchive(d, f.key, o.*f.member);
    return !d.failed();
  });
}

}  // namespace

// --- AGTrojanScanTask ---------------------------------------------------------------------------

void AGTrojanScanTask::encodeWithCoder(Coder& c) const { encodeFields(*this, c); }

void AGTrojanScanTask::initWithCoder(Decoder& d) { decodeFields(*this, d); }

// Compares just the members in the field list, so a field added there joins the archive and this
// comparison at once. Each is compared with its own ==; a shared pointer would compare by address,
// not by content.
bool AGTrojanScanTask::isEqualToTrojanScanTask(const AGTrojanScanTask& o) const {
  return Fields::all([&](auto f) { return this->*f.member == o.*f.member; });
}

// --- AGScanningFileMessage ----------------------------------------------------------------------

void AGScanningFileMessage::encodeWithCoder(Coder& c) const { encodeFields(*this, c); }

void AGScanningFileMessage::initWithCoder(Decoder& d) { decodeFields(*this, d); }

// --- the other payload classes: their field lists ----------------------------------------------

void VirusInfo::encodeWithCoder(Coder& c) const { encodeFields(*this, c); }
// Both directions walk the same list, so a key cannot differ between writing and reading. Renaming
// one still breaks reading of archives written with the old name.
void VirusInfo::initWithCoder(Decoder& d) { decodeFields(*this, d); }

void AGFoundVirusMessage::encodeWithCoder(Coder& c) const { encodeFields(*this, c); }
void AGFoundVirusMessage::initWithCoder(Decoder& d) { decodeFields(*this, d); }

void AGScanFolder::encodeWithCoder(Coder& c) const { encodeFields(*this, c); }
void AGScanFolder::initWithCoder(Decoder& d) { decodeFields(*this, d); }

void AGScanFolderMessage::encodeWithCoder(Coder& c) const { encodeFields(*this, c); }
void AGScanFolderMessage::initWithCoder(Decoder& d) { decodeFields(*this, d); }

void AGScanCriticalError::encodeWithCoder(Coder& c) const { encodeFields(*this, c); }
void AGScanCriticalError::initWithCoder(Decoder& d) { decodeFields(*this, d); }

void AGQuarantineFileMessage::encodeWithCoder(Coder& c) const { encodeFields(*this, c); }
void AGQuarantineFileMessage::initWithCoder(Decoder& d) { decodeFields(*this, d); }

void AGHandleQuarantineFileMessage::encodeWithCoder(Coder& c) const { encodeFields(*this, c); }
void AGHandleQuarantineFileMessage::initWithCoder(Decoder& d) { decodeFields(*this, d); }

void AGVirusScanLogMessage::encodeWithCoder(Coder& c) const { encodeFields(*this, c); }
void AGVirusScanLogMessage::initWithCoder(Decoder& d) { decodeFields(*this, d); }

namespace {

// Local time "yyyy/MM/dd HH:mm:ss".
std::string localTime(const platform::Date& date) {
  // floor() keeps times before 1970 in the right second: -0.5 becomes -1, where a bare cast would
  // give 0.
  time_t t = time_t(std::floor(date.unixSeconds()));
  struct tm parts {};
  // localtime_r() fills the caller's struct, so threads do not share a buffer as they would with
  // localtime(). The zone is that of the running process.
  localtime_r(&t, &parts);
  char text[32];
  strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &parts);
  return text;
}

}  // namespace

// An unknown type gives an empty string, never null; detailDescription() relies on this when it
// reads the first character to choose its fallback.
const char* AGVirusScanLogMessage::scanTypeText(int64_t type) {
  switch (type) {
    case 0: return "闪电查杀";
    case 1: return "全盘查杀";
    case 2: return "指定位置查杀";
    case 3: return "实时防护";
    default: return "";
  }
}

std::string AGVirusScanLogMessage::detailDescription() const {
  using platform::log::format;
  std::string text;
  text += "扫描时间：" + (scanBeginTime ? localTime(*scanBeginTime) : std::string("未知")) + "\n";
  text += std::string("扫描类型：") + (*scanTypeText(scanType) ? scanTypeText(scanType) : "其它") + "\n";
  text += std::string("扫描结果：") + (virusData.empty() ? "无风险" : "有风险") + (isCancled ? "（扫描被取消）" : "") + "\n";
  // Type 3, real-time protection, gets no line for the time taken. Otherwise one decimal is shown,
  // so 12.34 seconds reads 12.3.
  if (scanType != 3) text += format("扫描耗时：%.1f秒\n", scanCostSeconds);
  if (scanFileNum > 0) text += format("扫描文件数：%llu个\n", scanFileNum);
  // The threats of the row: the list itself (the counters of the application's summaries stay 0).
  text += format("发现风险文件：%llu个\n", uint64_t(std::max<size_t>(virusData.size(), foundVirusNum)));
  if (handleVirusSucNum > 0) text += format("已处理：%llu个\n", handleVirusSucNum);
  // Counts the threats written, not positions in the list: with a null entry between two threats,
  // they are still numbered 1 and 2.
  size_t n = 0;
  for (const auto& v : virusData) {
    if (!v) continue;
    text += format("\n%lu. %@\n", uint64_t(++n), platform::root::systemPath(v->virusFilePath));
    // The null test must come before the name is read; a missing virusInfo and an empty name both
    // give the fallback text.
    std::string name = v->virusInfo && !v->virusInfo->virusName.empty() ? v->virusInfo->virusName : "未知类型";
    text += "    病毒名称：" + name + "\n";
    if (!v->virusFileMd5.empty()) text += "    文件MD5：" + v->virusFileMd5 + "\n";
    if (!v->scanModule.empty()) text += "    检测来源：" + v->scanModule + "\n";
  }
  return text;
}

// --- registry -----------------------------------------------------------------------------------

namespace {

// Every payload class an envelope may carry: what is registered with the archive and what secure
// decoding allows are this one list.
template <class... Classes>
struct PayloadClassList {
  static void registerAll() { (platform::archive::registerClass<Classes>(), ...); }
  // className() is called on a temporary of each class, so every class in the list must be
  // default-constructible.
  static platform::archive::AllowedClasses names() { return {Classes().className()...}; }
};
using AGPayloadClassList =
    PayloadClassList<AGTrojanScanTask, AGScanningFileMessage, VirusInfo, AGFoundVirusMessage, AGScanFolder,
                     AGScanFolderMessage, AGScanCriticalError, AGQuarantineFileMessage, AGHandleQuarantineFileMessage,
                     AGVirusScanLogMessage>;

}  // namespace

void AGRegisterPayloadClasses() {
  static std::once_flag once;
  // Threads arriving during the first call wait until it has finished, so on return the classes
  // are registered for every caller.
  std::call_once(once, [] { AGPayloadClassList::registerAll(); });
}

const platform::archive::AllowedClasses& AGEnvelopeAllowedClasses() {
  AGRegisterPayloadClasses();
  // Allocated once and never deleted, so the reference stays valid even while static objects are
  // being destroyed at exit.
  static const auto& classes = *new platform::archive::AllowedClasses([] {
    auto names = AGPayloadClassList::names();
    names.insert(platform::ErrorObject(platform::Error()).className());  // an error inside a payload
    return names;
  }());
  return classes;
}

// Also registered at start-up whenever this object file is linked in.
namespace {
// Runs during static initialisation, whose order across source files is not fixed. Initialisers
// elsewhere cannot count on it and must call AGRegisterPayloadClasses() themselves; the once flag
// makes the repeat harmless.
[[maybe_unused]] const bool registered = [] {
  AGRegisterPayloadClasses();
  return true;
}();
}  // namespace
