/*
 * Answers the parental-control messages: filter switch and status, computer time, rest interval
 * and bind polling. Each message is looked up in the script first, whose entry can replace the
 * reply or force an error; otherwise the answer comes from state kept in memory and written to a
 * plist. Two timer chains run on the options' queue, one adding up usage per day and one asking
 * the backend whether the device is bound. Blocks put on the queue carry a shared alive flag, and
 * polling steps also carry a generation number, so work left from an earlier round stops by
 * itself.
 */
#include "peers/AGMonitor/AGMonitorParentalControl.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/Client/AGDateHelpers.h"
#include "peers/AGMonitor/AGMonitorStandin.h"
#include "peers/AGMonitor/support/PeerSupport.h"
#include "peers/backend/testing/ControlClient.h"
#include "platform/app/OSVersion.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/fs/FileSystem.h"
#include "platform/log/Log.h"
#include "platform/plist/Plist.h"
#include "platform/root/Root.h"

using platform::Dictionary;
using platform::Value;

namespace {

constexpr const char* kAppGroup = "Q7XW2LM4PZ.com.veltrano.Aegiron";
constexpr const char* kChannelGUIDKey = "kDornGUID";

// Percent-escapes each byte outside the unreserved set, high half first. A slash is 0x2F, so
// digits 2 and 15 give %2F. The bytes are read as unsigned, since a negative value would be
// invalid for isalnum and as an index.
std::string urlEscaped(const std::string& text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// A missing, non-numeric or negative value gives the fallback; zero is accepted as it stands.
double secondsOr(const Dictionary& d, std::string_view key, double fallback) {
  auto v = d[key].asDouble();
  return v && *v >= 0 ? *v : fallback;
}

}  // namespace

AGMonitorParentalControl::AGMonitorParentalControl(Options options)
    : options_(std::move(options)), statePath_(options_.statePath.empty() ? defaultStatePath() : options_.statePath) {
  pollInterval_ = options_.pollInterval;
  (void)platform::fs::createDirectories(platform::fs::deletingLastPathComponent(statePath_));
  load();
}

AGMonitorParentalControl::~AGMonitorParentalControl() {
  *alive_ = false;
  // The empty sync waits for blocks already on the queue to finish before the members go; those
  // that start now see the cleared flag. It is skipped on the queue itself, where it would wait
  // for itself.
  if (!options_.queue.isCurrent()) options_.queue.sync([] {});
}

std::string AGMonitorParentalControl::defaultStatePath() {
  return platform::root::inHome(platform::root::homeOf(platform::root::effectiveUserName()),
                                "Library/Application Support/com.veltrano.Aegiron.monitor/ParentalControl.plist");
}

// No value means the backend gave no usable answer, which is different from a binding whose bound
// is false. pollAnswered depends on this: only the second ends the mode.
std::optional<AGMonitorBinding> AGMonitorParentalControl::askBackend(const std::string& backend, const std::string& guid) {
  auto r = backend::controlRequest(backend, "GET", "/binding?format=plist&guid=" + urlEscaped(guid), "",
                                   std::chrono::seconds(5));
  if (r.status != 200) return std::nullopt;
  auto decoded = platform::plist::decode(std::string_view(r.body));
  if (!decoded || !decoded.value().isDictionary()) return std::nullopt;
  const Value& d = decoded.value();
  AGMonitorBinding binding;
  binding.bound = d["bound"].boolValue();
  binding.bindInfo = AGPCMBindInfo::fromDictionary(*d.asDictionary());
  // A unionId at the top level takes precedence over whatever fromDictionary found.
  if (const std::string* unionID = d["unionId"].asString()) binding.bindInfo.unionID = *unionID;
  return binding;
}

// --- state ------------------------------------------------------------------------------------

void AGMonitorParentalControl::load() {
  auto state = platform::defaults::UserDefaults::atPath(statePath_);
  filterEnabled_ = state->object("filterEnabled").boolValue();
  totalFilterCount_ = state->object("totalFilterCount").uint64Value();
  restInterval_ = state->object("restInterval").int64Value();
  // Entries whose key is not text or whose value is not a number are skipped.
  if (auto usage = state->dictionary("usage"))
    for (auto& [key, value] : *usage)
      if (const std::string* day = key.asString(); day && value.isNumber()) usage_[*day] = value.int64Value();
}

// Writes the whole state from memory each time, so days pruned from usage_ also disappear from the
// file.
void AGMonitorParentalControl::save() const {
  Dictionary usage;
  for (auto& [day, seconds] : usage_) usage.set(Value(day), Value(seconds));
  auto state = platform::defaults::UserDefaults::atPath(statePath_);
  (void)state->set("filterEnabled", Value(filterEnabled_));
  (void)state->set("totalFilterCount", Value(uint64_t(totalFilterCount_)));
  (void)state->set("restInterval", Value(restInterval_));
  (void)state->set("usage", Value(std::move(usage)));
}

AGPCMCommonManager& AGMonitorParentalControl::sharedState() const {
  return options_.sharedState ? *options_.sharedState : AGPCMCommonManager::sharedManager();
}

Dictionary AGMonitorParentalControl::script() const {
  return options_.script ? options_.script() : peer::readScript(kAGMonitorProgram);
}

void AGMonitorParentalControl::setFilterActivation(FilterActivation activation) {
  // With sync the new function is in place when the call returns. Call it from outside the queue,
  // since a sync from the queue onto itself would wait for itself.
  options_.queue.sync([&] { activation_ = std::move(activation); });
}

void AGMonitorParentalControl::setFilterWorking(std::function<bool()> working) {
  options_.queue.sync([&] { working_ = std::move(working); });
}

void AGMonitorParentalControl::raiseFilterCount(uint64_t count) {
  // The count rises at once on the caller's thread while the save waits its turn on the queue, so
  // a status answer can be ahead of the file.
  totalFilterCount_ += count;
  options_.queue.async([this, alive = alive_] {
    if (*alive) save();
  });
}

// --- usage ------------------------------------------------------------------------------------

void AGMonitorParentalControl::start() {
  options_.queue.async([this, alive = alive_] {
    // A second start would set off another chain of ticks beside the first.
    if (!*alive || counting_) return;
    counting_ = true;
    lastCount_ = platform::Date::now();
    options_.queue.after(options_.usageTick, [this, alive] {
      if (*alive) countUsage();
    });
  });
}

void AGMonitorParentalControl::countUsage() {
  platform::Date now = platform::Date::now();
  // The mark below moves forward even while the mode is off, so that time is not charged at the
  // first tick after it comes on.
  if (lastCount_ && sharedState().isEnabled()) addUsage(*lastCount_, now);
  lastCount_ = now;
  options_.queue.after(options_.usageTick, [this, alive = alive_] {
    if (*alive) countUsage();
  });
}

// Splits the span at day boundaries and adds each piece to its own day: 23:59:30 to 00:00:30 gives
// 30 seconds to both days. If the clock was set back, from is not before to and nothing is added.
void AGMonitorParentalControl::addUsage(platform::Date from, platform::Date to) {
  while (from.secondsSinceReferenceDate < to.secondsSinceReferenceDate) {
    platform::Date weekStart = agdate::dornFirstDateOfWeek(from);
    // dornDayOfWeek is used as the number of days since the week's first day, so it has to count
    // from the same day as dornFirstDateOfWeek.
    platform::Date dayStart = agdate::dornDateByAddingDays(weekStart, agdate::dornDayOfWeek(from));
    platform::Date next = agdate::dornDateByAddingDays(dayStart, 1);
    platform::Date end = next.secondsSinceReferenceDate < to.secondsSinceReferenceDate ? next : to;
    usage_[agdate::dornDateString3(from)] += int64_t(end.secondsSinceReferenceDate - from.secondsSinceReferenceDate);
    from = end;
  }
  // Only this week and the one before are kept.
  std::string oldest = agdate::dornDateString3(agdate::dornDateByAddingDays(agdate::dornFirstDateOfWeek(to), -7));
  // Days are compared as text, which works only while dornDateString3 gives strings that sort in
  // date order.
  std::erase_if(usage_, [&](const auto& entry) { return entry.first < oldest; });
  save();
}

// The result has an entry for each of the seven days, with 0 where nothing was counted.
Dictionary AGMonitorParentalControl::usageOfWeek(platform::Date date) const {
  Dictionary week;
  platform::Date first = agdate::dornFirstDateOfWeek(date);
  for (int i = 0; i < 7; ++i) {
    std::string day = agdate::dornDateString3(agdate::dornDateByAddingDays(first, i));
    auto it = usage_.find(day);
    week.set(Value(day), Value(int64_t(it == usage_.end() ? 0 : it->second)));
  }
  return week;
}

// --- messages ---------------------------------------------------------------------------------

void AGMonitorParentalControl::handle(uint64_t messageId, const Value& payload,
                                      const std::optional<AGRelayedSender>& requester) {
  Dictionary s = script();
  const Dictionary* entry = s[std::to_string(messageId)].asDictionary();
  Dictionary none;
  // With an empty entry the lookups below give null, so an unscripted message needs no separate
  // path.
  if (!entry) entry = &none;
  const Value& reply = (*entry)["reply"];
  auto answer = [&](const Value& v) {
    if (options_.answer) options_.answer(messageId, v);
  };
  switch (messageId) {
    case kAGMsgPCFilterSwitch: {
      // A scripted error ends the switch before the activation runs, leaving filterEnabled_ and
      // the file as they were.
      if (const Dictionary* e = (*entry)["error"].asDictionary()) {
        const std::string* domain = (*e)["domain"].asString();
        platform::Error refused(domain ? *domain : std::string("NEFilterErrorDomain"), (*e)["code"].int64Value());
        answer(Value(std::make_shared<platform::ErrorObject>(refused)));
        break;
      }
      const bool enable = payload.boolValue();
      // While the device is bound, only a requester known to be an administrator may switch the
      // filter off; a message without a requester is refused too.
      if (!enable && sharedState().isEnabled()) {
        if (requester && requester->isAdministrator) {
          AG_LOG("the filter is switched off while the device is bound, at the request of user %u (root or an "
                 "administrator)",
                 unsigned(requester->uid));
        } else {
          answer(Value(std::make_shared<platform::ErrorObject>(platform::Error::withDescription(
            kAGMonitorParentalControlErrorDomain, kAGMonitorFilterStaysOn,
              "the device is bound to a guardian: the filter stays on until the mode is left"))));
          break;
        }
      }
      // The activation may finish on another thread, so the outcome is brought back to the queue
      // before state changes. A refusal is passed on as the answer and nothing is saved.
      auto switched = [this, alive = alive_, enable](std::optional<platform::Error> refused) {
        options_.queue.async([this, alive, enable, refused] {
          if (!*alive) return;
          if (refused) {
            if (options_.answer) options_.answer(kAGMsgPCFilterSwitch, Value(std::make_shared<platform::ErrorObject>(*refused)));
            return;
          }
          filterEnabled_ = enable;
          save();
          if (options_.answer) options_.answer(kAGMsgPCFilterSwitch, Value(kAGEmptyMessage));
        });
      };
      // Without an activation the switch is only the stored flag, and it succeeds.
      if (activation_) activation_(enable, std::move(switched));
      else switched(std::nullopt);
      break;
    }
    case kAGMsgPCFilterStatus:
      // isEnabled needs both the stored switch and, when a working_ function is set, its
      // agreement.
      answer(!reply.isNull() ? reply
                             : Value(Dictionary{{"isSupported", platform::app::isOSVersionAtLeast(11, 0)},
                                                {"isEnabled", filterEnabled_ && (!working_ || working_())},
                                                {"totalFilterCount", uint64_t(totalFilterCount_)}}));
      break;
    case kAGMsgPCComputerTime: answer(!reply.isNull() ? reply : Value(usageOfWeek(platform::Date::now()))); break;
    case kAGMsgPCRestInterval: answer(!reply.isNull() ? reply : Value(restInterval_)); break;
    case kAGMsgPCBindPoll: {
      // Each poll message takes a new number, whether it switches on or off. After on, off, on the
      // count has gone from 1 to 3, so a timer still holding 1 finds a mismatch and ends, although
      // polling_ is true again.
      uint64_t generation = ++pollGeneration_;
      polling_ = payload.boolValue();
      if (!polling_) break;
      if (auto after = (*entry)["after"].asDouble()) {
        // Scripted: one answer after the delay, unless polling was switched off meanwhile.
        bool bound = reply.boolValue();
        options_.queue.after(platform::clock::seconds(*after), [this, alive = alive_, generation, bound] {
          if (!*alive || !polling_ || generation != pollGeneration_) return;
          if (options_.answer) options_.answer(kAGMsgPCBindPoll, Value(bound));
          if (!bound) polling_ = false;
        });
        break;
      }
      const Dictionary* settings = s["bindPoll"].asDictionary();
      startPolling(settings ? *settings : Dictionary{});
      break;
    }
    default: break;
  }
}

// Changes state directly by name and returns false for a name it doesn't know. Usage seconds are
// added to the given day, or to today without one, while restInterval is replaced.
bool AGMonitorParentalControl::command(const std::string& name, const Dictionary& info) {
  if (name == "usage") {
    int64_t seconds = info["seconds"].int64Value();
    const std::string* day = info["day"].asString();
    usage_[day ? *day : agdate::dornDateString3(platform::Date::now())] += seconds;
    save();
  } else if (name == "restInterval") {
    restInterval_ = info["seconds"].int64Value();
    save();
  } else if (name == "filtered") {
    // Without a count, one filtered flow is added.
    raiseFilterCount(info["count"].isNull() ? 1 : info["count"].uint64Value());
  } else {
    return false;
  }
  return true;
}

// --- bind polling -------------------------------------------------------------------------------

std::optional<std::string> AGMonitorParentalControl::deviceGUID(const Dictionary& settings) const {
  // A guid in the settings wins over the one stored in the app group. An empty string counts as
  // missing in both places, and a suite that throws invalid_argument gives no guid.
  if (const std::string* guid = settings["guid"].asString(); guid && !guid->empty()) return *guid;
  try {
    auto group = platform::defaults::UserDefaults::suite(kAppGroup, platform::root::effectiveUserName());
    if (auto guid = group->string(kChannelGUIDKey); guid && !guid->empty()) return guid;
  } catch (const std::invalid_argument&) {
  }
  return std::nullopt;
}

void AGMonitorParentalControl::startPolling(const Dictionary& settings) {
  answeredBound_ = false;
  pollInterval_ = secondsOr(settings, "interval", options_.pollInterval);
  // The deadline is fixed once per round of polling and is not moved by later answers. The first
  // question goes out at once, without waiting for an interval.
  pollDeadline_ = platform::clock::now() + platform::clock::seconds(secondsOr(settings, "timeout", options_.pollTimeout));
  const std::string* backend = settings["backend"].asString();
  pollBackend_ = backend ? *backend : std::string();
  pollGUID_ = settings["guid"].asString() ? std::optional<std::string>(*settings["guid"].asString()) : std::nullopt;
  poll(pollGeneration_);
}

void AGMonitorParentalControl::poll(uint64_t generation) {
  if (!polling_ || generation != pollGeneration_) return;
  std::optional<std::string> guid = deviceGUID(pollGUID_ ? Dictionary{{"guid", *pollGUID_}} : Dictionary{});
  // With nobody to ask or nothing to ask about, the round counts as unanswered, so the deadline
  // still applies and false is sent in the end.
  if (pollBackend_.empty() || !guid) {
    pollAnswered(generation, std::nullopt);
    return;
  }
  BindingSource source = options_.bindingSource ? options_.bindingSource : BindingSource(&askBackend);
  // The question can block for seconds, so it runs on askQueue with its own copies of the backend
  // and guid. The answer returns to the main queue, where the state is handled.
  options_.askQueue.async([this, alive = alive_, generation, source, backend = pollBackend_, guid = *guid] {
    auto binding = source(backend, guid);
    options_.queue.async([this, alive, generation, binding] {
      if (*alive) pollAnswered(generation, binding);
    });
  });
}

void AGMonitorParentalControl::pollAnswered(uint64_t generation, const std::optional<AGMonitorBinding>& binding) {
  // Checked again because polling may have been switched off or restarted while the question was
  // out.
  if (!polling_ || generation != pollGeneration_) return;
  AGPCMCommonManager& state = sharedState();
  // Without an answer neither branch runs, so an unreachable backend leaves the mode as it is.
  if (binding && binding->bound) {
    auto current = state.currentBindInfo();
    // The state is set only when something differs, so a repeated identical answer does not write
    // it again each interval.
    if (!state.isEnabled() || !current || !(current->dictionary() == binding->bindInfo.dictionary()))
      (void)state.setState(true, binding->bindInfo);
    // True is sent once per round, yet polling goes on, so a later unbinding or changed bind info
    // is still noticed.
    if (!answeredBound_) {
      answeredBound_ = true;
      if (options_.answer) options_.answer(kAGMsgPCBindPoll, Value(true));
    }
  } else if (binding && state.isEnabled()) {
    (void)state.setState(false, std::nullopt);  // the guardian unbound the device
  }
  // The deadline matters only until the first bound answer. With an interval of 5, a timeout of 12
  // and quick answers, questions go out at about 0, 5, 10 and 15 seconds, and the last one sends
  // false.
  if (!answeredBound_ && platform::clock::now() >= pollDeadline_) {
    polling_ = false;
    if (options_.answer) options_.answer(kAGMsgPCBindPoll, Value(false));
    return;
  }
  // Scheduled only after the answer has been dealt with, so a round has one question out at a time
  // and a slow backend stretches the interval.
  options_.queue.after(platform::clock::seconds(pollInterval_), [this, alive = alive_, generation] {
    if (*alive) poll(generation);
  });
}
