// A process running the channel on the test back end, as a second copy of the application would:
// it registers (or finds the stored GUID), prints "READY <guid>", prints "PUSH <body>" for each
// push of command 10999 its observers get, and for each line "send" on its standard input sends
// one command and prints "SENT ok" or "SENT <domain> <code>". It ends when its input closes.
//
//   channel_pelagon_probe --root R --main URL --ipv4 URL --ca FILE --key HEX --product-key K
//                         [--requirement TEXT]
#include <unistd.h>

#include <cstdio>
#include <string>

#include "channel/Core/ZULPelagonCenter.h"
#include "channel/Standard/ZULPelagonStandardComponents.h"
#include "platform/root/Root.h"
#include "platform/runloop/RunLoop.h"

namespace {

void say(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

struct Sender : ZULPelagonDataDelegate {
  void pelagonDataDidFinish(ZULPelagonData&) override { say("SENT ok"); }
  void pelagonDataDidFail(ZULPelagonData&, const platform::Error& e) override {
    say("SENT " + e.domain + " " + std::to_string(e.code));
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string root, main, ipv4, ca, key, productKey, requirement;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i], value = argv[i + 1];
    if (name == "--root") root = value;
    else if (name == "--main") main = value;
    else if (name == "--ipv4") ipv4 = value;
    else if (name == "--ca") ca = value;
    else if (name == "--key") key = value;
    else if (name == "--product-key") productKey = value;
    else if (name == "--requirement") requirement = value;
  }
  if (!root.empty()) platform::root::setRoot(root);
  auto& loop = platform::runloop::RunLoop::main();

  ZULPelagonCenterConfiguration& config = ZULPelagonCenterConfiguration::masterConfiguration();
  config.setCAFilePath(ca);
  config.setHTTPURL(main);
  config.setHTTPURL_IPv4(ipv4);
  config.setSM2PublicKey(key);
  config.setProductKey(productKey);
  config.setProductID(135);
  config.setPlatform(11);
  config.setSubplatform(1101);
  config.setAppGroup("Q7XW2LM4PZ.com.veltrano.Aegiron");
  config.setRequiresVID(false);
  if (!requirement.empty()) config.setPushSenderRequirement(requirement);
  ZULPelagonCenter::setMasterComponents(ZULPelagonStandardComponents());
  auto center = ZULPelagonCenter::masterCenter();

  auto settings = ZULOCPelagonCmdSettings::settings();
  settings->scSetCmdID(10999, nullptr);
  center->observePushWithCmdSettings(settings, ZULOCPelagonObserver::DataHandler([](std::shared_ptr<ZULPelagonResponseHeaders>,
                                                                                    std::optional<platform::Data> body) {
    say("PUSH " + (body ? std::string(body->begin(), body->end()) : std::string()));
  }));

  bool ready = false;
  auto readyCheck = loop.addTimer(platform::clock::seconds(0.01), true, [&](const platform::runloop::Timer& t) {
    auto guid = center->GUID();
    if (ready || !guid || guid->empty() || center->isGettingGUID()) return;
    ready = true;
    say("READY " + *guid);
    t.invalidate();
  });

  auto sender = std::make_shared<Sender>();
  std::string pending;
  platform::runloop::FdSource input = loop.addFdSource(STDIN_FILENO, [&] {
    char buffer[256];
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
      input.remove();
      loop.stop();
      return;
    }
    pending.append(buffer, size_t(n));
    for (size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      if (line == "send") {
        center->addPelagonData(std::make_shared<ZULPelagonData>(151, std::vector<uint8_t>{0x00, 0x07}, sender));
        center->flushTasks();
      }
    }
  });
  loop.run();
  readyCheck.invalidate();
  return 0;
}
