// The channel's test back end (peers/backend/server.py) as a child process of a C++ test.
//
//   auto server = backend::BackendServer::start(backend::buildOptions(tempFolder));
//   ASSERT_TRUE(server) << server.error().description();
//   config.HTTPURL = (*server)->url("main");             // https://127.0.0.1:<port>/
//   config.HTTPURL_IPv4 = (*server)->url("ipv4");
//   config.CAFile = (*server)->caFile();                  // the test CA the server made
//   config.SM2PublicKey = (*server)->publicKeyHex();      // 128 hex digits, X||Y
//   config.productKey = (*server)->productKey();
//   (*server)->post("/knob", R"({"knob":"access","cmd":3,"code":72,"times":1})");
//   ... run the channel ...
//   auto items = (*server)->waitJournal("kind=item&cmd=3", 2);  // JSON lines, one per entry
//
// The server runs until the object is destroyed (or stop()); it also ends by itself when this
// process goes away, since it exits when its standard input closes. Control requests block for at
// most the given time; journal waits end as soon as enough entries match, so nothing sleeps.
// The control interface and the knobs are described in peers/backend/README.md.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/proc/Child.h"
#include "platform/value/Value.h"

namespace backend {

struct BackendOptions {
  std::string python;                   // the interpreter (Debian's python3)
  std::string script;                   // peers/backend/server.py
  std::string folder;                   // an existing folder for the journal and the test CA
  std::string certFile, keyFile;        // the server's certificate; empty: a test CA is made
  std::string sm2PrivateKeyHex;         // 64 hex digits; empty: a random key pair
  std::vector<std::string> plain;       // plain-HTTP listeners, "127.0.0.2:80"
  std::string configJson;               // initial settings, e.g. {"timestamp_window":0}
  std::vector<std::string> extraArgs;
};

class BackendServer {
 public:
  struct Response {
    int status = 0;
    std::string body;
  };

  // Starts the server and waits (at most `timeout`) until its listeners are up.
  static platform::Result<std::unique_ptr<BackendServer>> start(
      BackendOptions options, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  ~BackendServer();
  BackendServer(const BackendServer&) = delete;
  BackendServer& operator=(const BackendServer&) = delete;

  // A listener's URL: "main", "ipv4", or "plain-<address>".
  std::string url(const std::string& listener = "main") const;
  int port(const std::string& listener = "main") const;
  const std::string& publicKeyHex() const { return value("public_key"); }
  const std::string& productKey() const { return value("product_key"); }
  const std::string& caFile() const { return caFile_; }
  // The control interface's address ("127.0.0.1:41003"), for programs that ask it themselves
  // (ControlClient.h).
  const std::string& controlAddress() const { return value("control"); }
  const std::string& journalFile() const { return journalFile_; }

  // The control interface; the body is JSON. A failed connection gives status 0.
  Response get(const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  Response post(const std::string& path, const std::string& json = "{}",
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Journal entries (JSON lines) numbered above `since` that match the query's filters, e.g.
  // "kind=item&cmd=3&reply.access=72"; waitJournal waits until `count` of them exist.
  std::vector<std::string> journal(const std::string& filters = "", int since = 0) const;
  std::vector<std::string> waitJournal(const std::string& filters, int count,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(20),
                                       int since = 0) const;
  int journalLast() const;  // the number of the newest entry, for "since"

  // Ends the server; returns its exit status (0 when it stopped cleanly).
  int stop();

 private:
  BackendServer() = default;
  const std::string& value(const std::string& key) const;
  Response request(const std::string& method, const std::string& path, const std::string& body,
                   std::chrono::milliseconds timeout) const;

  std::shared_ptr<platform::proc::Child> child_;
  std::map<std::string, std::string> ready_;
  std::string caFile_, journalFile_;
  int stopped_ = -1;
};

}  // namespace backend

namespace backend {
// Options for the server of this source tree.
BackendOptions buildOptions(std::string folder);
}  // namespace backend
