// The crash scene as report objects: the process's one live report (FNCCrashReport::sharedReport)
// with the threads, their frames, the crashed thread's registers and the images the frames name,
// and the text forms every reader of a report uses.
//
// Addresses are written as "0x" and 16 lower-case hexadecimal digits, zero included
// (formatAddress).
//
// Thread-safety: the live report is filled by the capture on the crashing thread; the handling
// flag is read and set in one atomic step. The other objects are plain values.
#pragma once

#include "crashreport/store/FNCDataManager.h"  // generateUUID

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/exception/Exception.h"

namespace fennic {

// "0x" and 16 digits.
std::string formatAddress(uint64_t value);

class FNCStackFrame {
 public:
  uint8_t index = 0;
  std::optional<std::string> module;  // image file name, "???" for an address in no image
  uint64_t loadAddress = 0;
  uint64_t baseAddress = 0;
  uint64_t offset = 0;
  std::optional<std::string> symbol;  // "<name> + <distance>"

  std::string frameSymbol() const;
  std::string frame() const;
  std::string debugDescription() const;
};
using FNCStackFrameRef = std::shared_ptr<const FNCStackFrame>;
using FNCStackFrames = std::vector<FNCStackFrameRef>;

class FNCThreadInfo {
 public:
  uint8_t index = 0;
  uint64_t threadId = 0;
  std::string name;
  bool highLightThread = false;
  bool mainThread = false;
  FNCStackFrames stackFrames;
  FNCStackFrames backtrace;
  FNCStackFrames exceptionCallStack;

  bool isHighLightedThread() const { return highLightThread; }
  bool isMainThread() const { return mainThread; }
  std::vector<std::string> callStackSymbols() const;
  std::vector<std::string> callStack() const;
  std::vector<std::string> exceptionCallStackSymbols() const;
};
using FNCThreadInfoRef = std::shared_ptr<FNCThreadInfo>;

class FNCRegisterInfo {
 public:
  uint64_t category = 0;
  std::string name;
  uint64_t content = 0;
  // "%6s:0x%016llx"
  std::string description() const;
};
using FNCRegisterInfoRef = std::shared_ptr<const FNCRegisterInfo>;

class FNCBinaryImage {
 public:
  uint64_t baseAddress = 0;
  uint64_t endAddress = 0;
  std::string name;
  std::string arch;
  std::string uuid;
  std::string path;
  std::string debugDescription() const;
  static std::string formatAddress(uint64_t address) { return fennic::formatAddress(address); }
};
using FNCBinaryImageRef = std::shared_ptr<const FNCBinaryImage>;

inline constexpr std::string_view FNCCrashCategoryNormal = "100";  // FNCCrashTypeNormal

class FNCCrashReport {
 public:
  // The process's live report, created on first use.
  static FNCCrashReport& sharedReport();

  // A new UUID text on first read.
  const std::string& identifier();
  void setIdentifier(std::string identifier);
  std::optional<std::string> key;

  const std::vector<FNCThreadInfoRef>& threads() const { return threads_; }
  const std::vector<FNCRegisterInfoRef>& registers() const { return registers_; }
  const std::vector<FNCBinaryImageRef>& images() const { return images_; }
  // Store a copy only when the list is not empty.
  void setThreadList(const std::vector<FNCThreadInfoRef>& threads);
  void setRegisterList(const std::vector<FNCRegisterInfoRef>& registers);
  void setImageList(const std::vector<FNCBinaryImageRef>& images);

  bool isHandlingCrash() const { return crashHandling_.load(); }
  void setCrashHandling(bool on) { crashHandling_ = on; }
  // Sets the flag and returns what it was, in one step.
  bool exchangeCrashHandling(bool on) { return crashHandling_.exchange(on); }
  bool isCrashedDuringCrashHandling() const { return crashedDuringCrashHandling_.load(); }
  void setCrashedDuringCrashHandling(bool on) { crashedDuringCrashHandling_ = on; }

  double crashedTime = 0;  // milliseconds since 1970
  std::string crashCategory;
  int64_t crashType = 0;  // 1 exception, 2 signal
  std::string crashName;
  std::string crashReason;
  std::optional<std::string> faultAddress;
  std::shared_ptr<const platform::Exception> uncaughtException;
  FNCThreadInfoRef crashedThread;

  // "Thread <i> crashed with ARM Thread State (64-bit):" and the registers, four to a line.
  std::string threadState() const;

 private:
  std::mutex lock_;
  std::optional<std::string> identifier_;
  std::vector<FNCThreadInfoRef> threads_;
  std::vector<FNCRegisterInfoRef> registers_;
  std::vector<FNCBinaryImageRef> images_;
  std::atomic<bool> crashHandling_{false};
  std::atomic<bool> crashedDuringCrashHandling_{false};
};

}  // namespace fennic
