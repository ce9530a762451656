// agtestclient: a scriptable client of the daemon's service, run by the integration tests as a
// signed program.
//
//   agtestclient [--node N] [--service NAME]
//
// Reads commands from standard input, one per line, and answers on standard output:
//   test                      -> "test <answer>" or "test-error <code>"
//   send <id> <from> <hex>    sends an envelope; <hex> is the archive of the payload, <from> a node
//                             or "-" for --node (default 2)
//   sendstr <id> <from> <s>   the same with the string s as payload
//   raw <hex>                 sends the bytes as they are
//   updateapp <version> <path>  updateAppWithFilePath:fullVersion:callBack: -> "updateapp <code>"
//   updatesorv <path>         updateSorvWithFilePath:callBack: -> "updatesorv <code>"
//                             (the path is the rest of the line; "<cmd>-error <code>" on failure)
//   unprotect                 makes the process dumpable again -> "unprotected" (as code that
//                             ran in it after its admission could)
//   help                      prints the commands
//   quit (or end of input)    exits
// Every envelope received prints "msg <id> <from> <hex of the payload's archive>", with
// " by <uid> <0|1>" when the daemon named who asked for it (LineProtocol.h). "ready" is printed
// first.
//
// With AG_TESTCLIENT_OPENSSL set it initialises OpenSSL with its configuration before it connects,
// as a program does whose first steps use OpenSSL.
#include <openssl/crypto.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGXpcInterface.h"
#include "peers/testclient/LineProtocol.h"
#include "peers/testclient/TestClient.h"
#include "platform/proc/Protect.h"
#include "platform/proc/Usage.h"

namespace {

void say(const std::string& line) { testclient::sayLine(line); }

}  // namespace

const char* const kUsage =
    "usage: agtestclient [--node N] [--service NAME]\n"
    "Commands on standard input, one per line:\n"
    "  test                        the daemon's test call\n"
    "  send <id> <from> <hex>      an envelope; <hex> is the payload's archive, <from> a node or -\n"
    "  sendstr <id> <from> <text>  the same with a string payload\n"
    "  raw <hex>                   the bytes as they are\n"
    "  updateapp <version> <path>  ask for an upgrade\n"
    "  updatesorv <path>           ask for an engine update\n"
    "  unprotect                   make the process dumpable again\n"
    "  help                        this text\n"
    "  quit                        end (as does the end of input)\n";

int main(int argc, char** argv) {
  if (platform::proc::printUsageIfAsked(argc, argv, kUsage)) return 0;
  platform::proc::protectProcess();  // a signed client: no other program of this user may reach into it
  uint64_t node = kAGNodeApp;
  std::string service = "com.veltrano.Aegiron.daemon";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--node") node = std::stoull(argv[i + 1]);
    else if (opt == "--service") service = argv[i + 1];
  }
  AGRegisterPayloadClasses();
  if (std::getenv("AG_TESTCLIENT_OPENSSL")) OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  testclient::TestClient client(node, service);
  client.setOnMessage(
      [](const testclient::ReceivedMessage& m) {
        say(testclient::messageLine(m.msgId, m.fromNode, m.msgData, m.relayedSender));
      });
  say("ready");

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "quit") break;
    if (cmd == "help") {
      std::fputs(kUsage, stdout);
      std::fflush(stdout);
    } else if (cmd == "test") {
      auto r = client.testConnection();
      say(r ? "test " + r.value() : "test-error " + std::to_string(r.error().code));
    } else if (cmd == "send" || cmd == "sendstr") {
      uint64_t id = 0;
      std::string from, rest;
      in >> id >> from;
      std::getline(in >> std::ws, rest);
      uint64_t fromNode = from == "-" ? node : std::stoull(from);
      platform::Value payload;
      if (cmd == "sendstr") {
        payload = platform::Value(rest);
      } else {
        auto decoded = testclient::payloadFromHex(rest);
        if (!decoded) {
          say("error bad payload");
          continue;
        }
        payload = decoded.value();
      }
      auto sent = client.sendAs(id, payload, fromNode);
      say(sent ? "sent " + std::to_string(id) : "error " + sent.error().description());
    } else if (cmd == "raw") {
      std::string hex;
      in >> hex;
      if (auto bytes = testclient::fromHex(hex)) {
        client.sendRaw(*bytes);
        say("sent raw");
      } else {
        say("error bad hex");
      }
    } else if (cmd == "updateapp" || cmd == "updatesorv") {
      platform::Array args;
      std::string version, path;
      if (cmd == "updateapp") in >> version;
      std::getline(in >> std::ws, path);
      args.push_back(platform::Value(path));
      if (cmd == "updateapp") args.push_back(platform::Value(version));
      auto r = client.call(cmd == "updateapp" ? kAGSelUpdateApp : kAGSelUpdateSorv, std::move(args));
      if (!r) {
        say(cmd + "-error " + std::to_string(r.error().code));
      } else {
        say(cmd + " " + std::to_string(r->empty() ? -999 : (*r)[0].int64Value()));
      }
    } else if (cmd == "unprotect") {
      say(::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0 ? "unprotected" : "error unprotect");
    } else if (!cmd.empty()) {
      say("error unknown command " + cmd);
    }
  }
  return 0;
}
