// Fakes for the scan server tests: a sender that records every message, and an engine that judges
// a file malicious when its contents contain "EVIL" and can hold files at a gate.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/AGScanTaskHandler.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/LocalEngine/EngineBase.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/tests/scanner/FakeEngine.h"
#include "frameworks/AGCommon/AGMessageSender.h"
#include "platform/testing/TempFolder.h"
#include "platform/testing/Testing.h"
#include "platform/value/Value.h"

namespace scanservertest {

inline constexpr auto kWait = std::chrono::seconds(20);

struct Sent {
  uint64_t id;
  platform::Value payload;
  uint64_t to;
  uint64_t batch;  // messages handed over together share it
  uint64_t connection = 0;  // the connection a reply went back on (0: to the node)
};

class RecordingSender : public AGMessageSender {
 public:
  void sendMessageData(const platform::Value& payload, uint64_t messageId, uint64_t toClient) override {
    std::lock_guard lock(m_);
    sent_.push_back({messageId, payload, toClient, batch_});
    cv_.notify_all();
  }
  void sendMessages(const std::vector<AGOutgoingMessage>& messages) override {
    {
      std::lock_guard lock(m_);
      ++batch_;
    }
    AGMessageSender::sendMessages(messages);
  }
  // A reply to a connection that has gone is dropped, as the daemon's sender does.
  void replyMessageData(const platform::Value& payload, uint64_t messageId, uint64_t toClient,
                        uint64_t connectionId) override {
    std::lock_guard lock(m_);
    if (closed_.count(connectionId)) return;
    sent_.push_back({messageId, payload, toClient, batch_, connectionId});
    cv_.notify_all();
  }
  bool isConnectionOpen(uint64_t connectionId) const override {
    std::lock_guard lock(m_);
    return connectionId == 0 || !closed_.count(connectionId);
  }
  // The client of that connection has gone.
  void close(uint64_t connectionId) {
    std::lock_guard lock(m_);
    closed_.insert(connectionId);
  }
  std::vector<Sent> sent() const {
    std::lock_guard lock(m_);
    return sent_;
  }
  std::vector<Sent> withId(uint64_t id) const {
    std::vector<Sent> out;
    for (auto& s : sent()) {
      if (s.id == id) out.push_back(s);
    }
    return out;
  }
  std::vector<uint64_t> ids() const {
    std::vector<uint64_t> out;
    for (auto& s : sent()) out.push_back(s.id);
    return out;
  }
  // Waits until `count` messages with id were sent.
  bool waitFor(uint64_t id, size_t count = 1) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kWait, [&] {
      size_t n = 0;
      for (auto& s : sent_) n += s.id == id;
      return n >= count;
    });
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;
  std::set<uint64_t> closed_;
  uint64_t batch_ = 0;
};

using Gate = scantest::Gate;

// Judges by content: "EVIL" anywhere in the file is a detection named "Test.Evil" (id 0x2a).
class ContentEngine : public EngineBase {
 public:
  explicit ContentEngine(Gate* gate = nullptr, std::function<void(const std::string&)> onStart = {})
      : gate_(gate), onStart_(std::move(onStart)) {}
  bool initialize(bool) override { return true; }
  int64_t engineId() const override { return kEngineIdSorv; }
  void scanFile(const ScanningFileRef& file) override {
    auto d = delegate();
    if (d) d->engineBegineScanFile(*this, file);
    if (onStart_) onStart_(file->filePath());
    if (gate_) gate_->pass();
    std::ifstream in(file->filePath(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    VirusInfoRef virus;
    unsigned verdict = kEngineVerdictNone;
    if (content.find("EVIL") != std::string::npos) {
      auto v = std::make_shared<VirusInfo>();
      v->virusName = "Test.Evil";
      v->virusId = 0x2a;
      v->detectEngine = kEngineIdSorv;
      virus = v;
      verdict = kEngineVerdictMalicious;
      if (d) d->engineFoundVirus(*this, virus, file);
    }
    if (d) d->engineScanFileFinished(*this, file, verdict, virus);
  }

 private:
  Gate* gate_;
  std::function<void(const std::string&)> onStart_;
};

class TempDir {
 public:
  TempDir() {
    path_ = platform::testing::makeTempFolder("agscan-test");
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& rel, const std::string& content) const {
    std::string p = path_ + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string dir(const std::string& rel) const {
    std::string p = path_ + "/" + rel;
    std::filesystem::create_directories(p);
    return p;
  }

 private:
  std::string path_;
};

// Waits (yielding, bounded by kWait) until pred holds: for states the code under test exposes
// without a notification.
inline bool eventually(const std::function<bool()>& pred) { return platform::testing::eventually(pred, kWait); }

// An environment with every collaborator set: engines that find nothing, a quarantine that keeps
// nothing, no mounts, homes and data volume that do not exist, and more engine slots than any test
// asks for. Tests replace what they look at.
inline AGScanEnvironment completeScanEnvironment(AGMessageSender* sender) {
  AGScanEnvironment env;
  env.sender = sender;
  env.engineFactory = [](int64_t) -> EngineRef { return std::make_shared<scantest::FakeEngine>(); };
  env.quarantine = [](const std::string&, const VirusInfo&, const std::string&) { return false; };
  env.recordDetection = [](const std::string&, const std::string&) {};
  env.usersDir = "/nonexistent/users";
  env.dataVolumeDir = "/nonexistent/data";
  env.mountTable = [] { return std::vector<platform::fs::MountEntry>{}; };
  env.engineSlots = std::make_shared<ScanEngineSlots>(64);
  return env;
}

}  // namespace scanservertest
