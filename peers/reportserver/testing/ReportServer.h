// The crash-report service's loopback test server (peers/reportserver/server.py) as a child process
// of a C++ test.
//
//   auto server = reportserver::ReportServer::start(reportserver::buildOptions(tempFolder));
//   ASSERT_TRUE(server) << server.error().description();
//   settings.reportHost = (*server)->hostAndPort();        // "127.0.0.1:<port>"
//   platform::net::tls::setDefaultCaFile((*server)->caFile());
//   (*server)->setScript(R"(["refuse", {"answer": "strategy", "enable": 0}])");
//   ... run the uploads ...
//   ASSERT_EQ((*server)->waitRequests(2), 2);
//   platform::Value r = (*server)->request(1);           // the record of the first request
//   r["package"]["list"].at(0)["expName"]
//
// A record is the server's account of one request (see README.md): "errors" (empty for a sound
// request), "headers" (form-decoded), "request" (the request package), "package" (the decoded
// 631/641 package; byte fields as {size, data, text}), "duplicates", "answer". Absent optional
// fields are left out. The server checks the TLS test PKI's certificate for 127.0.0.1.
//
// The server ends when the object is destroyed (or stop()), and with this process, since it exits
// when its standard input closes. Every wait is bounded by the time-out given; nothing sleeps.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/proc/Child.h"
#include "platform/value/Value.h"

namespace reportserver {

struct ReportServerOptions {
  std::string python;            // the interpreter (Debian's python3)
  std::string script;            // peers/reportserver/server.py
  std::string folder;            // an existing folder; the records go to <folder>/requests
  std::string certFile, keyFile, caFile;
  std::string scriptJson;        // initial answers, a JSON list; empty: every request accepted
  std::string defaultAnswer;     // once the script is used up; empty: "accept"
  std::vector<std::string> extraArgs;
};

class ReportServer {
 public:
  static platform::Result<std::unique_ptr<ReportServer>> start(
      ReportServerOptions options, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  ~ReportServer();
  ReportServer(const ReportServer&) = delete;
  ReportServer& operator=(const ReportServer&) = delete;

  // "https://127.0.0.1:<port>/analytics/wexosync"
  const std::string& url() const { return url_; }
  int port() const { return port_; }
  std::string hostAndPort() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& caFile() const { return caFile_; }
  const std::string& requestFolder() const { return out_; }

  // Replaces the script (a JSON list of entries) and, when given, the default answer (a JSON
  // entry such as "\"refuse\""). False when the server refused it.
  bool setScript(const std::string& entriesJson, const std::string& defaultJson = {});
  bool appendScript(const std::string& entriesJson);
  // Waits until `count` requests arrived in all; returns how many did.
  int waitRequests(int count, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The record of request n (from 1); null when there is none.
  platform::Value request(int n) const;
  // Waits until request n was answered (or dropped) and returns its record; null on time-out.
  platform::Value waitAnswered(int n, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The raw body of request n.
  platform::Data body(int n) const;
  // The number of requests so far.
  int requestCount();

  int stop();

 private:
  ReportServer() = default;
  // One control line out, one JSON line back ("" on failure).
  std::string control(const std::string& json, std::chrono::milliseconds timeout);
  std::string readLine(std::chrono::steady_clock::time_point deadline);

  std::shared_ptr<platform::proc::Child> child_;
  std::string url_, out_, caFile_, buffer_;
  int port_ = 0;
  int stopped_ = -1;
};

}  // namespace reportserver

namespace reportserver {
// Options for the server of this source tree with the build's TLS test PKI.
ReportServerOptions buildOptions(std::string folder);
}  // namespace reportserver
