/*
 * Builds the package that uploads crash reports and keeps the stored file in step with the
 * outcome. vellModel loads the stored reports, holds the oldest back in leftover_ when there are
 * too many, fills in the live report and appends it; persistModel and uploadAccepted then rely on
 * leftover_, so vellModel has to run first. Filling a report gathers device, bundle, session and
 * user values and, after a crash, attachments that include a readable crash log. The console log
 * functions at the end turn log entries into bounded text.
 */
#include "crashreport/crashmodule/FNCCrashLogic.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "crashreport/core/FNCEnvironmentInfo.h"
#include "crashreport/core/FNCSDKManager.h"
#include "crashreport/crash/capture/FNCCrashReport.h"
#include "crashreport/env/FNCBundle.h"
#include "crashreport/env/FNCDevice.h"
#include "crashreport/env/FNCDiagnostics.h"
#include "crashreport/env/FNCHelper.h"
#include "crashreport/logging/FNCLogger.h"
#include "crashreport/tracker/FNCVospelTracker.h"

namespace fennic {

using platform::Array;
using platform::Dictionary;
using platform::Value;

namespace {

// A value that does not hold a report gives 0 and so sorts before reports with a positive time.
int64_t crashTimeOf(const Value& v) {
  auto r = v.objectAs<FNCExceptionUpload>();
  return r ? r->crashTime : 0;
}

// An empty value leaves the map untouched, so an entry that the report already carried under this
// key stays.
void setIfPresent(Dictionary& map, const char* key, const std::string& value) {
  if (!value.empty()) map.set(Value(std::string(key)), Value(value));
}

// Values that are neither text nor number give an empty string, which setIfPresent then skips.
std::string text(const Value& v) {
  if (const std::string* s = v.asString()) return *s;
  if (v.isNumber()) return std::to_string(v.int64Value());
  return std::string();
}

// A number, or a text that holds one (the start time is stored as text).
int64_t milliseconds(const Value& v) {
  if (v.isNumber()) return v.int64Value();
  if (const std::string* s = v.asString()) return std::strtoll(s->c_str(), nullptr, 10);
  return 0;
}

// Copies the bytes as they are; no conversion or check of the encoding takes place.
platform::Data utf8(const std::string& s) { return platform::Data(s.begin(), s.end()); }

std::shared_ptr<FNCAttachment> attachment(const char* name, const std::string& content) {
  auto a = FNCAttachment::object();
  a->type = kFNCAttachmentTypeText;
  a->fileName = std::string(name);
  a->data = utf8(content);
  return a;
}

// A report without a type does not count as a crash, so it gets no crash.log and the delegate is
// not asked for an attachment.
bool isCrashType(const std::optional<std::string>& type) {
  return type && (*type == FNCCrashTypeNormal || *type == FNCCrashTypeMerged);
}

// The second number is a length, not an end: three entries from the start give "{0, 3}".
std::string rangeText(size_t location, size_t length) {
  return "{" + std::to_string(location) + ", " + std::to_string(length) + "}";
}

// The system's Foundation version number: systems up to 1299 keep a system log per process that
// the console text is read from. This system is newer in that sense.
constexpr double kFoundationVersionNumber = 1300;

}  // namespace

// The model may be null; the package then holds stored reports alone.
FNCCrashLogic::FNCCrashLogic(std::shared_ptr<FNCExceptionUpload> model, FNCRequestEnvironment env)
    : FNCCommonUploadLogic(env), crashModel_(std::move(model)) {}

std::shared_ptr<FNCCrashLogic> FNCCrashLogic::initWithExceptionModel(std::shared_ptr<FNCExceptionUpload> model,
                                                                     FNCRequestEnvironment env) {
  return std::make_shared<FNCCrashLogic>(std::move(model), env);
}

int FNCCrashLogic::persistType() const { return FNCPersistenceTypeCrash; }
std::string FNCCrashLogic::vellCMDString() const { return std::to_string(FNCCrashRequestCMD); }

// A report set on this object takes precedence over the shared one, and generateCrashLog reads its
// threads, registers and images through here.
FNCCrashReport& FNCCrashLogic::crashReport() const { return report_ ? *report_ : FNCCrashReport::sharedReport(); }

// The flag, not the pointer, decides: a null config that was set on purpose is returned as null
// and does not fall back to the manager's.
std::shared_ptr<const FNCSDKConfig> FNCCrashLogic::config() const {
  if (hasConfig_) return config_;
  return FNCSDKManager::sharedManager().config();
}

// Splits the stored reports by age. They are sorted by crash time, the newest
// kFNCMaxStoredExceptions go into the package, and the older ones wait in leftover_ for a later
// job. Reports with equal times keep their stored order.
std::shared_ptr<FNCExceptionUploadPackage> FNCCrashLogic::exceptionUploadPackage() {
  FNC_LOG_DEBUG("[Fennic][Info] exception upload package");
  auto package = FNCExceptionUploadPackage::object();
  Value stored = environment().theStore().fetchObjWithKey(persistFileKey(), persistType());
  Array list;
  // The list is copied, and it stays empty when nothing is stored or the stored package has no
  // list.
  if (auto p = stored.objectAs<FNCExceptionUploadPackage>(); p && p->list) list = *p->list;
  // Elements that are not reports count as time 0, which keeps the order a strict one.
  std::stable_sort(list.begin(), list.end(),
                   [](const Value& a, const Value& b) { return crashTimeOf(a) < crashTimeOf(b); });
  // Starts afresh, so that reports held back by an earlier call are not written to the file again.
  leftover_.clear();
  if (list.size() > kFNCMaxStoredExceptions) {
    const size_t count = list.size();
    // If the store holds three more than the maximum, dropped is 3: the entries at 0 to 2 are held
    // back and the package starts with the entry at 3.
    const size_t dropped = count - kFNCMaxStoredExceptions;
    FNC_LOG_DEBUG("[Fennic][Debug] ExceptionUploadPackage crash count : %@ is %@ more than max : %@\nstart delete",
                  count, dropped, kFNCMaxStoredExceptions);
    FNC_LOG_DEBUG("[Fennic][Debug] Ignore Range : %@ \n Reportering Range : %@\n", rangeText(0, dropped),
                  rangeText(dropped, kFNCMaxStoredExceptions));
    // These reports are kept, not lost, in spite of the counter's name. The copy has to come
    // before the erase, which removes them from the list.
    leftover_.assign(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(dropped));
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(dropped));
  }
  package->list = std::move(list);
  return package;
}

std::shared_ptr<FNCVellObjectV2> FNCCrashLogic::vellModel() {
  // The package is built once. Building it again would fill the live report a second time and ask
  // the delegate for its attachment again.
  if (package_) return package_;
  package_ = exceptionUploadPackage();
  if (crashModel_) {
    // Only the live report is filled; the stored ones go out as they were read.
    fillReport(*crashModel_);
    // The live report is added after the limit was applied, so the package can hold one more than
    // kFNCMaxStoredExceptions. The list always exists here because exceptionUploadPackage sets it,
    // even when it is empty.
    package_->list->emplace_back(platform::ObjectRef(crashModel_));
  }
  return package_;
}

// Gives the package to keep on disk when it must differ from the one being sent. Null means that
// nothing was held back, or that vellModel has not run yet.
std::shared_ptr<FNCVellObjectV2> FNCCrashLogic::persistModel() {
  if (leftover_.empty() || !package_) return nullptr;
  // The file keeps the reports that this package leaves out, for the next job.
  auto whole = FNCExceptionUploadPackage::object();
  // The held-back reports are the oldest, so putting them first keeps the stored reports in time
  // order.
  Array list = leftover_;
  for (const auto& v : *package_->list) list.push_back(v);
  whole->list = std::move(list);
  return whole;
}

// Runs the accepted_ callback first, then takes the sent reports out of storage: the file is
// deleted if nothing was held back, and otherwise replaced by one with just the held-back reports.
void FNCCrashLogic::uploadAccepted() {
  if (accepted_) accepted_();
  if (leftover_.empty()) {
    // At once, not behind the file queue: after a crash the process may end any moment from now
    // (the live report's wait is bounded, its queues may be stalled by the crashed thread), and a
    // file left behind would be sent again by the next start.
    environment().theStore().deleteFileWithKeyNow(persistFileKey(), persistType());
    return;
  }
  auto rest = FNCExceptionUploadPackage::object();
  rest->list = leftover_;
  // The completion callback captures the store pointer and a copy of the key instead of this
  // object, so it does not depend on this object still existing when it runs. The store itself
  // must live until then.
  FNCDataManager* store = &environment().theStore();
  const std::string key = persistFileKey();
  // Saving takes two steps: the package is written first, and the name handed back is stored under
  // the key only if that worked. On failure the callback just logs and leaves the key alone.
  store->persistObj(Value(platform::ObjectRef(rest)), persistType(), false,
                    [store, key](const std::optional<std::string>& name, bool ok) {
                      if (ok && name) store->persistValue(Value(*name), key);
                      else FNC_LOG_ALWAYS("[Fennic][Error] Persistent exception info failed");
                    });
}

// The outcome is only logged here; no state changes and nothing is tried again.
void FNCCrashLogic::persistentSuccessed(bool success) {
  if (!success) FNC_LOG_ALWAYS("[Fennic][Error] Persistent exception info failed");
  else FNC_LOG_DEBUG("[Fennic][Info] Persistent exception info successed");
}

void FNCCrashLogic::reportSuccessed(bool success) {
  if (!success) FNC_LOG_ALWAYS("[Fennic][Error] Report exception info failed");
  else FNC_LOG_DEBUG("[Fennic][Info] Report exception info successed");
}

// Completes the live report in place. The user and device identifiers are set first because the
// crash log, built near the end through attachmentsFor, prints them from the same object. The
// value map is collected in a local copy and assigned last.
void FNCCrashLogic::fillReport(FNCExceptionUpload& report) {
  FNCDataManager& store = environment().theStore();
  std::string user = store.fetchStringForKey(std::string(FNCTemporaryValueUserId));
  // A missing user id is replaced by "Unknown", so the field is never empty after this.
  report.userid = user.empty() ? std::string("Unknown") : user;
  report.deviceId = environment().theDevice().deviceIdentifier();
  report.gatewayIp = store.fetchStringForKey(std::string(FNCPersistentGatewayIP));

  Dictionary values = valueMapFor(report);

  auto session = FNCAppSession::object();
  session->sessionId = store.fetchStringForKey(std::string(FNCTemporaryValueSessionId));
  session->events = Array();
  report.session = session;

  FNCBundle& bundle = environment().theBundle();
  auto app = FNCAppInfo::object();
  app->arch = bundle.executableArch();
  app->baseAddr = bundle.executableBaseAddress();
  app->name = bundle.processName();
  app->UUID = bundle.executableUUID();
  report.appInfo = app;

  // The tag, the delegate's attachment, the user's key values and the attached files go only into
  // reports of a real crash.
  if (isCrashed_) {
    // Only a numeric tag is sent; a tag stored as text or not at all leaves C01 out.
    if (Value tag = store.fetchValueForKey(std::string(FNCTemporaryValueTag)); tag.isNumber())
      values.set(Value("C01"), Value(std::to_string(tag.uint64Value())));
    auto cfg = config();
    // The delegate is asked for crash types only, and it gets a copy of the data. Missing name or
    // reason becomes empty text, while a missing stack has no entry at all.
    if (isCrashType(report.type) && cfg && cfg->delegate) {
      FNCException e;
      e.name = report.expName.value_or("");
      e.reason = report.expMessage.value_or("");
      if (report.callStack) e.userInfo.set(Value("callStack"), Value(*report.callStack));
      if (report.allStacks) e.userInfo.set(Value("allCallStack"), Value(*report.allStacks));
      if (auto attached = cfg->delegate->attachmentForException(e); attached && !attached->empty()) {
        values.set(Value("attachDatas"), Value(*attached));
        FNC_LOG_DEBUG("[Fennic][Info] Attachment : %@", *attached);
      }
    }
    // The user's own entries are set last, after the built-in keys and the attachment text.
    const Value user = store.fetchValueForKey(std::string(FNCTemporaryValueUserKeyValue));
    if (const Dictionary* entries = user.asDictionary())
      for (const auto& [k, v] : *entries) values.set(k, v);
    report.attaches = attachmentsFor(report);
  }
  report.valueMap = std::move(values);
}

// Starts from a copy of the values the report already has and adds to it, so the report itself is
// not changed here. Most entries are skipped when their source is empty.
Dictionary FNCCrashLogic::valueMapFor(const FNCExceptionUpload& report) {
  FNCDataManager& store = environment().theStore();
  FNCDevice& device = environment().theDevice();
  FNCBundle& bundle = environment().theBundle();
  Dictionary values = report.valueMap ? *report.valueMap : Dictionary();
  setIfPresent(values, "A5", device.cpuArch());
  setIfPresent(values, "A9", device.freeMemeory());
  setIfPresent(values, "A1", device.totalMemeory());
  setIfPresent(values, "A11", device.freeDiskSpace());
  setIfPresent(values, "A2", device.totalDiskSpace());
  // Unlike the optional entries around them, these two are written in both cases, so "false" and
  // "0" are real answers rather than gaps.
  values.set(Value("A13"), Value(device.isJailBreak() ? "true" : "false"));
  values.set(Value("F01"), Value(FNCHelper::isTheAppStoreEnvironment() ? "1" : "0"));
  setIfPresent(values, "A23", bundle.fullBundleVersion());
  FNCEnvironmentInfo* info = environment().environmentInfo;
  // This owner keeps the shared object alive for as long as the raw pointer info is used, down to
  // the networkAPN call below.
  std::shared_ptr<FNCEnvironmentInfo> shared;
  if (!info) {
    shared = FNCEnvironmentInfo::sharedInfo();
    info = shared.get();
  }
  const int64_t event = info ? info->lastEvent() : 0;
  // Events 1 and 5 give "1". Any other event, as well as a missing info object, whose event counts
  // as 0, gives "0".
  values.set(Value("A36"), Value(event == 1 || event == 5 ? "1" : "0"));
  // Entries saved from the last session are set after the device values above and before A18, A17
  // and the others below, so the order decides which value is set last when keys coincide.
  const Value last = store.fetchValueForKey(std::string(FNCTemporaryValueLastSessionUseInfo));
  if (const Dictionary* entries = last.asDictionary())
    for (const auto& [k, v] : *entries) values.set(k, v);
  if (Value start = store.fetchValueForKey(std::string(FNCTemporaryValueSDKStartTime)); !start.isNull())
    setIfPresent(values, "A18", text(start));
  setIfPresent(values, "A17", device.countryCode());
  setIfPresent(values, "A37", info ? info->networkAPN() : std::string());
  setIfPresent(values, "C04_SDK_INFO", FNCHelper::componentInfos());
  setIfPresent(values, "productIdentify", bundle.ciUUID());
  return values;
}

// Collects the text files for a crash. The tracker log is added in every case, the crash log only
// for crash types, and the logger and memory texts only when their source returns something.
Array FNCCrashLogic::attachmentsFor(const FNCExceptionUpload& report) {
  Array out;
  out.emplace_back(platform::ObjectRef(attachment("vospellog.txt", FNCVospelTracker::trackLog())));
  if (isCrashType(report.type)) {
    std::string log = generateCrashLog();
    FNC_LOG_DEBUG("[Fennic][Debug] crashLog : %@", log);
    out.emplace_back(platform::ObjectRef(attachment("crash.log", log)));
  }
  if (auto ring = FNCLogger::logs()) out.emplace_back(platform::ObjectRef(attachment("fenniclog.txt", *ring)));
  // The console text needs both a version of at most 1299 and the config switch; with the constant
  // at 1300 the condition is false.
  auto cfg = config();
  if (kFoundationVersionNumber <= 1299 && cfg && cfg->consolelogEnable)
    out.emplace_back(platform::ObjectRef(attachment("consolelog.txt", FNCConsoleLog::logs())));
  if (auto memory = environment().theDevice().getProcessMemoryInfo())
    out.emplace_back(platform::ObjectRef(attachment("meminfo.txt", *memory)));
  return out;
}

// Writes the crash as one readable text. The exception details come from crashModel_, while
// threads, registers and images come from crashReport(), so both must describe the same crash.
std::string FNCCrashLogic::generateCrashLog() {
  FNCDataManager& store = environment().theStore();
  FNCDevice& device = environment().theDevice();
  FNCBundle& bundle = environment().theBundle();
  // Stands in when there is no model: its unset fields print as empty text or leave their line
  // out.
  const FNCExceptionUpload empty;
  const FNCExceptionUpload& r = crashModel_ ? *crashModel_ : empty;
  std::string s;
  s += "Hardware Model: " + device.hardwareModel() + "\n";
  s += "Process: " + bundle.processName() + " [" + std::to_string(getpid()) + "]\n";
  s += "Path: " + bundle.bundlePath() + "/Contents/Resources\n";
  s += "Identifier: " + bundle.bundleIdentifier() + "\n";
  s += "Version: " + bundle.fullBundleVersion() + "\n";
  s += "Code Type: X86_64\n";
  s += "Parent Process: " + FNCHelper::getParentProcessName() + " [" + std::to_string(FNCHelper::getParentProcessId()) +
       "]\n\n";
  s += "Date/Time: " + FNCHelper::getFullTimeMsStr() + "\n";
  s += "OS Version: " + device.fullSystemVersion() + "\n";
  s += "Report Version: 11\n\n";
  // The time is stored in milliseconds and the integer division drops the fraction: 1700000000123
  // becomes 1700000000 seconds. A missing or zero start leaves the line out.
  if (int64_t start = milliseconds(store.fetchValueForKey(std::string(FNCTemporaryValueSDKStartTime))); start > 0)
    s += "SDK start time: " + FNCHelper::getFullTimeStrBy(static_cast<double>(start / 1000)) + "\n";
  s += "TRELM SDK Version: " + FNCSDKManager::userFriendlyVersion() + "\n";
  if (r.userid && !r.userid->empty()) s += "TRELM user id : " + *r.userid + "\n";
  if (r.deviceId && !r.deviceId->empty()) s += "TRELM DeviceId: " + *r.deviceId + "\n";
  // The application identifier of this start (sent in every request's header as well); the line
  // is named a key, but no key of the SDK's settings ever goes here.
  s += "TRELM APP KEY: " + store.fetchStringForKey(std::string(FNCTemporaryValueAppId)) + "\n\n";
  s += "Last Exception :\n" + r.callStack.value_or("") + "\n------\n\n";
  s += "Exception Type: " + r.expName.value_or("") + " " + r.expMessage.value_or("") + "\n";
  s += "Exception Codes: fault addr: " + r.expAddr.value_or("") + "\n";

  FNCCrashReport& report = crashReport();
  if (report.crashedThread)
    s += "Crashed Thread: " + std::to_string(report.crashedThread->index) + " " + report.crashedThread->name + "\n\n";
  for (const auto& t : report.threads()) {
    if (!t->name.empty()) s += "Thread " + std::to_string(t->index) + " Name: " + t->name + "\n";
    else s += "Thread " + std::to_string(t->index) + "\n";
    for (const auto& line : t->callStackSymbols()) s += line + "\n";
    s += "\n";
  }
  s += report.threadState();
  s += "\n";
  s += "\nBinary Images:\n";
  const std::string process = bundle.processName();
  for (const auto& image : report.images()) {
    // Each address is padded to at least ten characters, prefix included, so 0x400000 gets two
    // spaces in front. Two full 64-bit addresses with separators take 40 characters, which fits
    // the buffer.
    char range[64];
    std::snprintf(range, sizeof range, "%#10llx - %#10llx ", static_cast<unsigned long long>(image->baseAddress),
                  static_cast<unsigned long long>(image->endAddress));
    s += range;
    // The image with the same name as the process gets the "appinfo:" prefix, which sets the
    // program itself apart from its libraries.
    s += (image->name == process ? "appinfo:" : " ") + image->arch + " <" + image->uuid + "> " + image->name + "\n";
    FNC_LOG_DEBUG("[Fennic][Info] crashLog modulename: %@", image->name);
  }
  s += "\n";
  FNC_LOG_DEBUG("[Fennic][Info] crashLogString: %@", s);
  return s;
}

// ---- the console text -------------------------------------------------------------------------

namespace {

// Counts UTF-16 units in UTF-8 text by looking at lead bytes only. A four-byte character counts as
// two units, a surrogate pair, and shorter ones as one: characters of 1, 3 and 4 bytes together
// give 1 + 1 + 2 = 4.
size_t utf16Length(const std::string& s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // A byte that is no valid lead counts as one unit and moves on by one, so the loop always
    // advances. A character cut off at the end just carries the index past the size.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    n += len == 4 ? 2 : 1;
    i += len;
  }
  return n;
}

std::string lower(std::string s) {
  // The cast is needed because std::tolower is undefined for negative values other than EOF, which
  // bytes above 0x7f would be where char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Formats an entry as "date sender[PID]: message", with the date in the local time zone. Without a
// date the line starts with the space.
std::string FNCConsoleLog::logContent(const FNCConsoleLog& entry) {
  std::string date;
  if (entry.date) {
    const double t = *entry.date;
    const time_t seconds = static_cast<time_t>(t);
    // The fraction of a second is cut to whole milliseconds, so a time ending in .5 prints as
    // .500.
    const int millis = static_cast<int>((t - static_cast<double>(seconds)) * 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis);
    date = buf;
  }
  return date + " " + entry.sender + "[" + entry.PID + "]: " + entry.messageText;
}

// Keeps the newest part of the log, taking the input as ordered oldest first. It walks back from
// the end, stops at 200 entries or before the line that would pass 30000 UTF-16 units, and puts
// the lines back in their original order.
std::string FNCConsoleLog::logs(const std::vector<FNCConsoleLog>& entries) {
  constexpr size_t kMaxEntries = 200;
  constexpr size_t kMaxLength = 30000;
  // With 250 entries first is 50, so the walk covers 249 down to 50.
  const size_t first = entries.size() > kMaxEntries ? entries.size() - kMaxEntries : 0;
  std::vector<std::string> taken;
  size_t total = 0;
  // The test compares before it decrements, so index first is still visited and an empty list
  // never enters the body.
  for (size_t i = entries.size(); i-- > first;) {
    std::string line = logContent(entries[i]);
    const size_t length = utf16Length(line);
    // Stops instead of skipping, so the text has no gap in the middle. If the newest line alone is
    // too long, the result is empty. Line breaks are not counted, so 200 lines can exceed the
    // limit by up to 398 units.
    if (total + length > kMaxLength) break;
    total += length;
    taken.push_back(std::move(line));
  }
  std::string out;
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    if (!out.empty()) out += "\r\n";
    out += *it;
  }
  return out;
}

// Supplies no entries, so the logs() overload without arguments returns empty text.
std::vector<FNCConsoleLog> FNCConsoleLog::allLogMessagesForCurrentProcess() { return {}; }

std::string FNCConsoleLog::logs() { return logs(allLogMessagesForCurrentProcess()); }

// Ignores case and searches the whole formatted line, so the date, sender and PID can match as
// well as the message. An empty search text matches every entry.
std::vector<FNCConsoleLog> FNCConsoleLog::searchResultOfLog(const std::vector<FNCConsoleLog>& entries,
                                                           const std::string& text) {
  std::vector<FNCConsoleLog> out;
  const std::string needle = lower(text);
  for (const auto& e : entries)
    if (lower(logContent(e)).find(needle) != std::string::npos) out.push_back(e);
  return out;
}

}  // namespace fennic
