#include "platform/net/UrlSession/CurlEngine.h"

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/x509_vfy.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/clock/Clock.h"
#include "platform/net/UrlSession/CurlLibrary.h"
#include "platform/net/UrlSession/UrlError.h"

namespace platform::net::detail {
namespace {

using runloop::FdSource;
using runloop::RunLoop;

// Bytes of a redirect response's body kept in case the owner does not follow it.
constexpr size_t kMaxRedirectBody = 64 * 1024;
// Easy handles an engine keeps for its next transfers.
constexpr size_t kSpareEasies = 16;
// Idle connections an engine keeps open (over all hosts).
constexpr long kKeptConnections = 32;
// libcurl's steps one call of the engine takes when libcurl asks for another one "now".
constexpr int kStepsInOneCall = 4;

// The loader thread's transfers and the pool's workers may still be inside OpenSSL while the
// process exits, and OpenSSL's own clean-up at exit would free its tables under them. The memory
// goes with the process anyway, so that clean-up is switched off; it can only be asked for in
// OpenSSL's first initialisation, hence before anything else of the process runs. A program that
// loads OpenSSL on its first call into it (platform/loader) has it switched off by that load; it
// is not loaded yet here, and calling would load it.
[[gnu::constructor(101)]] void keepOpenSslUntilTheProcessEnds() {
  void* loaded = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
  if (!loaded) return;
  ::dlclose(loaded);
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

// libcurl's functions; an engine is made only once they are loaded (init()), so every call below
// finds them.
const curl::Api& lib() { return *curl::api(); }

// The offer libcurl makes for CURLOPT_ACCEPT_ENCODING "" (every coding it decodes), written into
// the handle's header list: the list is kept from transfer to transfer, where libcurl would format
// its own line again for every request.
const std::string& acceptEncodingLine() {
  static const std::string line = [] {
    const curl_version_info_data* info = lib().version_info(CURLVERSION_NOW);
    std::string codings;
    auto offer = [&](const char* coding) { codings += codings.empty() ? coding : std::string(", ") + coding; };
    if (info->features & CURL_VERSION_LIBZ) {
      offer("deflate");
      offer("gzip");
    }
    if (info->features & CURL_VERSION_BROTLI) offer("br");
    if (info->features & CURL_VERSION_ZSTD) offer("zstd");
    if (codings.empty()) offer("identity");
    return "Accept-Encoding: " + codings;
  }();
  return line;
}

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

class EngineImpl;
class TransferImpl;

// An easy handle with what was set on it. A handle passes from transfer to transfer of its engine
// keeping its options: each transfer sets only what differs from the last one's (most often the
// URL and the body), and a change that cannot be set over the old value (another method, a body
// where there was none, a CA file given up) starts again from a reset handle. The callbacks' data
// is this object, which names the transfer it serves.
struct Easy {
  CURL* handle = lib().easy_init();
  TransferImpl* owner = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  bool baseSet = false;  // the options every transfer has alike
  std::optional<std::string> url, caFile, method;
  bool postsBody = false;  // with method: the body options are set
  std::optional<HttpHeaders> headers;  // the request's fields the header list was made from
  curl_slist* headerList = nullptr;
  CURLU* parsedUrl = nullptr;  // url, parsed by libcurl, when it took it
  // When parsedUrl holds a URL in plain form: its text before the path (Url::plainOrigin).
  std::string plainOrigin;

  Easy() = default;
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  ~Easy() {
    if (handle) lib().easy_cleanup(handle);
    lib().slist_free_all(headerList);
    if (parsedUrl) lib().url_cleanup(parsedUrl);
  }
  void reset() {
    lib().easy_reset(handle);
    baseSet = false;
    url.reset();
    plainOrigin.clear();
    caFile.reset();
    method.reset();
    headers.reset();
    lib().slist_free_all(headerList);
    headerList = nullptr;
  }
};

TransferImpl* ownerOf(void* easy) { return static_cast<Easy*>(easy)->owner; }

class TransferImpl final : public Transfer, public std::enable_shared_from_this<TransferImpl> {
 public:
  TransferImpl(std::shared_ptr<EngineImpl> engine, std::shared_ptr<const UrlRequest> request, TransferOptions options,
               std::shared_ptr<TransferSink> sink)
      : engine_(std::move(engine)), original_(std::move(request)), options_(std::move(options)), sink_(std::move(sink)) {}
  ~TransferImpl() override = default;

  void start() override;
  void pause() override;
  void unpause() override;
  void cancel() override;

  // Engine side (loop thread).
  void onCurlDone(CURLcode code);
  void onStepEnd();
  void onIdleTimeout();
  bool toldInStep_ = false;  // in the engine's list of sinks that hear the step's end
  // Set while the handle is in the multi handle: the engine keeps the transfer until it leaves.
  std::shared_ptr<TransferImpl> keptByEngine_;

 private:
  enum class Phase { Idle, Active, Redirecting, Done };

  static size_t headerCallback(char* buffer, size_t size, size_t n, void* self);
  static size_t writeCallback(char* buffer, size_t size, size_t n, void* self);
  static int progressCallback(void* self, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow);
  static int prereqCallback(void* self, char* primaryIp, char* localIp, int primaryPort, int localPort);

  void doStart();
  bool configure();
  void onHeadEnd();
  void touch();
  // Idle time-out: the engine watches the transfer while it runs unpaused.
  void armIdleTimer();
  void disarmIdleTimer();
  void finish(std::optional<Error> error);
  void release();
  Error errorFor(CURLcode code);
  void decideRedirect(std::optional<UrlRequest> next);

  std::shared_ptr<EngineImpl> engine_;
  // The request as made (shared with its owner, never changed) and the one a followed redirect
  // put in its place.
  std::shared_ptr<const UrlRequest> original_;
  std::optional<UrlRequest> redirected_;
  const UrlRequest& request() const { return redirected_ ? *redirected_ : *original_; }
  TransferOptions options_;
  std::shared_ptr<TransferSink> sink_;

  Phase phase_ = Phase::Idle;
  bool startRequested_ = false;
  bool paused_ = false;
  bool added_ = false;
  // Given back to the engine when the transfer ends; one not ended (never started, or let go while
  // running) is not the engine's to keep and goes with the transfer.
  std::unique_ptr<Easy> slot_;
  CURL* easy_ = nullptr;  // slot_'s handle

  // The response being read.
  std::string version_ = "HTTP/1.1";
  HttpHeaders headers_;
  bool headDone_ = false;
  bool redirectPending_ = false;
  std::optional<HttpUrlResponse> redirectResponse_;
  std::string redirectBody_;
  int redirects_ = 0;
  std::optional<Error> sinkError_;
  curl_off_t lastUp_ = 0, lastDown_ = 0;
  // The times libcurl began to send this request's body, and whether it was refused a second one.
  int requestStarts_ = 0;
  bool resendRefused_ = false;

  clock::TimePoint lastActivity_;

 public:
  // In the engine's list of transfers whose idle time counts.
  bool idleWatched_ = false;
  TransferImpl* idlePrev_ = nullptr;
  TransferImpl* idleNext_ = nullptr;
  clock::TimePoint idleDeadline() const { return lastActivity_ + clock::seconds(options_.timeout); }
};

class EngineImpl final : public CurlEngine, public std::enable_shared_from_this<EngineImpl> {
 public:
  EngineImpl(RunLoop& loop, std::function<bool()> onLoopThread) : loop_(loop), onLoopThread_(std::move(onLoopThread)) {}

  bool init(long maxHostConnections) {
    if (!curl::api()) return false;  // the library cannot be loaded: no engine
    multi_ = lib().multi_init();
    share_ = lib().share_init();
    timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (!multi_ || !share_ || timerFd_ < 0) return false;
    lib().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    lib().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    lib().multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &EngineImpl::socketCallback);
    lib().multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    lib().multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &EngineImpl::timerCallback);
    lib().multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    if (maxHostConnections > 0) lib().multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, maxHostConnections);
    // Idle connections are kept for the engine's later transfers: libcurl's own limit follows the
    // number of transfers running at the moment, so a burst's connections would be closed as it
    // ends and opened again by the next one.
    lib().multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kKeptConnections);
    std::weak_ptr<EngineImpl> weak = shared_from_this();
    timerSource_ = loop_.addFdSource(timerFd_, [weak] {
      if (auto self = weak.lock()) self->onTimer();
    });
    return true;
  }

  ~EngineImpl() override {
    soonTimer_.invalidate();
    idleTimer_.invalidate();
    timerSource_.remove();
    for (auto& [fd, watched] : sources_) watched.source.remove();
    sources_.clear();
    spareEasies_.clear();
    if (multi_) lib().multi_cleanup(multi_);
    if (share_) lib().share_cleanup(share_);
    if (timerFd_ >= 0) close(timerFd_);
  }

  std::shared_ptr<Transfer> makeTransfer(std::shared_ptr<const UrlRequest> request, TransferOptions options,
                                         std::shared_ptr<TransferSink> sink) override {
    return std::make_shared<TransferImpl>(shared_from_this(), std::move(request), std::move(options), std::move(sink));
  }

  void run(std::function<void()> fn) override { runSoon(std::move(fn)); }

  // run() for the engine's own calls: one that can be carried out at once wraps nothing. Only the
  // loop's thread reads inCurl_, which only it writes.
  template <class F>
  void runSoon(F&& fn) {
    if (onLoopThread_() && !inCurl_)
      fn();
    else
      loop_.performBlock([self = shared_from_this(), fn = std::forward<F>(fn)] { fn(); });
  }

  size_t activeTransfers() const override { return activeCount_; }
  bool isEndingInItsTurn(const Transfer* transfer) const override { return transfer && ending_ == transfer; }
  bool tellsStepEnd() const override { return inCurl_ && ownSteps_ > 0; }
  // A transfer ended in a step of the engine's own turn, and its sink: let go as that turn's steps
  // are all taken (the request of a transfer its sink's owner started meanwhile goes out first),
  // else at once.
  void releaseAfterSteps(std::shared_ptr<TransferImpl> transfer, std::shared_ptr<TransferSink> sink) {
    if (ownSteps_ == 0) return;
    ended_.push_back(std::move(transfer));
    ended_.push_back(std::move(sink));
  }
  // A sink told something from inside libcurl: when tellsStepEnd(), it hears the step's end.
  void toldFromCurl(TransferImpl* t);

  RunLoop& loop() { return loop_; }
  // For every transfer's handle: its connections leave the loop's set before they are closed.
  void setCloseCallback(CURL* easy) {
    lib().easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &EngineImpl::closeSocket);
    lib().easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
  }
  CURLSH* share() { return share_; }

  bool add(const std::shared_ptr<TransferImpl>& t, CURL* easy) {
    if (lib().multi_add_handle(multi_, easy) != CURLM_OK) return false;
    t->keptByEngine_ = t;
    ++activeCount_;
    return true;
  }

  void remove(const std::shared_ptr<TransferImpl>& t, CURL* easy) {
    lib().multi_remove_handle(multi_, easy);
    if (t->keptByEngine_) {
      t->keptByEngine_.reset();  // the caller holds the transfer meanwhile
      --activeCount_;
    }
  }

  void setInCurl(bool v) {
    inCurl_ = v;
    if (v) curlTime_.reset();
  }
  // The time of the activity libcurl reports: read once per call into libcurl, however many
  // callbacks (header lines, body pieces, progress) it makes meanwhile.
  clock::TimePoint activityTime() {
    if (!inCurl_) return clock::now();
    if (!curlTime_) curlTime_ = clock::now();
    return *curlTime_;
  }

  // Idle time-outs (loop thread): one timer for all the transfers watched, due when the first of
  // them may have been idle for its whole interval. A transfer that moved meanwhile is looked at
  // again then; one that ended or paused only leaves the list. So a transfer costs the engine no
  // timer of its own, and the timer mostly stays as it is from one transfer to the next.
  void watchIdle(TransferImpl* t) {
    if (!t->idleWatched_) {
      t->idleWatched_ = true;
      t->idlePrev_ = nullptr;
      t->idleNext_ = idleHead_;
      if (idleHead_) idleHead_->idlePrev_ = t;
      idleHead_ = t;
    }
    auto deadline = t->idleDeadline();
    if (!idleDue_ || deadline < *idleDue_) armIdle(deadline);
  }
  void unwatchIdle(TransferImpl* t) {
    if (!t->idleWatched_) return;
    t->idleWatched_ = false;
    if (t->idlePrev_) t->idlePrev_->idleNext_ = t->idleNext_;
    else idleHead_ = t->idleNext_;
    if (t->idleNext_) t->idleNext_->idlePrev_ = t->idlePrev_;
    t->idlePrev_ = t->idleNext_ = nullptr;
  }

  // Easy handles of ended transfers are kept for the next ones (loop thread only), with their
  // options: they save the handle's allocation and most of its set-up.
  std::unique_ptr<Easy> takeEasy() {
    if (spareEasies_.empty()) return std::make_unique<Easy>();
    auto easy = std::move(spareEasies_.back());
    spareEasies_.pop_back();
    return easy;
  }
  void giveBack(std::unique_ptr<Easy> easy) {
    easy->owner = nullptr;  // no callback reaches the ended transfer
    if (easy->handle && spareEasies_.size() < kSpareEasies) spareEasies_.push_back(std::move(easy));
  }

  // Between the two, a step libcurl asks for "now" waits for takeHeldStep() instead of a turn of
  // the loop (which a caller outside the loop's run would pay a wake-up for). Outside libcurl.
  // Inside the engine's own step (a sink's code starting a transfer), the step is left to it.
  void holdSteps() { ++holdingSteps_; }
  void takeHeldStep() {
    if (--holdingSteps_ == 0 && std::exchange(stepHeld_, false)) action(CURL_SOCKET_TIMEOUT, 0);
  }

 private:
  static int socketCallback(CURL*, curl_socket_t s, int what, void* userp, void*) {
    static_cast<EngineImpl*>(userp)->watch(s, what);
    return 0;
  }

  static int timerCallback(CURLM*, long timeoutMs, void* userp) {
    static_cast<EngineImpl*>(userp)->armTimer(timeoutMs);
    return 0;
  }

  // A connection that goes idle stays in the loop's set, parked: libcurl forgets it until its next
  // transfer, which then costs no system call to watch it again. A parked socket that becomes
  // ready (the server closed it, or sent something unasked) leaves the set for real, so that it
  // cannot keep the loop turning; libcurl finds out what happened when it next looks at it. A
  // socket leaves the set before libcurl closes it (closeSocket), so a later socket that gets the
  // same number is never taken for it.
  void watch(curl_socket_t s, int what) {
    auto it = sources_.find(s);
    if (what == CURL_POLL_REMOVE) {
      if (it != sources_.end()) it->second.parked = true;
      return;
    }
    unsigned events = ((what & CURL_POLL_IN) ? runloop::kFdReadable : 0u) | ((what & CURL_POLL_OUT) ? runloop::kFdWritable : 0u);
    if (it != sources_.end()) {
      try {
        it->second.source.setEvents(events);
        it->second.parked = false;
        return;
      } catch (const std::system_error&) {
        // Not in the loop's set any more: watch it anew.
        it->second.source.remove();
        sources_.erase(it);
      }
    }
    std::weak_ptr<EngineImpl> weak = shared_from_this();
    try {
      sources_.emplace(s, Watched{loop_.addFdSource(s, events, [weak, s](unsigned ready) {
                                    if (auto self = weak.lock()) self->onSocket(s, ready);
                                  }),
                                  false});
    } catch (const std::system_error&) {
      // Left to curl's own time-outs; cannot happen for a valid socket.
    }
  }

  void unwatch(curl_socket_t s) {
    auto it = sources_.find(s);
    if (it == sources_.end()) return;
    it->second.source.remove();
    sources_.erase(it);
  }

  static int closeSocket(void* userp, curl_socket_t s) {
    static_cast<EngineImpl*>(userp)->unwatch(s);
    return close(s);
  }

  // The two timers' callbacks hold the engine by its address alone, which std::function keeps
  // without an allocation of its own (a captured weak_ptr would need one for every arming): the
  // destructor invalidates both timers first, which waits for a callback running on another
  // thread, and a callback that finds the engine's last owner gone does nothing.
  //
  // libcurl's one timer. "Now" is a turn of the loop (a zero timer, no system call); a later time
  // is the timerfd, on real time whatever clock the platform runs on (libcurl's own waits are
  // real); none disarms it only when it is armed.
  void armTimer(long timeoutMs) {
    soonTimer_.invalidate();
    stepHeld_ = false;
    if (timeoutMs == 0) {
      disarmTimerFd();
      if (holdingSteps_ > 0) {
        stepHeld_ = true;
        return;
      }
      soonTimer_ = loop_.addTimer(clock::Duration(0), false, [this](const runloop::Timer&) {
        if (auto self = weak_from_this().lock()) self->action(CURL_SOCKET_TIMEOUT, 0, true);
      });
      return;
    }
    if (timeoutMs < 0) {
      disarmTimerFd();
      return;
    }
    itimerspec spec{};
    spec.it_value.tv_sec = timeoutMs / 1000;
    spec.it_value.tv_nsec = (timeoutMs % 1000) * 1000000L;
    timerfd_settime(timerFd_, 0, &spec, nullptr);
    timerFdArmed_ = true;
  }

  void armIdle(clock::TimePoint due) {
    idleTimer_.invalidate();
    idleDue_ = due;
    idleTimer_ = loop_.addTimer(std::max(due - clock::now(), clock::Duration(0)), false, [this](const runloop::Timer&) {
      if (auto self = weak_from_this().lock()) self->onIdleTimer();
    });
  }

  void onIdleTimer() {
    idleDue_.reset();
    auto now = clock::now();
    std::optional<clock::TimePoint> next;
    std::vector<std::shared_ptr<TransferImpl>> expired;
    for (TransferImpl* t = idleHead_; t; t = t->idleNext_) {
      auto deadline = t->idleDeadline();
      if (now >= deadline)
        expired.push_back(t->shared_from_this());
      else if (!next || deadline < *next)
        next = deadline;  // there was progress meanwhile: the rest of its new interval
    }
    if (next) armIdle(*next);
    for (auto& t : expired) t->onIdleTimeout();
  }

  void disarmTimerFd() {
    if (!timerFdArmed_) return;
    itimerspec spec{};
    timerfd_settime(timerFd_, 0, &spec, nullptr);
    timerFdArmed_ = false;
  }

  void onTimer() {
    uint64_t expirations;
    ssize_t n = read(timerFd_, &expirations, sizeof expirations);  // one read takes the count
    if (n <= 0) return;  // disarmed or re-armed meanwhile
    timerFdArmed_ = false;
    action(CURL_SOCKET_TIMEOUT, 0, true);
  }

  void onSocket(curl_socket_t s, unsigned ready) {
    if (auto it = sources_.find(s); it != sources_.end() && it->second.parked) {
      unwatch(s);
      return;
    }
    int mask = ((ready & runloop::kFdReadable) ? CURL_CSELECT_IN : 0) | ((ready & runloop::kFdWritable) ? CURL_CSELECT_OUT : 0);
    action(s, mask, true);
  }

  // One step of libcurl's on what is ready, then the ends it reports. A step that libcurl asks
  // for "now" meanwhile (the first one of a transfer that a sink's code started as another ended,
  // a transfer that waited for the connection one has left) is taken within this call, a few
  // times at most before the loop's other sources have their turn, instead of in the next turn.
  // ownTurn: called from the loop's own sources (not from a caller's code); the sinks told
  // something from inside libcurl then hear the end of each step.
  void action(curl_socket_t s, int mask, bool ownTurn = false) {
    auto self = shared_from_this();  // a sink may drop the last owner meanwhile
    ++holdingSteps_;
    if (ownTurn) ++ownSteps_;
    const size_t endedMark = ended_.size();  // an own turn inside a sink's code lets go of its own
    for (int step = 0;; ++step) {
      stepHeld_ = false;  // every step of libcurl's takes the "now" that was asked for before it
      int running = 0;
      setInCurl(true);
      lib().multi_socket_action(multi_, s, mask, &running);
      setInCurl(false);
      int left = 0;
      while (CURLMsg* msg = lib().multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Easy* easy = nullptr;
        lib().easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &easy);
        CURLcode code = msg->data.result;
        if (!easy || !easy->owner) continue;
        // Only the transfer this message ends: what its owner's code ends meanwhile (a cancel) is
        // ended from inside that code.
        ending_ = easy->owner;
        easy->owner->onCurlDone(code);
        ending_ = nullptr;
      }
      if (ownTurn) tellStepEnd();
      if (!stepHeld_ || step + 1 >= kStepsInOneCall) break;
      s = CURL_SOCKET_TIMEOUT;
      mask = 0;
    }
    if (ownTurn) {
      --ownSteps_;
      // What ended in this call's steps, each taken off the list before it goes (its owner's
      // clean-up may end more).
      while (ended_.size() > endedMark) {
        auto last = std::move(ended_.back());
        ended_.pop_back();
      }
    }
    // Left for the loop's next turn; inside an outer step (a sink's code taking a transfer's first
    // step), for that step.
    if (--holdingSteps_ == 0 && std::exchange(stepHeld_, false)) armTimer(0);
  }

  // The transfers told something from inside libcurl in this step, in the order they were first
  // told; what a sink's code makes them told meanwhile (an unpause) is told in the same pass.
  void tellStepEnd();

  RunLoop& loop_;
  std::function<bool()> onLoopThread_;
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  int timerFd_ = -1;
  bool timerFdArmed_ = false;
  FdSource timerSource_;
  runloop::Timer soonTimer_;
  runloop::Timer idleTimer_;
  std::optional<clock::TimePoint> idleDue_;  // when idleTimer_ fires
  TransferImpl* idleHead_ = nullptr;
  int holdingSteps_ = 0;  // holdSteps() and action() under way
  bool stepHeld_ = false;
  struct Watched {
    FdSource source;
    bool parked;  // libcurl does not watch it (an idle connection)
  };
  std::unordered_map<curl_socket_t, Watched> sources_;
  size_t activeCount_ = 0;  // transfers in the multi handle
  std::vector<std::unique_ptr<Easy>> spareEasies_;
  bool inCurl_ = false;
  std::optional<clock::TimePoint> curlTime_;
  const Transfer* ending_ = nullptr;  // the transfer a message of libcurl's is ending
  int ownSteps_ = 0;  // action() calls from the loop's own sources under way
  std::vector<std::shared_ptr<void>> ended_;  // see releaseAfterSteps()
  std::vector<std::shared_ptr<TransferImpl>> told_, telling_;  // told in this step; being told
};

// ---- TransferImpl ----

void TransferImpl::start() {
  engine_->runSoon([self = shared_from_this()] {
    self->startRequested_ = true;
    if (!self->paused_) self->doStart();
  });
}

void TransferImpl::pause() {
  engine_->runSoon([self = shared_from_this()] {
    if (self->paused_ || self->phase_ == Phase::Done) return;
    self->paused_ = true;
    if (self->phase_ == Phase::Active) {
      lib().easy_pause(self->easy_, CURLPAUSE_ALL);
      self->disarmIdleTimer();
    }
  });
}

void TransferImpl::unpause() {
  engine_->runSoon([self = shared_from_this()] {
    if (!self->paused_ || self->phase_ == Phase::Done) return;
    self->paused_ = false;
    if (self->phase_ == Phase::Active) {
      self->touch();
      self->armIdleTimer();
      self->engine_->setInCurl(true);  // unpausing may deliver held data through the callbacks
      lib().easy_pause(self->easy_, CURLPAUSE_CONT);
      self->engine_->setInCurl(false);
    } else if (self->phase_ == Phase::Idle && self->startRequested_) {
      self->doStart();
    }
  });
}

void TransferImpl::cancel() {
  engine_->runSoon([self = shared_from_this()] {
    self->finish(urlError(kUrlErrorCancelled, &self->request().url));
  });
}

void TransferImpl::doStart() {
  if (phase_ != Phase::Idle) return;
  if (!slot_) {
    slot_ = engine_->takeEasy();
    slot_->owner = this;
    easy_ = slot_->handle;
  }
  if (!easy_ || !configure()) {
    finish(urlError(kUrlErrorUnknown, &request().url, "the transfer could not be set up"));
    return;
  }
  const bool stepHere = options_.firstStepInStart;
  if (stepHere) engine_->holdSteps();
  if (!engine_->add(shared_from_this(), easy_)) {
    if (stepHere) engine_->takeHeldStep();
    finish(urlError(kUrlErrorUnknown, &request().url, "the transfer could not be started"));
    return;
  }
  added_ = true;
  phase_ = Phase::Active;
  touch();
  armIdleTimer();
  // Last: the step may end this transfer.
  if (stepHere) engine_->takeHeldStep();
}

bool TransferImpl::configure() {
  const std::string& scheme = request().url.scheme();
  if (scheme != "http" && scheme != "https") return false;
  version_ = "HTTP/1.1";
  headers_ = {};
  headDone_ = false;
  redirectPending_ = false;
  redirectResponse_.reset();
  redirectBody_.clear();
  lastUp_ = lastDown_ = 0;
  requestStarts_ = 0;
  resendRefused_ = false;

  Easy& e = *slot_;
  e.errorBuffer[0] = 0;
  const std::string& method = request().httpMethod;
  const bool withBody = method != "GET" && method != "HEAD";
  const bool postsBody = withBody && (request().httpBody || method == "POST");
  // What cannot be set over the last transfer's value starts from a reset handle: another method
  // or a body where there was none or the other way round (each leaves options of its own), or no
  // CA file after one.
  if (e.baseSet && ((e.method && (*e.method != method || e.postsBody != postsBody)) ||
                    (options_.caFilePath().empty() && e.caFile && !e.caFile->empty())))
    e.reset();

  bool ok = true;
  auto set = [&](CURLoption o, auto v) { ok = ok && lib().easy_setopt(easy_, o, v) == CURLE_OK; };
  void* data = static_cast<void*>(&e);
  if (!e.baseSet) {
    set(CURLOPT_PRIVATE, data);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_ERRORBUFFER, e.errorBuffer);
    set(CURLOPT_HEADERFUNCTION, &TransferImpl::headerCallback);
    set(CURLOPT_HEADERDATA, data);
    set(CURLOPT_WRITEFUNCTION, &TransferImpl::writeCallback);
    set(CURLOPT_WRITEDATA, data);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &TransferImpl::progressCallback);
    set(CURLOPT_XFERINFODATA, data);
    set(CURLOPT_ACCEPT_ENCODING, "");
    set(CURLOPT_SHARE, engine_->share());
    engine_->setCloseCallback(easy_);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ok) {
      e.reset();
      return false;
    }
    e.baseSet = true;
  }
  if (!e.url || *e.url != request().url.absoluteString()) {
    // The URL is handed over parsed too, in a URL handle kept with the easy handle: given its text
    // alone, libcurl parses it anew for every transfer and prints it back, where it now copies the
    // parts. The text (the base a redirect's Location is resolved against) is the same URL. One
    // that libcurl's parser refuses goes as text alone, and its transfer fails as it always did.
    // A URL in plain form whose text before the path is the last one's (the same server, most
    // often) has only its path and query set over the last one's parts, unparsed.
    const Url& url = request().url;
    const std::string& text = url.absoluteString();
    set(CURLOPT_URL, text.c_str());
    const std::optional<std::string_view> origin = url.plainOrigin();
    bool parsed;
    if (origin && e.parsedUrl && !e.plainOrigin.empty() && *origin == e.plainOrigin) {
      parsed = lib().url_set(e.parsedUrl, CURLUPART_PATH, url.path().c_str(), 0) == CURLUE_OK &&
               lib().url_set(e.parsedUrl, CURLUPART_QUERY, url.query() ? url.query()->c_str() : nullptr, 0) == CURLUE_OK;
    } else {
      if (!e.parsedUrl) e.parsedUrl = lib().url();
      parsed = e.parsedUrl && lib().url_set(e.parsedUrl, CURLUPART_URL, text.c_str(),
                                            CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    }
    if (!parsed || !origin)
      e.plainOrigin.clear();
    else if (e.plainOrigin != *origin)
      e.plainOrigin.assign(*origin);
    set(CURLOPT_CURLU, parsed ? e.parsedUrl : static_cast<CURLU*>(nullptr));
    e.url = text;
  }
  if (const std::string& caFile = options_.caFilePath(); !e.caFile || *e.caFile != caFile) {
    if (!caFile.empty()) {
      set(CURLOPT_CAINFO, caFile.c_str());
      set(CURLOPT_CAPATH, static_cast<char*>(nullptr));  // only the given file
    }
    e.caFile = caFile;
  }

  if (!e.method) {
    if (method == "GET") {
      set(CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else {
      if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (postsBody) {
      set(CURLOPT_PREREQFUNCTION, &TransferImpl::prereqCallback);
      set(CURLOPT_PREREQDATA, data);
    }
    e.method = method;
    e.postsBody = postsBody;
  }
  if (postsBody) {
    // Posted from the request itself, which the transfer keeps unchanged until it ends or a
    // redirect replaces it (and this is set again): no copy of the body, and a small body leaves
    // in the same write as the head. A body is sent once per transfer: libcurl would send it again
    // by itself when a reused connection dies before an answer, and a server that had already
    // acted on it would act twice (or refuse a repeated message). The request's second start is
    // refused instead; the transfer fails as a lost connection and the sender decides.
    static const char kNoBody[] = "";
    const Data* body = request().httpBody ? &*request().httpBody : nullptr;
    set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body ? body->size() : 0));
    set(CURLOPT_POSTFIELDS, body && !body->empty() ? reinterpret_cast<const char*>(body->data()) : kNoBody);
  }
  if (!e.headers || !(*e.headers == request().headers)) {
    curl_slist* list = nullptr;
    bool hasExpect = false, hasAcceptEncoding = false;
    for (auto& [name, value] : request().headers) {
      if (equalsIgnoringCase(name, "Content-Length")) continue;  // the body decides
      if (equalsIgnoringCase(name, "Expect")) {
        if (value.empty()) continue;  // no expectation, as without the field: nothing is sent
        hasExpect = true;
      }
      if (equalsIgnoringCase(name, "Accept-Encoding")) hasAcceptEncoding = true;  // the request's own offer
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      list = lib().slist_append(list, line.c_str());
    }
    if (!hasExpect) list = lib().slist_append(list, "Expect:");  // no 100-continue round trip
    // Bodies in these codings are still decoded: CURLOPT_ACCEPT_ENCODING stays set.
    if (!hasAcceptEncoding) list = lib().slist_append(list, acceptEncodingLine().c_str());
    set(CURLOPT_HTTPHEADER, list);
    lib().slist_free_all(e.headerList);
    e.headerList = list;
    e.headers = request().headers;
  }
  if (!ok) e.reset();  // nothing half set is taken for the next transfer's starting point
  return ok;
}

void TransferImpl::touch() { lastActivity_ = engine_->activityTime(); }

void EngineImpl::toldFromCurl(TransferImpl* t) {
  if (t->toldInStep_ || !tellsStepEnd()) return;
  t->toldInStep_ = true;
  told_.push_back(t->shared_from_this());
}

void EngineImpl::tellStepEnd() {
  while (!told_.empty()) {
    telling_.swap(told_);  // both keep their room for the next steps
    for (auto& t : telling_) t->onStepEnd();
    telling_.clear();
  }
}

void TransferImpl::onStepEnd() {
  toldInStep_ = false;
  if (sink_ && phase_ != Phase::Done) sink_->transferStepDidEnd();
}

int TransferImpl::prereqCallback(void* self, char*, char*, int, int) {
  auto* t = ownerOf(self);
  if (!t) return CURL_PREREQFUNC_ABORT;
  if (t->requestStarts_++ == 0) return CURL_PREREQFUNC_OK;
  t->resendRefused_ = true;  // the body went out once already
  return CURL_PREREQFUNC_ABORT;
}

size_t TransferImpl::headerCallback(char* buffer, size_t size, size_t n, void* self) {
  auto* t = ownerOf(self);
  size_t len = size * n;
  if (!t) return len;
  std::string_view line(buffer, len);
  t->touch();
  if (line.starts_with("HTTP/")) {
    // A new response head (after an interim 1xx one, too), with room for a usual head's fields.
    t->headers_ = {};
    t->headers_.reserve(8);
    t->headDone_ = false;
    auto sp = line.find(' ');
    std::string_view v = line.substr(0, sp == std::string_view::npos ? line.size() : sp);
    v = trim(v);
    t->version_ = v == "HTTP/2" ? "HTTP/2.0" : v == "HTTP/3" ? "HTTP/3.0" : std::string(v);
    return len;
  }
  if (trim(line).empty()) {
    long status = 0;
    lib().easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return len;  // interim response: the real one follows
    t->onHeadEnd();
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->headers_.empty()) {
    // An obsolete folded line continues the previous field.
    auto last = std::prev(t->headers_.end());
    t->headers_.add(last->first, trim(line));
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->headers_.add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  return len;
}

void TransferImpl::onHeadEnd() {
  if (headDone_) return;
  headDone_ = true;
  long status = 0;
  lib().easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  const bool redirect = isRedirectStatus(status) && headers_.contains("Location");
  // The head's fields go to the response: a later head (after a redirect) starts from none.
  HttpUrlResponse response(request().url, int(status), version_, std::exchange(headers_, {}));
  if (redirect) {
    redirectPending_ = true;
    redirectResponse_ = std::move(response);
    return;
  }
  if (sink_) {
    engine_->toldFromCurl(this);
    sink_->transferDidReceiveResponse(std::move(response));
  }
}

size_t TransferImpl::writeCallback(char* buffer, size_t size, size_t n, void* self) {
  auto* t = ownerOf(self);
  size_t len = size * n;
  if (!t) return len;
  t->touch();
  if (!t->headDone_) t->onHeadEnd();  // a response without a head of its own
  if (t->redirectPending_) {
    if (t->redirectBody_.size() < kMaxRedirectBody)
      t->redirectBody_.append(buffer, std::min(len, kMaxRedirectBody - t->redirectBody_.size()));
    return len;
  }
  if (!t->sink_) return len;
  t->engine_->toldFromCurl(t);
  if (auto error = t->sink_->transferDidReceiveData(reinterpret_cast<const uint8_t*>(buffer), len)) {
    t->sinkError_ = std::move(error);
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

int TransferImpl::progressCallback(void* self, curl_off_t, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow) {
  auto* t = ownerOf(self);
  if (!t) return 0;
  if (dlNow != t->lastDown_ || ulNow != t->lastUp_) t->touch();
  if (ulNow != t->lastUp_ && t->sink_) {
    t->engine_->toldFromCurl(t);
    t->sink_->transferDidSendBodyData(ulNow, ulTotal);
  }
  t->lastDown_ = dlNow;
  t->lastUp_ = ulNow;
  return 0;
}

void TransferImpl::armIdleTimer() {
  if (options_.timeout <= 0 || paused_ || phase_ != Phase::Active) {
    disarmIdleTimer();
    return;
  }
  engine_->watchIdle(this);
}

void TransferImpl::disarmIdleTimer() { engine_->unwatchIdle(this); }

void TransferImpl::onIdleTimeout() {
  if (phase_ != Phase::Active || paused_) return;
  finish(urlError(kUrlErrorTimedOut, &request().url));
}

void TransferImpl::onCurlDone(CURLcode code) {
  auto self = shared_from_this();
  if (phase_ != Phase::Active) return;
  if (code != CURLE_OK) {
    finish(errorFor(code));
    return;
  }
  if (!redirectPending_) {
    if (!headDone_) onHeadEnd();
    finish(std::nullopt);
    return;
  }
  // A redirect: the owner decides whether to follow it.
  engine_->remove(self, easy_);
  added_ = false;
  disarmIdleTimer();
  char* location = nullptr;
  lib().easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &location);
  std::optional<Url> target = location ? Url::parse(location) : std::nullopt;
  if (!target && location == nullptr) target = request().url.resolve(redirectResponse_->value("Location"));
  if (!target || (target->scheme() != "http" && target->scheme() != "https")) {
    decideRedirect(std::nullopt);  // nowhere to go: the redirect is the answer
    return;
  }
  if (++redirects_ > kMaxRedirects) {
    finish(urlError(kUrlErrorHTTPTooManyRedirects, &request().url));
    return;
  }
  UrlRequest proposed = request();
  proposed.url = *target;
  int status = redirectResponse_->statusCode();
  if (((status == 301 || status == 302) && request().httpMethod == "POST") || (status == 303 && request().httpMethod != "HEAD")) {
    proposed.httpMethod = "GET";
    proposed.httpBody.reset();
    proposed.headers.remove("Content-Type");
    proposed.headers.remove("Content-Length");
  }
  phase_ = Phase::Redirecting;
  std::weak_ptr<TransferImpl> weak = self;
  auto engine = engine_;
  sink_->transferWillRedirect(*redirectResponse_, std::move(proposed), [weak, engine](std::optional<UrlRequest> next) {
    engine->run([weak, next = std::move(next)]() mutable {
      if (auto t = weak.lock()) t->decideRedirect(std::move(next));
    });
  });
}

void TransferImpl::decideRedirect(std::optional<UrlRequest> next) {
  if (phase_ != Phase::Redirecting && phase_ != Phase::Active) return;
  if (next) {
    redirected_ = std::move(*next);
    phase_ = Phase::Idle;
    doStart();
    return;
  }
  auto response = std::move(*redirectResponse_);
  std::string body = std::move(redirectBody_);
  redirectPending_ = false;
  if (sink_) {
    sink_->transferDidReceiveResponse(std::move(response));
    if (!body.empty()) sink_->transferDidReceiveData(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  }
  phase_ = Phase::Active;
  finish(std::nullopt);
}

Error TransferImpl::errorFor(CURLcode code) {
  if (sinkError_) return *sinkError_;
  if (resendRefused_) return urlError(kUrlErrorNetworkConnectionLost, &request().url, "the connection was lost after the request was sent");
  const char* buffer = slot_ ? slot_->errorBuffer : "";
  std::string text = buffer[0] ? std::string(buffer) : std::string(lib().easy_strerror(code));
  int urlCode = kUrlErrorUnknown;
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL: urlCode = kUrlErrorUnsupportedURL; break;
    case CURLE_URL_MALFORMAT: urlCode = kUrlErrorBadURL; break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: urlCode = kUrlErrorCannotFindHost; break;
    case CURLE_COULDNT_CONNECT: {
      long osErrno = 0;
      lib().easy_getinfo(easy_, CURLINFO_OS_ERRNO, &osErrno);
      urlCode = osErrno == ENETUNREACH || osErrno == ENETDOWN ? kUrlErrorNotConnectedToInternet : kUrlErrorCannotConnectToHost;
      break;
    }
    case CURLE_OPERATION_TIMEDOUT: urlCode = kUrlErrorTimedOut; break;
    case CURLE_PEER_FAILED_VERIFICATION: {
      long verify = X509_V_OK;
      lib().easy_getinfo(easy_, CURLINFO_SSL_VERIFYRESULT, &verify);
      urlCode = verify == X509_V_ERR_CERT_HAS_EXPIRED ? kUrlErrorServerCertificateHasBadDate
                : verify == X509_V_ERR_CERT_NOT_YET_VALID ? kUrlErrorServerCertificateNotYetValid
                                                          : kUrlErrorServerCertificateUntrusted;
      break;
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED: urlCode = kUrlErrorSecureConnectionFailed; break;
    case CURLE_SEND_ERROR:
    case CURLE_SEND_FAIL_REWIND:  // the connection died under a body already sent
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: urlCode = kUrlErrorNetworkConnectionLost; break;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_RANGE_ERROR: urlCode = kUrlErrorBadServerResponse; break;
    case CURLE_BAD_CONTENT_ENCODING: urlCode = kUrlErrorCannotDecodeContentData; break;
    case CURLE_TOO_MANY_REDIRECTS: urlCode = kUrlErrorHTTPTooManyRedirects; break;
    case CURLE_WRITE_ERROR: urlCode = kUrlErrorCannotWriteToFile; break;
    case CURLE_ABORTED_BY_CALLBACK: urlCode = kUrlErrorCancelled; break;
    default: break;
  }
  return urlError(urlCode, &request().url, text);
}

void TransferImpl::finish(std::optional<Error> error) {
  if (phase_ == Phase::Done) return;
  auto self = shared_from_this();
  phase_ = Phase::Done;
  disarmIdleTimer();
  if (added_) {
    engine_->remove(self, easy_);
    added_ = false;
  }
  release();
  auto sink = std::move(sink_);
  if (sink) sink->transferDidComplete(std::move(error));
  engine_->releaseAfterSteps(std::move(self), std::move(sink));
}

void TransferImpl::release() {
  // On the loop's thread, after the handle left the multi handle: the engine keeps it.
  if (slot_) {
    engine_->giveBack(std::move(slot_));
    easy_ = nullptr;
  }
}

}  // namespace

std::shared_ptr<CurlEngine> CurlEngine::create(runloop::RunLoop& loop, std::function<bool()> onLoopThread,
                                               long maxHostConnections) {
  auto engine = std::make_shared<EngineImpl>(loop, std::move(onLoopThread));
  if (!engine->init(maxHostConnections)) return nullptr;
  return engine;
}

}  // namespace platform::net::detail
