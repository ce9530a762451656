// An engine for scanner tests: records the files it gets, answers a fixed verdict, and can hold a
// file until the test lets it go.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/LocalEngine/EngineBase.h"

namespace scantest {

class Gate {
 public:
  explicit Gate(bool open = true) : open_(open) {}
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  void close() {
    std::lock_guard lock(m_);
    open_ = false;
  }
  void pass() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_;
};

class FakeEngine : public EngineBase {
 public:
  explicit FakeEngine(int64_t id = kEngineIdSorv) : id_(id) {}
  bool initialize(bool) override { return initOk; }
  bool reload() override { return reloadOk; }
  int64_t engineId() const override { return id_; }
  void scanFile(const ScanningFileRef& file) override {
    {
      std::lock_guard lock(m_);
      started_.push_back(file->filePath());
      cv_.notify_all();
    }
    if (onScan) onScan(*file);
    gate.pass();
    // Reported first, so that a test that waited for the file sees its report too.
    if (auto d = delegate()) d->engineScanFileFinished(*this, file, verdict, nullptr);
    {
      std::lock_guard lock(m_);
      finished_.push_back(file->filePath());
      cv_.notify_all();
    }
  }

  void waitStarted(size_t n) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return started_.size() >= n; });
  }
  void waitFinished(size_t n) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return finished_.size() >= n; });
  }
  std::vector<std::string> finished() {
    std::lock_guard lock(m_);
    return finished_;
  }
  size_t finishedCount() {
    std::lock_guard lock(m_);
    return finished_.size();
  }

  bool initOk = true;
  bool reloadOk = true;
  unsigned verdict = kEngineVerdictNone;
  Gate gate;
  std::function<void(const ScanningFile&)> onScan;

 private:
  int64_t id_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> started_, finished_;
};

}  // namespace scantest
