/*
 * Obtains the installation's GUID from the back end and keeps it together with a record of the
 * device facts it was registered with. registerGUID sends an exchange through the centre: a first
 * registration while there is no GUID, an update once there is one. A good reply leads to the GUID
 * being stored, then the record being written, then the delegate being told on the main queue.
 * userInfoChanged compares that record with the current facts to decide whether to register again.
 * One mutex guards the GUID, the stores and the cached facts.
 */
#include "channel/Identity/ZULPelagonGUIDCertifier.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "channel/Core/ZULPelagonCenter.h"
#include "channel/Core/ZULPelagonError.h"
#include "channel/Core/ZULPelagonMainQueue.h"
#include "channel/Core/ZULPelagonPaths.h"
#include "channel/Wire/ZULPelagonSerialize.h"
#include "components/DornComponents/Foundation/DornUserDefaults.h"
#include "platform/log/Log.h"
#include "platform/root/Root.h"

using platform::dispatch::Queue;
using Lock = std::lock_guard<std::mutex>;

namespace {

constexpr int32_t kGUIDVersion = 3;
constexpr int32_t kRegisterCmd = 3;
constexpr int32_t kUpdateCmd = 4;
constexpr int32_t kRegisterReplyCmd = 10003;

// The saved record's keys, in the order they are compared.
constexpr std::string_view kRecordKeys[] = {"uu", "idv", "ida", "mac", "ver", "dm", "fw",
                                            "jb", "chn", "lc",  "tk",  "ud",  "uid"};

// stat follows symbolic links, so a link to a folder counts as one; a missing path gives false.
bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A missing or empty file gives an empty string, which versionOf turns down.
std::string readFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// "12", "12.5" or "12.5.1" (nothing else on the line but blanks) as three numbers.
std::optional<std::string> versionOf(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.pop_back();
  // Parts that are not given stay 0, so "12" becomes "12.0.0" and "12.5" becomes "12.5.0".
  long parts[3] = {0, 0, 0};
  int count = 0;
  size_t i = 0;
  while (count < 3) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    // The number stops growing once it reaches 1000000, which rules out overflow. In "12345678"
    // the 8 is left unread, is not a dot, and so makes the text invalid.
    long v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && v < 1000000) v = v * 10 + (text[i++] - '0');
    parts[count++] = v;
    if (i == text.size()) break;
    if (text[i] != '.') return std::nullopt;
    ++i;
  }
  if (i != text.size()) return std::nullopt;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%ld.%ld.%ld", parts[0], parts[1], parts[2]);
  return std::string(buffer);
}

// The saved value against the current one: absent saved values count as changed; absent or empty
// current values never do.
bool keyChanged(const platform::Value& saved, const platform::Value& current) {
  if (saved.isNull()) return true;
  if (current.isNull()) return false;
  // A token saved as "abc" and empty now is therefore no change, while one saved empty and "abc"
  // now is.
  if (const std::string* s = current.asString(); s && s->empty()) return false;
  if (const std::string* s = saved.asString()) {
    const std::string* c = current.asString();
    return !c || *c != *s;
  }
  // Numbers are compared by value and not by stored width, so the 16-bit "jb" flag still matches
  // if the file gives it back as a wider integer.
  if (saved.isNumber()) return !current.isNumber() || current.doubleValue() != saved.doubleValue();
  return !(saved == current);
}

}  // namespace

ZULPelagonGUIDCertifier::ZULPelagonGUIDCertifier(ZULPelagonCenter& center) : center_(center.weak_from_this()) {
  ZULPelagonCenterConfiguration& configuration = center.configuration();
  std::string user = platform::root::effectiveUserName();
  // An identifier that the defaults refuse leaves this store without defaults; the loops over the
  // stores skip such a store.
  try {
    standard_.defaults = Defaults::standard(configuration.bundleIdentifier());
  } catch (const std::invalid_argument&) {
    AG_LOG("no standard defaults for the identifier %@", configuration.bundleIdentifier());
  }
  // Stays empty unless the group's folder exists, in which case the record is kept there and not
  // in the home folder.
  std::string container;
  if (auto group = configuration.appGroup(); group && !group->empty()) {
    try {
      std::string path = Defaults::groupContainerPath(*group, user);
      if (isDirectory(path)) {
        container = path;
        appGroup_.defaults = Defaults::suite(*group, user);
      }
    } catch (const std::invalid_argument&) {
      AG_LOG("no defaults suite for the group %@", *group);
    }
  }
  // The data identifier is part of both the key and the record's file name, so centres with
  // different identifiers keep separate GUIDs and records.
  GUIDKey_ = "kDornGUID" + center.dataIdentifier();
  // The group suite is asked first, so a GUID found there wins over one in the standard defaults.
  for (const Store* store : {&appGroup_, &standard_}) {
    if (!store->defaults) continue;
    if (auto guid = store->defaults->string(GUIDKey_); guid && !guid->empty()) {
      GUID_ = *guid;
      break;
    }
  }
  // A configured GUID is adopted only when neither store had one. GUIDKey_ must be set by now,
  // because saveGUID reads and writes under it.
  if (auto extraneous = configuration.extraneousGUID(); extraneous && !extraneous->empty() && !GUID_) saveGUID(*extraneous);
  infoFilePath_ = container.empty() ? platform::root::inHome(ZULPelagonHomeDirectory(), "Library/.pelagongi" + center.dataIdentifier())
                                    : container + "/Library/.pelagongi" + center.dataIdentifier();
}

std::shared_ptr<ZULPelagonGUIDCertifier> ZULPelagonGUIDCertifier::initWithPelagonCenter(ZULPelagonCenter& center) {
  // The certifier has to be owned by a shared pointer from the start, because registering,
  // cancelling and telling the delegate all use shared_from_this.
  return std::shared_ptr<ZULPelagonGUIDCertifier>(new ZULPelagonGUIDCertifier(center));
}

// --- the GUID ----------------------------------------------------------------------------------------

std::optional<std::string> ZULPelagonGUIDCertifier::GUID() const {
  Lock lock(mutex_);
  return GUID_;
}

void ZULPelagonGUIDCertifier::setGUID(std::optional<std::string> guid) {
  Lock lock(mutex_);
  GUID_ = std::move(guid);
}

// A GUID that is already stored wins over the argument: with "A" in a store, saveGUID("B") keeps
// "A", writes it to the other open stores and renews the registration time. Taking on a different
// GUID needs _resetGUID first.
bool ZULPelagonGUIDCertifier::saveGUID(const std::string& guid) {
  std::string value = guid;
  platform::Value previous = objectForKey(GUIDKey_);
  if (const std::string* text = previous.asString(); text && !text->empty()) value = *text;
  // The value in memory is set before the stores are tried, so GUID() returns it for the rest of
  // the run even if storing fails.
  setGUID(value);
  setObject(platform::Value(value), GUIDKey_);
  setObject(platform::Value(platform::Date::now()), kZULPelagonGuidRegistrationTimeKey);
  // A refused write above only marks its store as failed; synchronize gathers those marks, so its
  // result covers the writes as well.
  bool stored = synchronize();
  if (!stored) AG_LOG("GUID: not every store took the GUID");
  return stored;
}

void ZULPelagonGUIDCertifier::_resetGUID() {
  setGUID(std::nullopt);
  removeObjectForKey(GUIDKey_);
  removeObjectForKey(kZULPelagonGuidRegistrationTimeKey);
  synchronize();
}

std::optional<platform::Date> ZULPelagonGUIDCertifier::lastRegisteredTime() const {
  platform::Value stored = objectForKey(kZULPelagonGuidRegistrationTimeKey);
  // A stored value of another type counts as no time at all.
  if (const platform::Date* d = stored.asDate()) return *d;
  return std::nullopt;
}

void ZULPelagonGUIDCertifier::clearLastRegisteredTime() {
  removeObjectForKey(kZULPelagonGuidRegistrationTimeKey);
  synchronize();
}

// The first store that has the key answers, so a value in guid_ hides those in the other two. This
// and the other store helpers take mutex_, which is not recursive, so a caller must not hold it.
platform::Value ZULPelagonGUIDCertifier::objectForKey(std::string_view key) const {
  Lock lock(mutex_);
  for (const Store* store : {&guid_, &appGroup_, &standard_}) {
    if (!store->defaults) continue;
    platform::Value v = store->defaults->object(key);
    if (!v.isNull()) return v;
  }
  return platform::Value();
}

void ZULPelagonGUIDCertifier::setObject(platform::Value value, std::string_view key) {
  Lock lock(mutex_);
  for (Store* store : {&guid_, &appGroup_, &standard_})
    if (store->defaults && !store->defaults->set(key, value)) store->failed = true;
}

void ZULPelagonGUIDCertifier::removeObjectForKey(std::string_view key) {
  Lock lock(mutex_);
  for (Store* store : {&guid_, &appGroup_, &standard_})
    if (store->defaults && !store->defaults->remove(key)) store->failed = true;
}

bool ZULPelagonGUIDCertifier::synchronize() {
  Lock lock(mutex_);
  bool ok = true;
  // Every store counts, the group suite too: a GUID it did not take is reported.
  for (Store* store : {&guid_, &appGroup_, &standard_}) {
    if (!store->defaults) continue;
    // Synchronizes before looking at ok, so one store's failure does not keep the next from being
    // written out.
    bool synced = bool(store->defaults->synchronize());
    ok = ok && synced && !store->failed;
    // The mark is cleared here, so a refused write spoils the result of one synchronize call and
    // not of later ones.
    store->failed = false;
  }
  return ok;
}

void ZULPelagonGUIDCertifier::clearDelegateAndCancel() {
  // Because of shared_from_this this must not be called from the destructor; the captured pointer
  // keeps the certifier alive until the block has run.
  auto self = shared_from_this();
  dorn_dispatch_to_main_queue([self] {
    // tellDelegate looks the delegate up when its own block runs, so a result still waiting on the
    // main queue behind this block goes unheard too.
    self->setDelegate({});
    if (self->pelagonData_)
      if (auto center = self->center_.lock()) center->removePelagonData(self->pelagonData_);
    self->detachExchange();
  });
}

// --- registration ------------------------------------------------------------------------------------

bool ZULPelagonGUIDCertifier::shouldRegisterGUID() {
  if (infoFilePath_.empty()) return true;
  // True while there is no record, as before the first successful registration, and again once a
  // recorded fact differs.
  return userInfoChanged();
}

void ZULPelagonGUIDCertifier::registerGUID() {
  auto self = shared_from_this();
  dorn_dispatch_to_main_queue([self] {
    auto center = self->center_.lock();
    // Without a centre nothing is sent and the delegate is not told.
    if (!center) return;
    // An exchange still under way is withdrawn and loses its delegate, so a repeated call does not
    // leave two of them reporting back.
    if (self->pelagonData_) {
      center->removePelagonData(self->pelagonData_);
      self->detachExchange();
    }
    std::optional<platform::Error> error;
    auto data = self->pelagonDataForRequest(&error);
    if (!data) {
      self->didFailToRegist(error.value_or(ZULPelagonGetError(kZULPelagonGUIDErrorNoExchange, std::nullopt)));
      return;
    }
    // Remembered before the centre gets it, because the callbacks compare against pelagonData_ to
    // tell whether an exchange is the current one.
    self->pelagonData_ = data;
    center->addSuperPelagonData(data);
    center->flushTasks(true);
  });
}

std::shared_ptr<ZULPelagonData> ZULPelagonGUIDCertifier::pelagonDataForRequest(std::optional<platform::Error>* error) {
  ZUL_MIOSGUID::IosUserInfo info = userInfo();
  auto guid = GUID();
  std::vector<uint8_t> body;
  int32_t cmd;
  // An empty GUID is treated like a missing one and leads to a first registration.
  if (guid && !guid->empty()) {
    ZUL_MIOSGUID::CSIosUpdateRegist update;
    update.userInfo = info;
    cmd = kUpdateCmd;
    if (!ZULPelagonSerializeVellObject(update, body)) {
      if (error) *error = ZULPelagonGetError(kZULPelagonGUIDErrorUpdateEncoding, std::nullopt);
      return nullptr;
    }
  } else {
    ZUL_MIOSGUID::CSIosRegist regist;
    regist.userInfo = info;
    cmd = kRegisterCmd;
    if (!ZULPelagonSerializeVellObject(regist, body)) {
      if (error) *error = ZULPelagonGetError(kZULPelagonGUIDErrorRegisterEncoding, std::nullopt);
      return nullptr;
    }
  }
  return std::make_shared<ZULPelagonData>(cmd, body, std::static_pointer_cast<ZULPelagonDataDelegate>(shared_from_this()));
}

void ZULPelagonGUIDCertifier::pelagonDataDidFinish(ZULPelagonData& data) {
  // Keeps the certifier alive until the method returns, whatever the calls below release.
  auto keep = shared_from_this();
  if (!data.responseData()) {
    didFailToRegist(ZULPelagonGetError(kZULPelagonGUIDErrorEmptyResponseData, std::string("GUID: Empty response data")));
  } else {
    acquireGuidFromVectorData(data);
  }
  // An exchange that has been replaced meanwhile must not detach its successor. This comes last
  // because it drops the certifier's own reference to the exchange whose data is read above.
  if (&data == pelagonData_.get()) detachExchange();
}

void ZULPelagonGUIDCertifier::pelagonDataDidFail(ZULPelagonData& data, const platform::Error& error) {
  auto keep = shared_from_this();
  didFailToRegist(error);
  if (&data == pelagonData_.get()) detachExchange();
}

void ZULPelagonGUIDCertifier::acquireGuidFromVectorData(ZULPelagonData& data) {
  const auto& item = data.serverTessik();
  if (!item) {
    didFailToRegist(ZULPelagonGetError(kZULPelagonGUIDErrorNoResponseTessik, std::string("GUID: Response tessik not found")));
    return;
  }
  // Both codes must be 0 and a body present before anything is decoded; one error code stands for
  // all three cases.
  if (item->accessCode != 0 || item->businessCode != 0 || item->body.empty()) {
    didFailToRegist(ZULPelagonGetError(kZULPelagonGUIDErrorResponseCode, std::nullopt));
    return;
  }
  // A register reply (10003), or else an update reply; both carry the GUID at tag 0.
  auto guidOf = [&](auto reply, int64_t failure) -> std::optional<std::string> {
    if (ZULPelagonDeserializeVellObject(reply, item->body)) return reply.guid;
    didFailToRegist(ZULPelagonGetError(failure, std::nullopt));
    return std::nullopt;
  };
  auto decoded = item->cmd == kRegisterReplyCmd ? guidOf(ZUL_MIOSGUID::SCIosRegist(), kZULPelagonGUIDErrorRegisterDecoding)
                                                : guidOf(ZUL_MIOSGUID::SCIosUpdateRegist(), kZULPelagonGUIDErrorUpdateDecoding);
  // guidOf has already told the delegate of the failure, so a second report here would be a
  // duplicate.
  if (!decoded) return;
  const std::string& guid = *decoded;
  if (guid.empty()) {
    didFailToRegist(ZULPelagonGetError(kZULPelagonGUIDErrorEmptyGUID, std::string("GUID: Empty response GUID")));
    return;
  }
  if (!saveGUID(guid)) {
    // The record stays as it was, so the next start registers again.
    didFailToRegist(ZULPelagonGetError(kZULPelagonGUIDErrorNotStored, std::string("GUID: Failed to store the GUID")));
    return;
  }
  // Written only after the GUID is stored, because a matching record is what makes
  // shouldRegisterGUID answer no. If the record cannot be written, the registration still counts
  // as finished and the failure is just logged.
  saveUserInfo();
  didFinishRegisting();
}

void ZULPelagonGUIDCertifier::didFinishRegisting() { tellDelegate(std::nullopt); }
void ZULPelagonGUIDCertifier::didFailToRegist(const platform::Error& error) { tellDelegate(error); }

void ZULPelagonGUIDCertifier::tellDelegate(std::optional<platform::Error> error) {
  auto self = shared_from_this();
  // Queued even when already on the main queue, so the delegate is not called back from inside
  // registerGUID.
  Queue::main().async([self, error = std::move(error)] {
    if (auto d = self->delegate()) d->GUIDCertifierDidRegister(*self, error);
  });
}

void ZULPelagonGUIDCertifier::detachExchange() {
  // The centre may still hold the exchange after the reset below, so its delegate is cleared first
  // to stop further callbacks.
  if (pelagonData_) pelagonData_->setDelegate({});
  pelagonData_.reset();
}

// --- (UserInfo) ----------------------------------------------------------------------------------------

bool ZULPelagonGUIDCertifier::gotUserInfo() const {
  Lock lock(mutex_);
  return gotUserInfo_;
}

ZUL_MIOSGUID::IosUserInfo ZULPelagonGUIDCertifier::userInfo() {
  auto center = center_.lock();
  // What the centre holds is read before the certifier's lock is taken.
  std::optional<std::string> user, token;
  if (center) {
    user = center->customizedUserID();
    token = center->remoteNotificationToken();
  }
  Lock lock(mutex_);
  // These facts are gathered once and then reused, so a later change to the configuration does not
  // show. Without a centre the cache stays unfilled and a later call tries again.
  if (!gotUserInfo_ && center) {
    const ZULPelagonCenterConfiguration& c = center->configuration();
    ZUL_MIOSGUID::IosUserInfo info;
    info.guidVersion = kGUIDVersion;
    info.phoneType = int32_t(c._platform());
    info.subPlatform = int32_t(c._subplatform());
    info.product = int32_t(c._product());
    // This helper and the ones below run with mutex_ held, so they must not lock it themselves;
    // GUID() or objectForKey() called from one of them would lock it twice.
    info.uuid = UUIDString();
    info.mac = MACString();
    ZULPelagon::ZULBuildVersion v = c._buildVersion();
    info.version.major = v.major;
    info.version.minor = v.minor;
    info.version.patch = v.patch;
    info.deviceModel = deviceModel();
    info.firmware = firmware();
    info.breakFlag = _UIDevice_hasAPT() ? 1 : 0;
    info.channel = c._channelID();
    info.lc = c._LCString();
    info.udid = UDID();
    userInfo_ = std::move(info);
    gotUserInfo_ = true;
  }
  // From here on the values are refreshed on each call, since they can change while the process
  // runs.
  userInfo_.identifierForVendor = identifierForVendor();
  userInfo_.advertisingIdentifier = advertisingIdentifier();
  if (center) {
    // A missing user id empties the field, whereas a missing token leaves the last known one in
    // place.
    userInfo_.userId = user.value_or("");
    if (token && !token->empty()) userInfo_.token = *token;
  }
  return userInfo_;
}

platform::Dictionary ZULPelagonGUIDCertifier::dictionaryFromUserInfo() {
  ZUL_MIOSGUID::IosUserInfo info = userInfo();
  // Three 32-bit numbers of at most 11 characters, two dots and the terminator need 36 bytes.
  char version[48];
  std::snprintf(version, sizeof version, "%d.%d.%d", info.version.major, info.version.minor, info.version.patch);
  // The keys must agree with kRecordKeys. One set only here is saved but not compared; one listed
  // only there is absent from the saved record and so counts as changed each time.
  platform::Dictionary d;
  d.set("uu", info.uuid);
  d.set("idv", info.identifierForVendor);
  d.set("ida", info.advertisingIdentifier);
  d.set("mac", info.mac);
  d.set("ver", std::string(version));
  d.set("dm", info.deviceModel);
  d.set("fw", info.firmware);
  d.set("jb", platform::Value(int16_t(info.breakFlag)));
  d.set("chn", info.channel);
  d.set("lc", info.lc);
  d.set("tk", info.token);
  d.set("ud", info.udid);
  d.set("uid", info.userId);
  return d;
}

bool ZULPelagonGUIDCertifier::userInfoChanged() {
  if (infoFilePath_.empty()) return true;
  DornUserDefaults file(infoFilePath_);
  auto saved = file.dictionaryForKey(kZULPelagonUserInfoKey);
  if (!saved) return true;
  platform::Dictionary current = dictionaryFromUserInfo();
  for (std::string_view key : kRecordKeys)
    if (keyChanged((*saved)[key], current[key])) return true;
  return false;
}

bool ZULPelagonGUIDCertifier::saveUserInfo() {
  if (infoFilePath_.empty()) return false;
  DornUserDefaults file(infoFilePath_);
  file.setObject(platform::Value(dictionaryFromUserInfo()), kZULPelagonUserInfoKey);
  bool written = file.synchronize();
  if (!written) AG_LOG("the registration record cannot be written to %@", infoFilePath_);
  return written;
}

std::string ZULPelagonGUIDCertifier::UUIDString() const {
  auto center = center_.lock();
  auto value = center ? center->configuration().customizedUUID() : std::nullopt;
  return value.value_or("");
}

std::string ZULPelagonGUIDCertifier::UDID() const {
  auto center = center_.lock();
  auto value = center ? center->configuration().customizedUDID() : std::nullopt;
  return value.value_or("");
}

std::string ZULPelagonGUIDCertifier::firmware() const { return operatingSystemVersion(); }

std::string ZULPelagonGUIDCertifier::_UIDevice_dornIdentifier() {
  struct utsname names;
  if (::uname(&names) != 0) return std::string();
  // The hardware name as the kernel gives it, for instance "x86_64".
  return names.machine;
}

bool ZULPelagonGUIDCertifier::_UIDevice_hasAPT() {
  // Looked up once per process, so a folder that appears or vanishes later is noticed only after a
  // restart.
  static const bool hasAPT = isDirectory(platform::root::path("/private/var/lib/apt/"));
  return hasAPT;
}

std::optional<std::string> ZULPelagonGUIDCertifier::_UIDevice_wifiMac() {
  static std::mutex mutex;
  static std::optional<std::string> remembered;
  std::lock_guard<std::mutex> lock(mutex);
  // Only an address that was found is remembered; after a failure, or while en0 is missing, the
  // next call searches again.
  if (remembered) return remembered;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  for (struct ifaddrs* a = list; a; a = a->ifa_next) {
    // An entry may come without an address, so that is tested before the family is read. Only
    // AF_PACKET entries have the sockaddr_ll layout used below.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET || !a->ifa_name || std::strcmp(a->ifa_name, "en0") != 0) continue;
    const auto* link = reinterpret_cast<const struct sockaddr_ll*>(a->ifa_addr);
    if (link->sll_halen < 6) continue;
    // Six pairs of digits, five colons and the terminator fill exactly 18 bytes.
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", link->sll_addr[0], link->sll_addr[1],
                  link->sll_addr[2], link->sll_addr[3], link->sll_addr[4], link->sll_addr[5]);
    remembered = text;
    // Leaves the loop without returning, so the list is still freed below.
    break;
  }
  ::freeifaddrs(list);
  return remembered;
}

// Drops the dashes, reads the rest as a hexadecimal number and accepts it when it is not 0, so the
// all-zero UUID is refused. Reading ends at the first character that is not a hex digit; the
// length is not checked.
bool ZULPelagonGUIDCertifier::isUUIDStringValid(const std::optional<std::string>& text) {
  if (!text) return false;
  std::string hex;
  for (char c : *text)
    if (c != '-') hex += c;
  size_t i = 0;
  while (i < hex.size() && std::isspace(static_cast<unsigned char>(hex[i]))) ++i;
  if (i + 1 < hex.size() && hex[i] == '0' && (hex[i + 1] == 'x' || hex[i + 1] == 'X')) i += 2;
  uint64_t value = 0;
  bool digits = false;
  for (; i < hex.size() && std::isxdigit(static_cast<unsigned char>(hex[i])); ++i) {
    digits = true;
    int d = std::isdigit(static_cast<unsigned char>(hex[i])) ? hex[i] - '0' : (std::tolower(hex[i]) - 'a' + 10);
    // A UUID has 32 digits and 64 bits hold 16, so the value sticks at the maximum instead of
    // shifting its top digits out. Otherwise a 1 followed by 31 zeros would end as 0 and be
    // refused.
    value = value > (UINT64_MAX >> 4) ? UINT64_MAX : (value << 4 | uint64_t(d));
  }
  return digits && value != 0;
}

std::string ZULPelagonGUIDCertifier::operatingSystemVersion() {
  // Debian's own file comes first as it can name the point release, such as "12.5". A text like
  // "trixie/sid" is no version and leads on to os-release.
  if (auto v = versionOf(readFirstLine(platform::root::path("/etc/debian_version")))) return *v;
  std::ifstream release(platform::root::path("/etc/os-release"));
  std::string line;
  while (std::getline(release, line)) {
    if (line.rfind("VERSION_ID=", 0) != 0) continue;
    std::string value = line.substr(11);
    // At least two characters are required, so that a lone quote is not taken for both the opening
    // and the closing one. The value "12" in quotes becomes 12 and then 12.0.0.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    if (auto v = versionOf(value)) return *v;
  }
  // Reached when neither file gives a version, so callers get three numbers in any case.
  return "0.0.0";
}
