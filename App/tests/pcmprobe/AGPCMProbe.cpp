// The application's link to the daemon with the parental-control bridge and a test driver: the
// application's own daemon client (AGMainXpcManager, AGMainXpcBiz as the shared sender's
// transport) and AGPCMMainManager, whose operations it calls on the main queue for commands read
// from standard input:
//   filter <0|1>          700  -> "done 700 <thread> none" or "done 700 <thread> <domain> <code>"
//   status                701  -> "done 701 <thread> <isSupported> <isEnabled> <totalFilterCount>"
//   usage <tag>           702  -> "done 702 <thread> <tag> <day>=<seconds>,..." (or "none")
//   interval              703  -> "done 703 <thread> <seconds>"
//   poll <0|1> [none]     704  -> "done 704 <thread> <0|1>"; with "none" no completion
//   quit (or end of input)
// <thread> is "main" for the main queue, else "xpc" (the thread delivering the daemon's message).
// Every envelope received prints "msg <id> <from> <hex of the payload's archive>"; "ready" is
// printed once the daemon answered the connection test.
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "App/ParentalControlMode/Manager/AGPCMMainManager.h"
#include "App/Xpc/AGAppLink.h"
#include "App/Xpc/AGMainXpcBiz.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGXpcService.h"
#include "peers/testclient/LineProtocol.h"
#include "platform/dispatch/Queue.h"
#include "platform/proc/Protect.h"
#include "platform/runloop/RunLoop.h"

namespace {

using platform::dispatch::Queue;
using testclient::sayLine;

struct Printer : AGXpcMessageHandleDelegate {
  void didReceiveMessageId(uint64_t id, const platform::Value& data, uint64_t from) override {
    sayLine(testclient::messageLine(id, from, data));
  }
};

std::string thread() { return Queue::main().isCurrent() ? "main" : "xpc"; }

void run(const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  AGPCMMainManager& m = AGPCMMainManager::sharedManager();
  if (cmd == "filter") {
    int on = 0;
    in >> on;
    m.enableNetworkFilter(on != 0, [](std::optional<platform::Error> e) {
      sayLine("done 700 " + thread() + " " + (e ? e->domain + " " + std::to_string(e->code) : std::string("none")));
    });
  } else if (cmd == "status") {
    m.fetchNetworkFilterStatusModel([](const AGPCMFilterModel& f) {
      sayLine("done 701 " + thread() + " " + std::to_string(f.isSupported) + " " + std::to_string(f.isEnabled) + " " +
              std::to_string(f.totalFilterCount));
    });
  } else if (cmd == "usage") {
    std::string tag;
    in >> tag;
    m.fetchTimeUsagedDataWithCompletion([tag](std::optional<platform::Dictionary> usage) {
      std::string days;
      if (usage)
        for (auto& [day, seconds] : *usage)
          days += (days.empty() ? "" : ",") + (day.asString() ? *day.asString() : std::string("?")) + "=" +
                  std::to_string(seconds.int64Value());
      sayLine("done 702 " + thread() + " " + tag + " " + (usage ? days : std::string("none")));
    });
  } else if (cmd == "interval") {
    m.fetchRestRemindIntevalWithCompletion(
        [](int64_t seconds) { sayLine("done 703 " + thread() + " " + std::to_string(seconds)); });
  } else if (cmd == "poll") {
    int on = 0;
    std::string none;
    in >> on >> none;
    if (none == "none") m.enableQRCodePolling(on != 0, {});
    else m.enableQRCodePolling(on != 0, [](bool bound) { sayLine("done 704 " + thread() + " " + (bound ? "1" : "0")); });
  } else {
    sayLine("error unknown command " + cmd);
  }
}

}  // namespace

int main() {
  platform::proc::protectProcess();  // a signed client: no other program of this user may reach into it
  AGRegisterPayloadClasses();
  AGXpcService::sharedInstance().addMessageHandlerDeleagte(std::make_shared<Printer>());
  AGAppLink::make().install();
  AGPCMMainManager::sharedManager();

  auto& loop = platform::runloop::RunLoop::main();
  loop.installAsMainQueueDriver();
  std::thread input([&loop] {
    bool answered = AGMainXpcBiz::testConnectionWithReply([](const std::string&) {});
    sayLine(answered ? "ready" : "error no daemon");
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "quit") break;
      if (!line.empty()) Queue::main().async([line] { run(line); });
    }
    loop.stop();
  });
  loop.run();
  input.join();
  return 0;
}
