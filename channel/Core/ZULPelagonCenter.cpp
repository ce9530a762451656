/*
 * Moves commands from callers to the transport in stages: they gather in a growing task, a flush
 * puts that task in the wait queue, and a scheduling pass starts it in the run queue. Transport
 * results are matched back to the running task, which then finishes, fails or is sent again, and a
 * new pass fills the freed slot. Ordinary tasks are held while gettingGUID_ or shouldUpdateGUID_
 * is set, so registration results drive the same pass. Adding a command or task sends nothing by
 * itself: a flush or checkQueue must follow. Instances come from create, because setUp needs an
 * object that a shared pointer already owns.
 */
#include "channel/Core/ZULPelagonCenter.h"

#include <algorithm>
#include <utility>

#include "channel/Core/ZULOCPelagonCenter.h"
#include "channel/Core/ZULPelagonError.h"
#include "channel/Core/ZULPelagonMainQueue.h"
#include "channel/Core/ZULPelagonPushHandlers.h"
#include "channel/SM/ZULRand.h"
#include "platform/clock/Clock.h"
#include "platform/log/Log.h"
#include "platform/net/UrlSession/UrlError.h"
#include "platform/notify/NotificationCenter.h"

namespace {

using platform::dispatch::Queue;

// Counts the repeats after the first attempt, so a cycle started by a command makes up to 3
// attempts.
constexpr int64_t kRegistrationRetries = 2;

// Stand-ins for components the composition root did not supply.
class StandInCertifier final : public ZULPelagonGUIDCertifying {
 public:
  // The optional holds a value, so setUp goes on to ask shouldRegisterGUID, gets false and leaves
  // the gate open for ordinary tasks.
  std::optional<std::string> GUID() const override { return std::string(); }
  bool shouldRegisterGUID() override { return false; }
  void registerGUID() override {}
  void _saveGUID(const std::string&) override {}
  void _resetGUID() override {}
};

class StandInVIDCertifier final : public ZULPelagonVIDCertifying {
 public:
  std::optional<std::string> ticket() const override { return std::nullopt; }
  void fetchVID(std::function<void(std::optional<std::string>, std::optional<platform::Error>)> completion) override {
    // The answer is posted, so the completion does not run inside the caller's fetchVID call.
    if (completion) Queue::main().async([completion] { completion(std::nullopt, ZULPelagonGetError(-1, "no VID certifier")); });
  }
  void _resetVID() override {}
};

class NoTransport final : public ZULPelagonNetworkRequesting, public std::enable_shared_from_this<NoTransport> {
 public:
  void sendAsynchronousRequest(Bytes) override {
    // The posted block owns the request, which therefore lives until its failure has been
    // delivered, even if the task drops it first.
    auto self = shared_from_this();
    Queue::main().async([self] {
      self->failWithError(platform::Error::withDescription(std::string(kZULPelagonNetworkRequestErrorDomain), -2,
                                                           "no transport is installed"));
    });
  }
};

class StandInHostList final : public ZULPelagonHostListManaging {
 public:
  std::shared_ptr<ZULPelagonNetworkRequesting> generateNetworkRequestWithCmdSettings(const ZULOCPelagonCmdSettings*) override {
    // Each request is a fresh object, because the centre tells requests apart by address; shared
    // ownership is also what lets NoTransport call shared_from_this.
    return std::make_shared<NoTransport>();
  }
};

class StandInPushManager final : public ZULPelagonPushReceiving {
 public:
  void pelagonTaskDidReceivePushTessik(ZULPelagonBaseTask&, const MZULPelagon::SCTessik&) override {}
};

// A missing factory and a factory that returns null both give the fallback, so the component
// pointers are set after setUp and the methods use them without null checks. The factory receives
// a centre that is still being set up.
template <class T, class F>
std::shared_ptr<T> make(const F& factory, ZULPelagonCenter& center, std::shared_ptr<T> fallback) {
  if (factory)
    if (auto made = factory(center)) return made;
  return fallback;
}

// A function-local static is built on first use, so start-up code in another translation unit can
// install components without depending on the order of static initialisation.
std::mutex& masterMutex() {
  static std::mutex m;
  return m;
}
ZULPelagonCenterComponents& masterComponents() {
  static ZULPelagonCenterComponents c;
  return c;
}

// Compares pointers, not contents. The result tells the caller whether the task was still queued,
// which is how a late callback for a withdrawn task is recognised.
template <class Q>
bool eraseTask(Q& queue, const std::shared_ptr<ZULPelagonBaseTask>& task) {
  auto it = std::find(queue.begin(), queue.end(), task);
  if (it == queue.end()) return false;
  queue.erase(it);
  return true;
}

}  // namespace

// Only binds the configuration. The rest waits for setUp, since weak_from_this and
// shared_from_this do not work inside a constructor.
ZULPelagonCenter::ZULPelagonCenter(ZULPelagonCenterConfiguration& configuration) : configuration_(configuration) {}

std::shared_ptr<ZULPelagonCenter> ZULPelagonCenter::create(ZULPelagonCenterConfiguration& configuration,
                                                           ZULPelagonCenterComponents components) {
  // The constructor is private, so std::make_shared cannot reach it. The shared pointer must own
  // the centre before setUp runs, or shared_from_this there would throw.
  std::shared_ptr<ZULPelagonCenter> center(new ZULPelagonCenter(configuration));
  center->setUp(std::move(components));
  return center;
}

// Replaces the stored factories. Once masterCenter has made its centre, a later call has no effect
// on that centre.
void ZULPelagonCenter::setMasterComponents(ZULPelagonCenterComponents components) {
  std::lock_guard<std::mutex> lock(masterMutex());
  masterComponents() = std::move(components);
}

std::shared_ptr<ZULPelagonCenter> ZULPelagonCenter::masterCenter() {
  // Static initialisation runs the lambda once, and other threads calling meanwhile wait for it. A
  // component factory must not call masterCenter() itself, as that would re-enter this
  // initialisation.
  static std::shared_ptr<ZULPelagonCenter> master = [] {
    ZULPelagonCenterComponents components;
    {
      // The factories are copied out and the lock released before create runs them. A factory that
      // called setMasterComponents under the lock would block on this non-recursive mutex.
      std::lock_guard<std::mutex> lock(masterMutex());
      components = masterComponents();
    }
    if (!components.GUIDCertifier && !components.hostListManager && !components.pushManager)
      AG_LOG_PLAIN("the master channel centre is made before its components were installed: it cannot reach the back end");
    return create(ZULPelagonCenterConfiguration::masterConfiguration(), std::move(components));
  }();
  return master;
}

void ZULPelagonCenter::setUp(ZULPelagonCenterComponents components) {
  // The master centre gets no suffix; another centre with product ID 7 gets "_7".
  dataIdentifier_ = configuration_.isMasterConfiguration() ? std::string()
                                                           : "_" + std::to_string(long(configuration_.productID()));
  OCPelagonCenter_ = std::make_shared<ZULOCPelagonCenter>(weak_from_this());
  OCPelagonCenter_->startObserving();
  cryptCenter_ = std::make_unique<ZULPelagonCryptCenter>(configuration_);
  antiReplayCenter_ = std::make_unique<ZULPelagonAntiReplayCenter>();
  // Components are made in a fixed order, so a factory may use what precedes it: the GUID factory
  // finds the crypt and anti-replay centres in place, and the VID factory also finds the GUID
  // certifier. Changing the order can hand a factory a null component.
  GUIDCertifier_ = make(components.GUIDCertifier, *this, std::shared_ptr<ZULPelagonGUIDCertifying>(std::make_shared<StandInCertifier>()));
  GUIDCertifier_->setDelegate(std::static_pointer_cast<ZULPelagonGUIDCertifierDelegate>(shared_from_this()));
  VIDCertifier_ = make(components.VIDCertifier, *this, std::shared_ptr<ZULPelagonVIDCertifying>(std::make_shared<StandInVIDCertifier>()));
  hostListManager_ =
      make(components.hostListManager, *this, std::shared_ptr<ZULPelagonHostListManaging>(std::make_shared<StandInHostList>()));
  pushManager_ = make(components.pushManager, *this, std::shared_ptr<ZULPelagonPushReceiving>(std::make_shared<StandInPushManager>()));
  lastPelagonSeqNo_ = lastTessikSeqNo_ = 0;

  // The start-up identity decision. The flags are set now, so nothing ordinary starts before the
  // registration; the action runs from the main queue, because the centre may be made on any queue.
  maxConcurrentCount_ = 5;
  bool registerNow;
  // Without a GUID, registration is required. With one, the certifier decides: if it answers
  // false, gettingGUID_ stays false and the posted step runs checkQueue instead of registering.
  if (GUIDCertifier_->GUID()) {
    gettingGUID_ = GUIDCertifier_->shouldRegisterGUID();
    registerNow = gettingGUID_;
  } else {
    gettingGUID_ = true;
    registerNow = true;
  }
  // A weak reference lets a centre that is released before its start-up step simply skip it.
  std::weak_ptr<ZULPelagonCenter> weak = weak_from_this();
  Queue::main().async([weak, registerNow] {
    auto self = weak.lock();
    if (!self) return;
    if (registerNow) {
      self->GUIDCertifier_->registerGUID();
    } else {
      self->checkQueue();
    }
  });
}

ZULPelagonCenter::~ZULPelagonCenter() {
  // The certifier may have other owners, so it is detached before the centre goes. The null check
  // covers a centre destroyed before setUp had made the certifier.
  if (GUIDCertifier_) GUIDCertifier_->setDelegate({});
  for (auto& task : runQueue_) task->cancelRequest();
}

// --- identity -------------------------------------------------------------------------------------

std::optional<std::string> ZULPelagonCenter::GUID() const { return GUIDCertifier_->GUID(); }

// An absent GUID and an empty one are treated alike: both lead to a registration. A known GUID is
// captured now and handed over in a later block, so the completion does not run inside this call.
void ZULPelagonCenter::fetchGUID(GUIDCompletion completion) {
  auto guid = GUID();
  if (!guid || guid->empty()) {
    updateGUID(std::move(completion));
    return;
  }
  if (completion) Queue::main().async([completion, guid] { completion(guid, std::nullopt); });
}

void ZULPelagonCenter::updateGUID(GUIDCompletion completion) {
  std::weak_ptr<ZULPelagonCenter> weak = weak_from_this();
  // The lambda is mutable so that the completion can be moved out of it. If the centre is gone by
  // then, the completion is dropped without being called.
  Queue::main().async([weak, completion = std::move(completion)]() mutable {
    if (auto self = weak.lock()) self->_updateGUID(std::move(completion));
  });
}

void ZULPelagonCenter::_updateGUID(GUIDCompletion completion) {
  ZUL_ASSERT_MAIN_QUEUE();
  // Callers that arrive during an update only join the list and share its result; updatingGUID_
  // keeps them from asking for a second registration. The flag is cleared on success or when the
  // cycle finally fails.
  if (completion) GUIDCompletions_.push_back(std::move(completion));
  if (!updatingGUID_) {
    shouldUpdateGUID_ = true;
    updatingGUID_ = true;
    checkQueue();
  }
}

void ZULPelagonCenter::fetchVID(std::function<void(std::optional<std::string>, std::optional<platform::Error>)> completion) {
  VIDCertifier_->fetchVID(std::move(completion));
}

void ZULPelagonCenter::_modifyGUID(const std::string& guid) { GUIDCertifier_->_saveGUID(guid); }

void ZULPelagonCenter::updateRemoteNotificationToken(const std::string& token) {
  // An empty token is ignored and the stored one kept, unlike updateCustomizedUserID, where
  // nullopt clears the value.
  if (token.empty()) return;
  {
    // The lock ends before the certifier is called. A certifier that reads the token back through
    // remoteNotificationToken() takes the same mutex and would deadlock otherwise.
    std::lock_guard<std::mutex> lock(identityMutex_);
    remoteNotificationToken_ = token;
  }
  if (GUIDCertifier_->shouldRegisterGUID()) GUIDCertifier_->registerGUID();
}

void ZULPelagonCenter::updateCustomizedUserID(const std::optional<std::string>& userID) {
  {
    std::lock_guard<std::mutex> lock(identityMutex_);
    customizedUserID_ = userID;
  }
  // Runs after the new value is stored and the lock released, so a registration begun here can
  // read the new user ID.
  if (GUIDCertifier_->shouldRegisterGUID()) GUIDCertifier_->registerGUID();
}

std::optional<std::string> ZULPelagonCenter::remoteNotificationToken() const {
  std::lock_guard<std::mutex> lock(identityMutex_);
  return remoteNotificationToken_;
}

std::optional<std::string> ZULPelagonCenter::customizedUserID() const {
  std::lock_guard<std::mutex> lock(identityMutex_);
  return customizedUserID_;
}

// --- numbering -------------------------------------------------------------------------------------

int32_t ZULPelagonCenter::nextPelagonSeqNo() { return ++lastPelagonSeqNo_; }
// Increments before returning: after setUp the first number is 1, and after setLastTessikSeqNo(41)
// it is 42. Envelopes are numbered the same way on a separate counter.
int32_t ZULPelagonCenter::nextTessikSeqNo() { return ++lastTessikSeqNo_; }

// --- queues ----------------------------------------------------------------------------------------

void ZULPelagonCenter::addPelagonData(const std::shared_ptr<ZULPelagonData>& data) {
  // Ordinary commands share growingTask_ until a flush queues it. With A ordinary, B IPv4-only and
  // C ordinary, A's task and then B's enter waitQueue_, while C opens a new growing task, so the
  // order of the commands is kept.
  ZUL_ASSERT_MAIN_QUEUE();
  data->setPelagonCenter(weak_from_this());
  if (data->cmdSettings() && data->cmdSettings()->requiresIPv4Only()) {
    // A task goes to the endpoint its last command asks for: an IPv4-only command travels in an
    // envelope of its own, so that what was growing is not sent to the IPv4 endpoint with it.
    if (growingTask_ && growingTask_->countOfPelagonDataArray() > 0) addTask(growingTask_);
    // Also drops a growing task whose commands were all withdrawn; an empty one is not queued.
    growingTask_.reset();
    auto task = std::make_shared<ZULPelagonBaseTask>(weak_from_this());
    task->addPelagonData(data);
    addTask(task);
    return;
  }
  if (!growingTask_) growingTask_ = std::make_shared<ZULPelagonBaseTask>(weak_from_this());
  growingTask_->addPelagonData(data);
}

// Gives the command a task of its own in the privileged queue, past growingTask_ and the identity
// gate. It starts at the next checkQueue.
void ZULPelagonCenter::addSuperPelagonData(const std::shared_ptr<ZULPelagonData>& data) {
  ZUL_ASSERT_MAIN_QUEUE();
  auto task = std::make_shared<ZULPelagonBaseTask>(weak_from_this());
  data->setPelagonCenter(weak_from_this());
  task->addPelagonData(data);
  superWaitQueue_.push_back(task);
}

void ZULPelagonCenter::removePelagonData(const std::shared_ptr<ZULPelagonData>& data) {
  ZUL_ASSERT_MAIN_QUEUE();
  if (auto task = data->pelagonTask()) task->removePelagonData(data);
}

void ZULPelagonCenter::flushTasks() { flushTasks(!configuration_.mergesQueuedRequests()); }

// With now false the step is posted, so commands added later in the current main-queue block still
// join the same envelope. That block holds the centre weakly, while the immediate path keeps it
// alive until the step has run.
void ZULPelagonCenter::flushTasks(bool now) {
  if (now) {
    dorn_dispatch_to_main_queue([self = shared_from_this()] { self->flushStep(); });
    return;
  }
  std::weak_ptr<ZULPelagonCenter> weak = weak_from_this();
  Queue::main().async([weak] {
    if (auto self = weak.lock()) self->flushStep();
  });
}

void ZULPelagonCenter::flushStep() {
  ZUL_ASSERT_MAIN_QUEUE();
  // An empty growing task stays in place for the next command. When several flushes were posted,
  // the first queues the task and the later ones find nothing left to move.
  if (growingTask_ && growingTask_->countOfPelagonDataArray() > 0) {
    addTask(growingTask_);
    growingTask_.reset();
  }
  // Checked apart from the growing task, since privileged and IPv4-only commands are queued
  // directly and still need a pass.
  if (!superWaitQueue_.empty() || !waitQueue_.empty()) checkQueue();
}

void ZULPelagonCenter::addTask(const std::shared_ptr<ZULPelagonBaseTask>& task) {
  ZUL_ASSERT_MAIN_QUEUE();
  waitQueue_.push_back(task);
}

bool ZULPelagonCenter::removeTask(const std::shared_ptr<ZULPelagonBaseTask>& task) {
  ZUL_ASSERT_MAIN_QUEUE();
  // Removing a running task frees a slot and may empty the run queue, which a pending GUID update
  // waits for, so a pass follows. Removing a waiting task changes neither. The growing task is in
  // no queue, so for it the result is false.
  if (std::find(runQueue_.begin(), runQueue_.end(), task) != runQueue_.end()) {
    task->cancelRequest();
    eraseTask(runQueue_, task);
    checkQueue();
    return true;
  }
  for (auto* queue : {&waitQueue_, &superWaitQueue_}) {
    if (std::find(queue->begin(), queue->end(), task) != queue->end()) {
      task->cancelRequest();
      eraseTask(*queue, task);
      return true;
    }
  }
  return false;
}

void ZULPelagonCenter::startTask(const std::shared_ptr<ZULPelagonBaseTask>& task) {
  ZUL_ASSERT_MAIN_QUEUE();
  // The task must be in runQueue_ before it starts: pelagonTaskDidFailToStart ignores a task it
  // cannot find there, and the failure would be lost.
  runQueue_.push_back(task);
  task->startRequest(*this);
}

void ZULPelagonCenter::checkQueue() {
  ZUL_ASSERT_MAIN_QUEUE();
  bool started = false;
  // Privileged tasks start whatever the identity state and the limit.
  while (!superWaitQueue_.empty()) {
    // The task leaves the queue before it starts, so a start that leads back into checkQueue
    // cannot pick it up a second time.
    auto task = superWaitQueue_.front();
    superWaitQueue_.pop_front();
    startTask(task);
    started = true;
  }
  // As many ordinary tasks as the limit allows in one pass.
  while (!gettingGUID_ && !shouldUpdateGUID_ && runQueue_.size() < maxConcurrentCount_ && !waitQueue_.empty()) {
    auto task = waitQueue_.front();
    waitQueue_.pop_front();
    startTask(task);
    started = true;
  }
  // Registration is considered only in a pass that started nothing; after a start, the decision is
  // left to a later pass.
  if (started) return;
  // A cycle has failed earlier and something asked for a pass, such as a new command. Registration
  // starts without waiting for the back-off timer, and it also serves any pending update, so that
  // flag is cleared.
  if (isGUIDFail_) {
    isGUIDFail_ = false;
    gettingGUID_ = true;
    shouldUpdateGUID_ = false;
    GUIDCertifier_->registerGUID();
  } else if (shouldUpdateGUID_ && runQueue_.empty() && !gettingGUID_) {
    // Reached once the running tasks have drained. From here gettingGUID_ takes over from
    // shouldUpdateGUID_ in holding ordinary tasks back until the result arrives.
    gettingGUID_ = true;
    shouldUpdateGUID_ = false;
    GUIDCertifier_->registerGUID();
  }
}

// The task stays in runQueue_ throughout, so the re-send keeps its slot and does not queue behind
// waiting tasks.
void ZULPelagonCenter::retryTask(const std::shared_ptr<ZULPelagonBaseTask>& task) {
  ZUL_ASSERT_MAIN_QUEUE();
  task->cancelRequest();
  task->startRequest(*this);
}

void ZULPelagonCenter::stopRun() {
  ZUL_ASSERT_MAIN_QUEUE();
  // Taking from the back and putting at the front keeps the order: running A, B and waiting C
  // become waiting A, B, C.
  while (!runQueue_.empty()) {
    auto task = runQueue_.back();
    task->cancelRequest();
    waitQueue_.push_front(task);
    runQueue_.pop_back();
  }
}

void ZULPelagonCenter::performAllFailWithError(const platform::Error& error) {
  ZUL_ASSERT_MAIN_QUEUE();
  // The tasks are copied and the queues emptied before any failure is reported, so commands queued
  // by the failure handlers are not swept up in the same failure. The growing task and the
  // privileged queue are left as they are.
  std::vector<std::shared_ptr<ZULPelagonBaseTask>> tasks(runQueue_.begin(), runQueue_.end());
  // A failed task's HTTP request would only waste traffic and end in a pass of its own: stop it.
  for (auto& task : tasks) task->cancelRequest();
  tasks.insert(tasks.end(), waitQueue_.begin(), waitQueue_.end());
  runQueue_.clear();
  waitQueue_.clear();
  // Each block owns the centre, because the task is handed a reference to it.
  auto self = shared_from_this();
  for (auto& task : tasks)
    Queue::main().async([self, task, error] { task->didPelagonCenterFail(*self, error); });
}

// The temporary shared pointer keeps the task alive while removeTask drops the queue's reference
// to it.
void ZULPelagonCenter::pelagonTaskDidDrain(ZULPelagonBaseTask& task) { removeTask(task.shared_from_this()); }

void ZULPelagonCenter::pelagonTaskDidFailToStart(const std::shared_ptr<ZULPelagonBaseTask>& task,
                                                 const platform::Error& error) {
  ZUL_ASSERT_MAIN_QUEUE();
  if (!eraseTask(runQueue_, task)) return;  // withdrawn or failed meanwhile
  task->cancelRequest();
  task->didPelagonCenterFail(*this, error);
  checkQueue();
}

void ZULPelagonCenter::_callbackGUIDWithError(const std::optional<platform::Error>& error) {
  ZUL_ASSERT_MAIN_QUEUE();
  // The list is emptied before any completion runs, so one that calls back in cannot disturb the
  // loop. The clear is needed because a moved-from vector has no guaranteed content. After a
  // failure the GUID passed may be nullopt.
  auto completions = std::move(GUIDCompletions_);
  GUIDCompletions_.clear();
  auto guid = GUID();
  for (auto& c : completions) c(guid, error);
}

// --- transport and registration results ------------------------------------------------------------

std::shared_ptr<ZULPelagonBaseTask> ZULPelagonCenter::takeRunningTask(ZULPelagonNetworkRequesting& request) {
  // Finds the task by the address of its current request and leaves it in runQueue_. A request no
  // running task holds any more, for example after a cancellation, gives null, and its result is
  // ignored.
  ZUL_ASSERT_MAIN_QUEUE();
  for (auto& task : runQueue_)
    if (task->networkRequest().get() == &request) return task;
  return nullptr;
}

void ZULPelagonCenter::pelagonNetworkRequestFinished(ZULPelagonNetworkRequesting& request) {
  ZUL_ASSERT_MAIN_QUEUE();
  // Callbacks below may release the last outside reference to the centre; this one keeps it valid
  // until the final checkQueue.
  auto keep = shared_from_this();
  if (auto task = takeRunningTask(request)) {
    bool shouldRetry = false;
    task->didPelagonCenterFinish(*this, request.responseData(), &shouldRetry);
    // The task's handlers may have withdrawn it or reset the centre, so a re-send needs the task
    // to be still running. If it has already left, eraseTask does nothing.
    if (shouldRetry && std::find(runQueue_.begin(), runQueue_.end(), task) != runQueue_.end()) {
      retryTask(task);
    } else {
      eraseTask(runQueue_, task);
    }
  }
  checkQueue();
}

void ZULPelagonCenter::pelagonNetworkRequestFailed(ZULPelagonNetworkRequesting& request) {
  ZUL_ASSERT_MAIN_QUEUE();
  auto keep = shared_from_this();
  if (auto task = takeRunningTask(request)) {
    // A request that reports no error object still fails its task, with code -1 in the request
    // error domain.
    platform::Error error = request.error().value_or(ZULPelagonMakeError(kZULPelagonNetworkRequestErrorDomain, -1));
    // The connection was lost before an answer: the back end may have read the envelope or not.
    // The task's one re-send goes out as a new envelope (new numbers, a new nonce), which the
    // back end takes as a message of its own.
    if (error.domain == platform::net::kUrlErrorDomain && error.code == platform::net::kUrlErrorNetworkConnectionLost &&
        task->canRetry()) {
      retryTask(task);
    } else {
      task->didPelagonCenterFail(*this, error);
      eraseTask(runQueue_, task);
    }
  }
  checkQueue();
}

void ZULPelagonCenter::GUIDCertifierDidRegister(ZULPelagonGUIDCertifying& certifier,
                                                const std::optional<platform::Error>& error) {
  ZUL_ASSERT_MAIN_QUEUE();
  (void)certifier;
  auto keep = shared_from_this();
  if (!error) {
    // The flags are cleared before the callbacks, so code that calls back in finds the gate open.
    // Raising the generation makes a back-off timer that is already posted do nothing when it
    // fires.
    tryCount_ = 0;
    backoff_ = 0;
    backoffPending_ = backoffAttempt_ = false;
    ++backoffGeneration_;
    isGUIDFail_ = gettingGUID_ = updatingGUID_ = false;
    _callbackGUIDWithError(std::nullopt);
    platform::notify::NotificationCenter::defaultCenter().post(std::string(kZULPelagonCenterDidRegisterGUIDNotification),
                                                                platform::Value(platform::ObjectRef(keep)));
    checkQueue();
    return;
  }
  // Reads and clears the mark in one step. A failed back-off attempt skips the quick retries and
  // goes straight to the next, longer wait.
  const bool backoffAttempt = std::exchange(backoffAttempt_, false);
  // Failures one and two raise tryCount_ to 1 and 2 and schedule a retry; at the third, 2 < 2 is
  // false and the cycle ends. gettingGUID_ stays true during the waits, so ordinary tasks remain
  // queued.
  if (tryCount_ < kRegistrationRetries && !backoffAttempt) {
    ++tryCount_;
    uint32_t r = 0;
    ZUL_sysrand(reinterpret_cast<unsigned char*>(&r), sizeof r);
    std::weak_ptr<ZULPelagonCenter> weak = weak_from_this();
    // The remainder gives 0 to 4, so the delay is 1 to 5 seconds: r = 13 gives 3 + 1 = 4.
    Queue::main().after(platform::clock::seconds(double(r % 5 + 1)), [weak] {
      if (auto self = weak.lock()) self->GUIDCertifier_->registerGUID();
    });
    return;
  }
  tryCount_ = 0;
  // gettingGUID_ is left true, so ordinary tasks queued from now on still wait, and the next pass
  // that starts nothing sees isGUIDFail_ and begins a new cycle. It is set before the callbacks,
  // which may queue commands.
  isGUIDFail_ = true;
  updatingGUID_ = false;
  _callbackGUIDWithError(error);
  performAllFailWithError(*error);
  scheduleRegistrationBackoff();
}

void ZULPelagonCenter::scheduleRegistrationBackoff() {
  ZUL_ASSERT_MAIN_QUEUE();
  // Successive waits are 15, 30, 60, 120, 240, 480 and then 600 seconds, since 960 is capped. A
  // success sets backoff_ to 0, so the next failure starts at 15 again.
  backoff_ = backoff_ == 0 ? kRegistrationBackoffFirst : std::min(backoff_ * 2, kRegistrationBackoffMost);
  backoffPending_ = true;
  // Each timer remembers its generation. If a cycle started by a command fails before this timer
  // fires, a newer one is scheduled and this one returns without registering.
  const uint64_t generation = ++backoffGeneration_;
  std::weak_ptr<ZULPelagonCenter> weak = weak_from_this();
  Queue::main().after(platform::clock::seconds(backoff_), [weak, generation] {
    auto self = weak.lock();
    if (!self || generation != self->backoffGeneration_) return;
    self->backoffPending_ = false;
    // A cycle that a command started meanwhile is under way, or it succeeded.
    if (!self->isGUIDFail_) return;
    self->isGUIDFail_ = false;
    self->gettingGUID_ = true;
    self->shouldUpdateGUID_ = false;
    // Marks the coming registration as a single attempt; GUIDCertifierDidRegister reads the mark
    // when it fails.
    self->backoffAttempt_ = true;
    self->GUIDCertifier_->registerGUID();
  });
}

void ZULPelagonCenter::_reset() {
  auto self = shared_from_this();
  dorn_dispatch_sync_to_main_queue([self] {
    // The old session, token and identities are cleared before the pass, so the registration it
    // may start does not use them.
    self->cryptCenter_->clearSession();
    self->antiReplayCenter_->clearToken();
    self->GUIDCertifier_->_resetGUID();
    self->VIDCertifier_->_resetVID();
    self->hostListManager_->_reloadHostList();
    // The running tasks go back to waiting, which empties runQueue_ as the update branch of
    // checkQueue requires. With updatingGUID_ set, updateGUID calls made meanwhile join this
    // registration.
    self->stopRun();
    self->shouldUpdateGUID_ = self->updatingGUID_ = true;
    self->checkQueue();
  });
}

// --- object-level API ---------------------------------------------------------------------------------

uint64_t ZULPelagonCenter::requestWithCmdSettings(std::shared_ptr<ZULOCPelagonCmdSettings> settings,
                                                  std::shared_ptr<ZULPelagonRequestHeaders> requestHeaders,
                                                  const platform::Data& requestData,
                                                  ZULOCPelagonRequest::DataCompletion completion) {
  // The overloads differ in their payload and completion types. The returned ID is the one
  // cancelRequest takes.
  return OCPelagonCenter_->requestWithCmdSettings(std::move(settings), std::move(requestHeaders), requestData,
                                                  std::move(completion));
}
uint64_t ZULPelagonCenter::requestWithCmdSettings(std::shared_ptr<ZULOCPelagonCmdSettings> settings,
                                                  std::shared_ptr<ZULPelagonRequestHeaders> requestHeaders,
                                                  platform::ObjectRef csObject,
                                                  ZULOCPelagonRequest::ObjectCompletion completion) {
  return OCPelagonCenter_->requestWithCmdSettings(std::move(settings), std::move(requestHeaders), std::move(csObject),
                                                  std::move(completion));
}
uint64_t ZULPelagonCenter::requestWithCmdSettings(std::shared_ptr<ZULOCPelagonCmdSettings> settings,
                                                  platform::ObjectRef csObject,
                                                  ZULOCPelagonRequest::MessageCompletion completion) {
  return OCPelagonCenter_->requestWithCmdSettings(std::move(settings), std::move(csObject), std::move(completion));
}
uint64_t ZULPelagonCenter::requestWithCmdSettingsCsVellObject(std::shared_ptr<ZULOCPelagonCmdSettings> settings,
                                                              platform::ObjectRef csVellObject,
                                                              ZULOCPelagonRequest::MessageCompletion completion) {
  return OCPelagonCenter_->requestWithCmdSettingsCsVellObject(std::move(settings), std::move(csVellObject),
                                                              std::move(completion));
}
void ZULPelagonCenter::cancelRequest(uint64_t requestID) { OCPelagonCenter_->cancelRequest(requestID); }
void ZULPelagonCenter::observePushWithCmdSettings(std::shared_ptr<ZULOCPelagonCmdSettings> settings,
                                                  ZULOCPelagonObserver::ObjectHandler handler) {
  OCPelagonCenter_->observePushWithCmdSettings(std::move(settings), std::move(handler));
}
void ZULPelagonCenter::observePushWithCmdSettings(std::shared_ptr<ZULOCPelagonCmdSettings> settings,
                                                  ZULOCPelagonObserver::DataHandler handler) {
  OCPelagonCenter_->observePushWithCmdSettings(std::move(settings), std::move(handler));
}
void ZULPelagonCenter::observePushWithCmdSettingsVell(std::shared_ptr<ZULOCPelagonCmdSettings> settings,
                                                      ZULOCPelagonObserver::ObjectHandler handler) {
  OCPelagonCenter_->observePushWithCmdSettingsVell(std::move(settings), std::move(handler));
}

void ZULPelagonCenter::observePushWithCmdID(int64_t cmdID, std::function<void()> handler) {
  // Registered through a static function, so the centre keeps no reference to the handler and its
  // own lifetime does not affect it.
  ZULPelagonPushHandlers::observePushWithCmdID(cmdID, std::move(handler));
}
void ZULPelagonCenter::observePushWithCmd(const platform::Value& cmd, std::function<void()> handler) {
  ZULPelagonPushHandlers::observePushWithCmd(cmd, std::move(handler));
}

// --- snapshots --------------------------------------------------------------------------------------

std::vector<std::shared_ptr<ZULPelagonBaseTask>> ZULPelagonCenter::superWaitQueue() const {
  // Returns a copy, so the caller can loop over it while calling methods that change the queue.
  // The tasks themselves are shared, not copied.
  ZUL_ASSERT_MAIN_QUEUE();
  return {superWaitQueue_.begin(), superWaitQueue_.end()};
}
std::vector<std::shared_ptr<ZULPelagonBaseTask>> ZULPelagonCenter::waitQueue() const {
  ZUL_ASSERT_MAIN_QUEUE();
  return {waitQueue_.begin(), waitQueue_.end()};
}
std::vector<std::shared_ptr<ZULPelagonBaseTask>> ZULPelagonCenter::runQueue() const {
  ZUL_ASSERT_MAIN_QUEUE();
  return {runQueue_.begin(), runQueue_.end()};
}
std::shared_ptr<ZULPelagonBaseTask> ZULPelagonCenter::growingTask() const {
  ZUL_ASSERT_MAIN_QUEUE();
  return growingTask_;
}
bool ZULPelagonCenter::isGettingGUID() const {
  ZUL_ASSERT_MAIN_QUEUE();
  return gettingGUID_;
}
bool ZULPelagonCenter::isGUIDFail() const {
  ZUL_ASSERT_MAIN_QUEUE();
  return isGUIDFail_;
}
int64_t ZULPelagonCenter::tryCount() const {
  // Quick retries used in the current cycle, from 0 to 2; back to 0 after a success or when the
  // cycle has failed.
  ZUL_ASSERT_MAIN_QUEUE();
  return tryCount_;
}
