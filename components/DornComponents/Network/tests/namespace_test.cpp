// The real route-netlink socket: a network namespace of the test's own, with a veth pair brought up
// and down by the ip command, is seen by the network information as it changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include "components/DornComponents/Network/DornNetworkInfo.h"
#include "platform/fs/Fd.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/proc/Command.h"
#include "platform/runloop/RunLoop.h"

namespace {

using platform::fs::UniqueFd;
namespace rch = platform::reachability;

// Owns a network namespace made with the ip command and deletes it on destruction. An empty name_
// means there is nothing to delete.
class NetworkNamespace {
 public:
  // Empty with why set when this machine or user cannot have one.
  static std::unique_ptr<NetworkNamespace> create(std::string& why) {
    if (::geteuid() != 0) {
      why = "creating a network namespace needs root";
      return nullptr;
    }
    // The process id in the name keeps test processes running at the same time apart.
    auto ns = std::unique_ptr<NetworkNamespace>(new NetworkNamespace("agtest" + std::to_string(::getpid())));
    auto added = platform::proc::runCommand({"ip", "netns", "add", ns->name_}, std::chrono::seconds(10));
    if (!added || !added->succeeded()) {
      why = "ip netns add failed: " + (added ? added->standardError : added.error().description());
      // Clears the name so that the destructor does not try to delete a namespace this object did
      // not add.
      ns->name_.clear();
      return nullptr;
    }
    if (!ns->ip({"link", "add", "va", "type", "veth", "peer", "name", "vb"})) {
      why = "no veth links in this kernel";
      // The name stays set here, so destroying ns on return deletes the namespace added above.
      return nullptr;
    }
    return ns;
  }
  ~NetworkNamespace() {
    if (!name_.empty()) (void)platform::proc::runCommand({"ip", "netns", "del", name_}, std::chrono::seconds(10));
  }

  bool ip(std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "-n", name_});
    auto r = platform::proc::runCommand(args, std::chrono::seconds(10));
    EXPECT_TRUE(r && r->succeeded()) << (r ? r->standardError : r.error().description());
    return r && r->succeeded();
  }

  // Runs fn with the calling thread inside the namespace (sockets made there stay in it).
  template <class Fn>
  void inside(Fn&& fn) {
    // setns() moves only the calling thread, so that thread's own namespace is opened first and
    // kept for the way back.
    UniqueFd own(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    UniqueFd theirs(::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(own && theirs);
    ASSERT_EQ(::setns(theirs.get(), CLONE_NEWNET), 0);
    fn();
    // Reached even when an ASSERT in fn fails, since that returns from fn alone.
    ASSERT_EQ(::setns(own.get(), CLONE_NEWNET), 0);
  }

 private:
  explicit NetworkNamespace(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

TEST(NetworkNamespace, LinksBroughtUpAndDownAreSeen) {
  std::string why;
  auto ns = NetworkNamespace::create(why);
  if (!ns) GTEST_SKIP() << "skipped: " << why;

  std::shared_ptr<rch::NetworkProvider> provider;
  ns->inside([&] {
    auto made = rch::NetlinkNetworkProvider::create();
    ASSERT_TRUE(made) << made.error().description();
    provider = made.value();
  });
  // A failed assertion in the lambda ends only the lambda, so the provider is tested again here
  // before use.
  ASSERT_TRUE(provider);

  DornNetworkInfo info(provider);
  int posted = 0;
  auto token = platform::notify::NotificationCenter::defaultCenter().addObserver(
      std::string(DornNetworkInfoDidChangeNotification), [&](const auto&) { ++posted; });
  auto& loop = platform::runloop::RunLoop::main();
  // Runs the main loop while waiting, because the reachability callback and the storing of cached
  // values both happen there; merely sleeping would let neither proceed.
  auto waitFor = [&](auto pred) {
    return loop.runUntil(pred, platform::clock::now() + std::chrono::seconds(20));
  };
  EXPECT_EQ(info.currentNetworkType(), DornNetworkTypeNone);

  ASSERT_TRUE(ns->ip({"addr", "add", "10.77.0.1/24", "broadcast", "10.77.0.255", "dev", "va"}));
  // A veth end has a carrier only while its peer is up too, so both ends are brought up.
  ASSERT_TRUE(ns->ip({"link", "set", "vb", "up"}));
  ASSERT_TRUE(ns->ip({"link", "set", "va", "up"}));
  ASSERT_TRUE(ns->ip({"route", "add", "default", "via", "10.77.0.2", "dev", "va"}));
  // Waits for the cached value, not the current one: it turns to Wi-Fi only after the report, the
  // reading and the store on the main queue have all run.
  EXPECT_TRUE(waitFor([&] { return info.cachedNetworkType() == DornNetworkTypeWiFi; }));
  // The separate ip commands may cause several reports, so only a lower bound is checked.
  EXPECT_GE(posted, 1);
  EXPECT_EQ(info.currentNetworkType(), DornNetworkTypeWiFi);
  EXPECT_EQ(info.localIPAddress(), "10.77.0.1");
  EXPECT_EQ(info.broadcastIPAddress(), "10.77.0.255");

  int beforeDown = posted;
  // Taking the link down makes the kernel drop the routes through it. With no default route left,
  // the address lookup below finds no interface, although the address is still configured on va.
  ASSERT_TRUE(ns->ip({"link", "set", "va", "down"}));
  EXPECT_TRUE(waitFor([&] { return info.cachedNetworkType() == DornNetworkTypeNone; }));
  EXPECT_GT(posted, beforeDown);
  EXPECT_EQ(info.currentNetworkType(), DornNetworkTypeNone);
  EXPECT_FALSE(info.localIPAddress());
  platform::notify::NotificationCenter::defaultCenter().removeObserver(token);
}

}  // namespace
