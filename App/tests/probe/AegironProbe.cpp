// The application with a test driver: runs the application's own start-up and event loop
// (AGAppMain), and takes commands on standard input in the test client's line protocol, so an
// integration test can make the running application send and see what it receives:
//   test                    -> "test <answer>" or "test-error 0" (the application's connection test)
//   send <id> <from> <hex>  sends an envelope through the application's sender; -> "sent <id>"
//   quit                    ends the application's event loop
// Every envelope the application receives prints "msg <id> <from> <hex of the payload's archive>";
// "ready" is printed once the driver listens.
#include <QCoreApplication>

#include <iostream>
#include <sstream>
#include <thread>

#include "App/Main/AGAppMain.h"
#include "App/Xpc/AGMainXpcBiz.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGXpcService.h"
#include "frameworks/AGCommon/Client/AGXpcManager.h"
#include "peers/testclient/LineProtocol.h"
#include "platform/dispatch/Queue.h"

namespace {

using testclient::sayLine;

struct Printer : AGXpcMessageHandleDelegate {
  void didReceiveMessageId(uint64_t id, const platform::Value& data, uint64_t from) override {
    sayLine(testclient::messageLine(id, from, data));
  }
};

void drive() {
  sayLine("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "quit") break;
    if (cmd == "test") {
      std::string answer;
      bool answered = AGMainXpcBiz::testConnectionWithReply([&](const std::string& r) { answer = r; });
      sayLine(answered ? "test " + answer : "test-error 0");
    } else if (cmd == "send") {
      uint64_t id = 0;
      std::string from, hex;
      in >> id >> from >> hex;
      auto payload = testclient::payloadFromHex(hex);
      if (!payload) {
        sayLine("error bad payload");
        continue;
      }
      AGXpcManager::sharedManager().sendMessageData(payload.value(), id, from == "-" ? kAGNodeApp : std::stoull(from));
      sayLine("sent " + std::to_string(id));
    }
  }
  platform::dispatch::Queue::main().async([] { QCoreApplication::quit(); });
}

}  // namespace

int main(int argc, char** argv) {
  AGRegisterPayloadClasses();
  AGXpcService::sharedInstance().addMessageHandlerDeleagte(std::make_shared<Printer>());
  std::thread(drive).detach();
  return AGAppMain(argc, argv);
}
