// Helpers shared by the scan-service tests: a temporary folder, scoped environment variables, and a
// delegate that records what an engine reports.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/LocalEngine/EngineBase.h"
#include "platform/testing/TempFolder.h"
#include "platform/testing/Testing.h"

namespace scantest {

// The test library's temporary folder (under /tmp unless a parent is named), with files made in it.
class TempDir : public platform::testing::TempDir {
 public:
  TempDir() : TempDir("/tmp") {}
  // A new folder inside parent.
  explicit TempDir(const std::string& parent) : platform::testing::TempDir(parent, "agscan") {
    EXPECT_FALSE(path().empty());
  }
  // Writes content as the file name of the folder (its folders made first); its path.
  std::string file(const std::string& name, const std::string& content) const {
    std::string p = *this / name;
    EXPECT_TRUE(platform::testing::writeFile(p, content)) << p;
    return p;
  }
};

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = getenv(name_.c_str())) old_ = old;
    setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The standard antivirus test string, assembled here so that the source is not a test file itself.
inline std::string standardTestString() {
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}
// The content that the stand-in's hash signature names.
inline std::string hashMarkerContent() { return "Aegiron engine hash-signature test file\n"; }

struct FileReport {
  std::string path;
  unsigned verdict = 0;
  VirusInfoRef virus;
  std::vector<std::string> events;  // "begin", "virus", "error" in the order they came
};

class RecordingEngineDelegate : public LocalEngineDelegate {
 public:
  void begineInitializeEngine(EngineBase&) override { note("begineInitializeEngine"); }
  void EngineInitialized(EngineBase&) override { note("EngineInitialized"); }
  void beingUninitializeEngine(EngineBase&) override { note("beingUninitializeEngine"); }
  void EngineUninitialized(EngineBase&) override { note("EngineUninitialized"); }
  void engineBegineScanFile(EngineBase&, const ScanningFileRef&) override { current_.events.push_back("begin"); }
  void engineFoundVirus(EngineBase&, const VirusInfoRef&, const ScanningFileRef&) override {
    current_.events.push_back("virus");
  }
  void engineFoundError(EngineBase&, const platform::Error* error) override {
    current_.events.push_back(error ? "error(object)" : "error");
  }
  void engineScanFileFinished(EngineBase&, const ScanningFileRef& file, unsigned result,
                              const VirusInfoRef& virus) override {
    current_.path = file ? file->filePath() : "(null)";
    current_.verdict = result;
    current_.virus = virus;
    std::lock_guard lock(mutex_);
    files_.push_back(std::move(current_));
    current_ = {};
  }

  std::vector<FileReport> files() const {
    std::lock_guard lock(mutex_);
    return files_;
  }
  FileReport last() const {
    std::lock_guard lock(mutex_);
    return files_.empty() ? FileReport{} : files_.back();
  }
  std::vector<std::string> lifecycle() const {
    std::lock_guard lock(mutex_);
    return lifecycle_;
  }

 private:
  void note(const char* what) {
    std::lock_guard lock(mutex_);
    lifecycle_.push_back(what);
  }
  mutable std::mutex mutex_;
  FileReport current_;  // only touched by the scanning thread
  std::vector<FileReport> files_;
  std::vector<std::string> lifecycle_;
};

}  // namespace scantest
