// The content filter's cost on the real packet path, inside a private network namespace (the
// program runs itself again under `unshare --net`; it needs root):
//   connect/allowed   a loopback connect whose first packet the filter lets through by rule
//   connect/judged    a connect whose flow the extension's provider puts to a monitor over XPC
//                     (its real sockets, under a private root; the monitor's half runs in this
//                     process and allows every flow from memory, saying it answers at once), the
//                     provider pausing it until the answer
//   connect/judged, monitor on its queue  the same with a judge that says nothing of how it
//                     answers (a monitor that may read files), so its calls run on its
//                     connection's queue: one more hand-off, in the monitor
//   connect/in process  the same without the XPC hop: a provider that pauses the flow and resumes
//                     it from another queue, and answers at once as the extension's provider does
//                     (the filter's own share of the judged cost)
//   connect/in process, kernel cannot name  the same where the kernel does not name connecting
//                     processes (the fallback: such a flow is an unknown program's)
//   connect/system    the system as it runs (built with the integration fixture): the daemon, the
//                     service supervisor, the monitor's stand-in and the real extension program it
//                     activates on 700 YES; every flow put to the stand-in, which allows it (its
//                     own per-question work, reading its script and recording the question,
//                     included); measured once after the rounds, against the reference of that
//                     round
//   bulk              64 MiB over an established connection
// The added latency of a connect is measured against a reference of this program's own: the same
// rules, and a thread that takes the same first packets off the same queue and accepts each; each
// added latency is the median time of a round's connects minus that of connects with no filter, all in alternating
// rounds, with this process holding no extra descriptors and 10,000 (which of the two goes first
// alternates from round to round). Printed: the medians of the per-round ratios with their spread
// (lowest to highest round).
//   netfilter_bench --only <reference|allowed|judged|judged-on-queue|in-process|unnamed> [connects]
// runs one contender alone (for a profiler) and prints its median connect time.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}
#ifndef NF_ACCEPT
#define NF_ACCEPT 1
#endif
#include <sys/resource.h>

#include "Tools/AGMonitor/AGNetworkFilterExtension/AGNetworkFilterConnection.h"
#include "Tools/AGMonitor/AGNetworkFilterExtension/AGNetworkFilterDataProvider.h"
#include "Tools/AGMonitor/AGNetworkFilterExtension/AGNetworkFilterInterfaces.h"
#include "platform/codesign/FakeCodeSigning.h"
#include "platform/netfilter/FilterEngine.h"
#include "platform/netfilter/NetfilterFlowSource.h"
#include "platform/netfilter/testing/PrivateNetwork.h"
#include "platform/netfilter/testing/Sockets.h"
#include "platform/plist/Plist.h"
#include "platform/root/Root.h"
#ifdef AG_BENCH_SYSTEM
#include "frameworks/AGCommon/AGMessageIds.h"
#include "peers/AGMonitor/support/PeerSupport.h"
#include "tests/integration/DaemonFixture.h"
#include "tests/integration/Supervisor.h"
#include "tests/integration/SystemTestSupport.h"
#endif

using namespace platform::netfilter;
using Clock = std::chrono::steady_clock;

namespace {

class Provider : public FilterDataProvider {
  platform::dispatch::Queue replies_ = platform::dispatch::Queue::serial("bench.replies");

 public:
  FilterSettings settings;
  void startFilter(FilterCompletion c) override { apply(settings, c); }
  void stopFilter(StopReason, std::function<void()> c) override { c(); }
  // As the extension's provider while its monitor keeps up: handleNewFlow only hands the flow on.
  bool answersNewFlowsAtOnce() const override { return true; }
  NewFlowVerdict handleNewFlow(const FilterFlowRef& flow) override {
    // Answered from another queue, as a monitor's reply arrives on its connection's queue.
    std::weak_ptr<FilterDataProvider> weak = weak_from_this();
    replies_.async([weak, flow] {
      if (auto self = weak.lock()) self->resumeFlow(flow, NewFlowVerdict::allowVerdict());
    });
    return NewFlowVerdict::pauseVerdict();
  }
};

std::unique_ptr<NetfilterFlowSource> startSource(const std::shared_ptr<FilterDataProvider>& provider,
                                                std::shared_ptr<FilterEngine>& engine,
                                                NetfilterOptions options = {}) {
  FilterEngineOptions o;
  o.resolver = std::make_shared<StaticHostResolver>();
  engine = FilterEngine::create(provider, o);
  std::promise<std::optional<platform::Error>> started;
  engine->start([&](std::optional<platform::Error> e) { started.set_value(e); });
  if (auto e = started.get_future().get()) {
    std::fprintf(stderr, "cannot start the provider: %s\n", e->description().c_str());
    std::exit(1);
  }
  auto s = NetfilterFlowSource::start(engine, options);
  if (!s) {
    std::fprintf(stderr, "cannot start the filter: %s\n", s.error().description().c_str());
    std::exit(1);
  }
  return std::move(s.value());
}

struct Filter {
  std::shared_ptr<Provider> provider = std::make_shared<Provider>();
  std::shared_ptr<FilterEngine> engine;
  std::unique_ptr<NetfilterFlowSource> source;
  // named: whether the kernel names connecting processes (where it can here).
  explicit Filter(bool allowByRule, bool named = true) {
    if (allowByRule) {
      FilterRule r;
      r.networkRule.remoteEndpoint = {"127.0.0.2", "0"};
      provider->settings.rules = {r};
    }
    NetfilterOptions options;
    options.connectIndex = named;
    source = startSource(provider, engine, options);
  }
};

// The monitor's judge: allows every flow it is asked about, from memory; it says so, or not.
class AllowingJudge final : public platform::xpc::ExportedObject {
 public:
  explicit AllowingJudge(bool atOnce) : atOnce_(atOnce) {}
  void invoke(const std::string&, const platform::Array&, platform::xpc::Reply reply) override {
    reply(platform::Array{platform::Value(false)});
  }
  bool answersAtOnce(const std::string& selector) const override {
    return atOnce_ && selector == kAGFilterFlowSelector;
  }

 private:
  bool atOnce_;
};

// The extension (its provider with its own rules, and its listener) with a monitor registered over
// XPC; the services' sockets live under a root of their own. This process passes for the monitor.
struct MonitoredFilter {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("agnfb-" + std::to_string(::getpid()));
  std::unique_ptr<platform::root::ScopedRoot> root;
  std::shared_ptr<AGNetworkFilterConnection> extension, monitor;
  std::shared_ptr<FilterEngine> engine;
  std::unique_ptr<NetfilterFlowSource> source;
  explicit MonitoredFilter(bool judgeAtOnce) {
    namespace fs = std::filesystem;
    fs::remove_all(dir);
    fs::create_directories(dir / "root/var/run/xpc");
    root = std::make_unique<platform::root::ScopedRoot>((dir / "root").string());
    std::string bundle = (dir / "Ext.systemextension").string();
    fs::create_directories(bundle + "/Contents/Resources");
    platform::Dictionary ne{{"NEMachServiceName", platform::Value("bench.filter." + std::to_string(::getpid()))}};
    if (!platform::plist::writeFile(bundle + "/Contents/Info.plist",
                                    platform::Value(platform::Dictionary{{"NetworkExtension", platform::Value(ne)}}),
                                    platform::plist::Format::Xml))
      std::exit(1);
    auto signing = std::make_shared<platform::codesign::FakeCodeSigning>();
    platform::codesign::SigningInfo monitorSigning;
    monitorSigning.identifier = kAGNetworkFilterMonitorIdentifier;
    platform::codesign::CertificateInfo leaf;
    leaf.subject = {{"OU", kAGNetworkFilterTeamIdentifier}, {"CN", "Developer ID Application"}};
    monitorSigning.chain = {leaf};
    monitorSigning.anchor = platform::codesign::AnchorKind::Vendor;
    signing->setSigning(::getpid(), monitorSigning);
    extension = AGNetworkFilterConnection::create(signing);
    extension->initilization(bundle);
    source = startSource(std::make_shared<AGNetworkFilterDataProvider>(bundle, extension), engine);
    monitor = AGNetworkFilterConnection::create(nullptr);
    std::promise<bool> registered;
    monitor->registerFlowFilterHandler(std::make_shared<AllowingJudge>(judgeAtOnce), bundle,
                                       [&](bool ok) { registered.set_value(ok); });
    if (!registered.get_future().get()) {
      std::fprintf(stderr, "the monitor could not register\n");
      std::exit(1);
    }
  }
  ~MonitoredFilter() {
    source->stop();
    engine->stop(StopReason::UserInitiated);
    monitor->invalidateConnection();
    extension->invalidateConnection();
    if (auto l = extension->listener()) l->invalidate();
    root.reset();
    std::filesystem::remove_all(dir);
  }
};

// The reference: our rules and a queue reader that accepts every packet, nothing else.
class Reference {
 public:
  Reference() {
    handle_ = nfq_open();
    nfq_bind_pf(handle_, AF_INET);
    queue_ = nfq_create_queue(handle_, options_.queueNumber, &Reference::accept, nullptr);
    if (!queue_ || nfq_set_mode(queue_, NFQNL_COPY_PACKET, 512) < 0) {
      std::fprintf(stderr, "cannot bind the reference's queue\n");
      std::exit(1);
    }
    restore(NetfilterFlowSource::ruleScript(options_, true, false));
    thread_ = std::thread([this] { run(); });
  }
  ~Reference() {
    restore(NetfilterFlowSource::ruleScript(options_, false, false));
    stop_ = true;
    thread_.join();
    nfq_destroy_queue(queue_);
    nfq_close(handle_);
  }

 private:
  static int accept(nfq_q_handle* q, nfgenmsg*, nfq_data* nfa, void*) {
    nfqnl_msg_packet_hdr* h = nfq_get_msg_packet_hdr(nfa);
    if (h) nfq_set_verdict(q, ntohl(h->packet_id), NF_ACCEPT, 0, nullptr);
    return 0;
  }
  void run() {
    std::vector<char> buf(0x10000);
    int fd = nfq_fd(handle_);
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) nfq_handle_packet(handle_, buf.data(), int(n));
    }
  }
  static void restore(const std::string& script) {
    FILE* p = ::popen("iptables-restore -w --noflush", "w");
    if (!p || std::fwrite(script.data(), 1, script.size(), p) != script.size() || ::pclose(p) != 0) {
      std::fprintf(stderr, "iptables-restore failed\n");
      std::exit(1);
    }
  }
  NetfilterOptions options_;
  nfq_handle* handle_ = nullptr;
  nfq_q_handle* queue_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

#ifdef AG_BENCH_SYSTEM
// The system as it runs: the daemon and the supervisor under a root of their own, the monitor's
// stand-in (as root) judging every flow and allowing it, and the extension program it activated.
struct SystemFilter {
  integration::DaemonFixture fx{integration::Layout::InstalledBundle};
  integration::Supervisor launchd{fx};
  std::shared_ptr<platform::proc::Child> monitor;
  std::unique_ptr<integration::ClientProcess> app;
  bool running = false;

  SystemFilter() {
    using platform::Dictionary;
    using platform::Value;
    namespace sys = integration::system;
    if (!launchd.start() || !fx.startDaemon()) return;
    if (!peer::writeScript("AGMonitor", Dictionary{{"filter", Value(Dictionary{{"riskyHosts", Value(platform::Array{})}})}}))
      return;
    monitor = sys::spawn(fx.root(), fx.path("/Applications/Aegiron.app/Contents/Library/LoginItems/AGMonitor.app/"
                                            "Contents/MacOS/AGMonitor"),
                         {"AGAppRunningNormal"});
    if (!monitor || !sys::waitUntil([] {
          for (auto& l : peer::Recorder::lines("AGMonitor"))
            if (l.find("daemon OK") != std::string::npos) return true;
          return false;
        }))
      return;
    app = fx.startClient(integration::ClientSpec::app());
    if (!app || app->test() != "OK") return;
    app->send(kAGMsgPCFilterSwitch, Value(true));
    auto on = app->waitForMessage(kAGMsgPCFilterSwitch, std::chrono::seconds(60));
    running = on && on->msgData == Value(kAGEmptyMessage);
  }
  ~SystemFilter() {
    if (monitor) {
      monitor->kill();
      monitor->waitForExit();
    }
    app.reset();
    fx.stopDaemon();
    launchd.stop();
  }
};
#endif

// The median time of n connects, each timed alone (a connect the machine's other work held up
// moves the median little, where it would move the mean).
double connectMicros(netfilter_testing::Server& server, int n) {
  std::vector<double> times;
  times.reserve(size_t(n));
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    auto r = netfilter_testing::connectTo("127.0.0.2", server.port);
    if (r.error) {
      std::fprintf(stderr, "connect failed: %d\n", r.error);
      std::exit(1);
    }
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    ::close(r.fd);
    server.drain();
  }
  std::nth_element(times.begin(), times.begin() + n / 2, times.end());
  return times[size_t(n / 2)];
}

double bulkMillis(netfilter_testing::Server& server, size_t bytes) {
  auto c = netfilter_testing::connectTo("127.0.0.2", server.port);
  int flags = 0;
  (void)flags;
  // The listener does not block: wait for the connection to reach its queue.
  pollfd ready{server.fd, POLLIN, 0};
  ::poll(&ready, 1, 20000);
  int peer = ::accept(server.fd, nullptr, nullptr);
  if (peer < 0) {
    std::fprintf(stderr, "accept failed: %d\n", errno);
    std::exit(1);
  }
  std::thread sink([peer, bytes] {
    std::vector<char> buf(1 << 16);
    size_t got = 0;
    while (got < bytes) {
      ssize_t n = ::recv(peer, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += size_t(n);
    }
  });
  // Blocking sends on the connected socket.
  int fl = ::fcntl(c.fd, F_GETFL);
  ::fcntl(c.fd, F_SETFL, fl & ~O_NONBLOCK);
  std::vector<char> chunk(1 << 16, 'x');
  auto start = Clock::now();
  size_t sent = 0;
  while (sent < bytes) {
    ssize_t n = ::send(c.fd, chunk.data(), std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += size_t(n);
  }
  sink.join();
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  ::close(c.fd);
  ::close(peer);
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Spread {
  double median, low, high;
};
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

// One round's connect times (microseconds) with and without each filter.
struct Round {
  double off, reference, allowed, judged, judgedOnQueue, inProcess, unnamed;
};

// The added latency of connects while a contender (made here, gone after) takes the queue, after a
// few connects that warm it.
template <class Contender, class... Args>
double underContender(netfilter_testing::Server& server, int connects, Args... args) {
  Contender contender(args...);
  connectMicros(server, 10);
  return connectMicros(server, connects);
}

Round measure(netfilter_testing::Server& server, int connects) {
  Round r{};
  r.off = connectMicros(server, connects);
  r.reference = underContender<Reference>(server, connects);
  r.allowed = underContender<Filter>(server, connects, true);
  r.judged = underContender<MonitoredFilter>(server, connects, true);
  r.judgedOnQueue = underContender<MonitoredFilter>(server, connects, false);
  r.inProcess = underContender<Filter>(server, connects, false);
  r.unnamed = underContender<Filter>(server, connects, false, false);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv(netfilter_testing::kPrivateNetworkVariable)) {
    if (auto why = NetfilterFlowSource::unavailableReason()) {
      std::printf("netfilter bench skipped: %s\n", why->c_str());
      return 0;
    }
    ::setenv(netfilter_testing::kPrivateNetworkVariable, "1", 1);
    std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("--net"), const_cast<char*>("--")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("unshare", args.data());
    std::perror("unshare");
    return 1;
  }
  netfilter_testing::bringLoopbackUp();
  netfilter_testing::Server server("127.0.0.2");
  if (argc >= 3 && std::string(argv[1]) == "--only") {
    // One contender alone, for a profiler: its connects' median time, none of the ratios.
    std::string which = argv[2];
    int n = argc >= 4 ? std::max(1, std::atoi(argv[3])) : 20000;
    double off = connectMicros(server, n), on = 0;
    if (which == "reference") on = underContender<Reference>(server, n);
    else if (which == "allowed") on = underContender<Filter>(server, n, true);
    else if (which == "judged") on = underContender<MonitoredFilter>(server, n, true);
    else if (which == "judged-on-queue") on = underContender<MonitoredFilter>(server, n, false);
    else if (which == "in-process") on = underContender<Filter>(server, n, false);
    else if (which == "unnamed") on = underContender<Filter>(server, n, false, false);
    else {
      std::fprintf(stderr, "--only takes reference, allowed, judged, judged-on-queue, in-process or unnamed\n");
      return 2;
    }
    std::printf("%s: %.1f us per connect, %.1f us with no filter\n", which.c_str(), on, off);
    return 0;
  }
  constexpr int kConnects = 200, kRounds = 5, kDescriptors = 10000;
  constexpr size_t kBytes = size_t(64) << 20;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, kDescriptors + 1024);
  files.rlim_max = std::max(files.rlim_max, files.rlim_cur);
  ::setrlimit(RLIMIT_NOFILE, &files);
  std::vector<double> allowedRatio, judgedRatio, judgedOnQueueRatio, inProcessRatio, allowedFlat, judgedFlat,
      judgedOnQueueFlat, inProcessFlat, unnamedRatio, unnamedFlat, unnamedManyToNamedMany, bulkOff, bulkOn;
  std::vector<double> addedRef, addedAllowed, addedJudged, addedJudgedOnQueue, addedInProcess, addedUnnamed;
  connectMicros(server, 50);  // warm up
  for (int round = 0; round < kRounds; ++round) {
    // Without and with the extra descriptors, in turns first.
    Round bare{}, many{};
    auto withDescriptors = [&] {
      std::vector<int> extra;
      for (int i = 0; i < kDescriptors; ++i) extra.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      many = measure(server, kConnects);
      for (int fd : extra) ::close(fd);
    };
    if (round % 2) withDescriptors();
    bare = measure(server, kConnects);
    if (round % 2 == 0) withDescriptors();
    auto added = [](const Round& r, double v) { return std::max(v - r.off, 0.01); };
    double ref0 = added(bare, bare.reference), ref1 = added(many, many.reference);
    allowedRatio.push_back(added(bare, bare.allowed) / ref0);
    judgedRatio.push_back(added(bare, bare.judged) / ref0);
    allowedFlat.push_back((added(many, many.allowed) / ref1) / (added(bare, bare.allowed) / ref0));
    judgedFlat.push_back((added(many, many.judged) / ref1) / (added(bare, bare.judged) / ref0));
    judgedOnQueueRatio.push_back(added(bare, bare.judgedOnQueue) / ref0);
    judgedOnQueueFlat.push_back((added(many, many.judgedOnQueue) / ref1) / (added(bare, bare.judgedOnQueue) / ref0));
    inProcessRatio.push_back(added(bare, bare.inProcess) / ref0);
    inProcessFlat.push_back((added(many, many.inProcess) / ref1) / (added(bare, bare.inProcess) / ref0));
    unnamedRatio.push_back(added(bare, bare.unnamed) / ref0);
    unnamedFlat.push_back((added(many, many.unnamed) / ref1) / (added(bare, bare.unnamed) / ref0));
    unnamedManyToNamedMany.push_back(added(many, many.unnamed) / added(many, many.inProcess));
    addedUnnamed.push_back(added(bare, bare.unnamed));
    addedRef.push_back(ref0);
    addedAllowed.push_back(added(bare, bare.allowed));
    addedJudged.push_back(added(bare, bare.judged));
    addedJudgedOnQueue.push_back(added(bare, bare.judgedOnQueue));
    addedInProcess.push_back(added(bare, bare.inProcess));
    bulkOff.push_back(bulkMillis(server, kBytes));
    {
      Filter f(true);
      bulkOn.push_back(bulkMillis(server, kBytes));
    }
  }
#ifdef AG_BENCH_SYSTEM
  // The system once: its connects against the reference's, bare and with the extra descriptors.
  double systemRatio = 0, systemFlat = 0, systemAdded = 0;
  {
    double off0 = connectMicros(server, kConnects);
    double ref0 = std::max(underContender<Reference>(server, kConnects) - off0, 0.01);
    std::vector<int> extra;
    for (int i = 0; i < kDescriptors; ++i) extra.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    double off1 = connectMicros(server, kConnects);
    double ref1 = std::max(underContender<Reference>(server, kConnects) - off1, 0.01);
    for (int fd : extra) ::close(fd);
    SystemFilter system;
    if (!system.running) {
      std::fprintf(stderr, "the system did not start\n");
      return 1;
    }
    connectMicros(server, 10);
    double on0 = std::max(connectMicros(server, kConnects) - off0, 0.01);
    extra.clear();
    for (int i = 0; i < kDescriptors; ++i) extra.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    double on1 = std::max(connectMicros(server, kConnects) - off1, 0.01);
    for (int fd : extra) ::close(fd);
    systemAdded = on0;
    systemRatio = on0 / ref0;
    systemFlat = (on1 / ref1) / systemRatio;
  }
#endif
  auto show = [](const char* what, const std::vector<double>& v) {
    Spread s = spread(v);
    std::printf("%-54s %8.2f   (rounds %.2f .. %.2f)\n", what, s.median, s.low, s.high);
  };
  std::printf(
      "\nadded latency per connect (medians): reference %.1f us, allowed %.1f us, judged %.1f us (monitor on its "
      "queue %.1f us), in process %.1f us, kernel cannot name %.1f us\n",
      median(addedRef), median(addedAllowed), median(addedJudged), median(addedJudgedOnQueue), median(addedInProcess),
      median(addedUnnamed));
  show("connect/allowed added / reference's", allowedRatio);
  show("connect/judged added / reference's", judgedRatio);
  show("connect/judged, monitor on its queue / reference's", judgedOnQueueRatio);
  show("connect/in process added / reference's", inProcessRatio);
  show("allowed ratio, 10,000 fds / none", allowedFlat);
  show("judged ratio, 10,000 fds / none", judgedFlat);
  show("judged, monitor on its queue, 10,000 fds / none", judgedOnQueueFlat);
  show("in process ratio, 10,000 fds / none", inProcessFlat);
  show("connect/in process, kernel cannot name / reference's", unnamedRatio);
  show("kernel cannot name ratio, 10,000 fds / none", unnamedFlat);
  show("kernel cannot name / named, both at 10,000 fds", unnamedManyToNamedMany);
  std::vector<double> bulk;
  for (size_t i = 0; i < bulkOn.size(); ++i) bulk.push_back(bulkOn[i] / bulkOff[i]);
  show("bulk 64 MiB, filter / none", bulk);
#ifdef AG_BENCH_SYSTEM
  std::printf("%-54s %8.2f   (added %.1f us)\n", "connect/system added / reference's", systemRatio, systemAdded);
  std::printf("%-54s %8.2f\n", "system ratio, 10,000 fds / none", systemFlat);
#endif
  return 0;
}
