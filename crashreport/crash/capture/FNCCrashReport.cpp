/*
 * Turns frames, registers and images into fixed text lines and holds the report they are read
 * from. A frame line is a shared prefix followed by the symbol or by base plus offset; a thread
 * picks which of its frame lists to print and in which form. The lock here guards the identifier
 * alone, so filling the thread, register and image lists must not overlap with reading them.
 */
#include "crashreport/crash/capture/FNCCrashReport.h"

#include <cinttypes>
#include <cstdio>

namespace fennic {

std::string formatAddress(uint64_t value) {
  char out[24];
  // 18 characters and the terminator fit the buffer; 0x1f becomes 0x000000000000001f.
  std::snprintf(out, sizeof out, "0x%016" PRIx64, value);
  return out;
}

namespace {

// The index ("%-2d"), the module column and the load address: the part both forms share.
std::string framePrefix(const FNCStackFrame& f) {
  char index[8];
  std::snprintf(index, sizeof index, "%-2d", f.index);
  std::string out = index;
  if (f.module) {
    out += " " + *f.module;
    // Pads the module to 30 columns, so a 7-character name gets 23 blanks; a longer name is kept
    // whole and shifts what follows.
    if (f.module->size() < 30) out.append(30 - f.module->size(), ' ');
  } else {
    char blank[32];
    std::snprintf(blank, sizeof blank, "%-30s", " ");
    out += blank;
  }
  out += " " + formatAddress(f.loadAddress) + " ";
  return out;
}

std::string baseAndOffset(const FNCStackFrame& f) {
  return formatAddress(f.baseAddress) + " + " + std::to_string(f.offset);
}

// The form is a pointer to a member function, so one loop serves both line forms. The frame
// references must not be null.
std::vector<std::string> lines(const FNCStackFrames& frames, std::string (FNCStackFrame::*form)() const) {
  std::vector<std::string> out;
  out.reserve(frames.size());
  for (const auto& f : frames) out.push_back(((*f).*form)());
  return out;
}

}  // namespace

std::string FNCStackFrame::frameSymbol() const { return framePrefix(*this) + (symbol ? *symbol : baseAndOffset(*this)); }

std::string FNCStackFrame::frame() const { return framePrefix(*this) + baseAndOffset(*this); }

std::string FNCStackFrame::debugDescription() const {
  char index[8];
  std::snprintf(index, sizeof index, "%-2d", this->index);
  return std::string(index) + " " + (module ? *module : "(null)") + " " + formatAddress(loadAddress) + " " +
         baseAndOffset(*this);
}

std::vector<std::string> FNCThreadInfo::callStackSymbols() const {
  // The backtrace stands in only when stackFrames is empty; the two lists are never mixed.
  return lines(stackFrames.empty() ? backtrace : stackFrames, &FNCStackFrame::frameSymbol);
}

std::vector<std::string> FNCThreadInfo::callStack() const {
  return lines(stackFrames.empty() ? backtrace : stackFrames, &FNCStackFrame::frame);
}

std::vector<std::string> FNCThreadInfo::exceptionCallStackSymbols() const {
  // The exception's own frames win. The fallback prints addresses even where a symbol is known,
  // unlike callStackSymbols.
  if (!exceptionCallStack.empty()) return lines(exceptionCallStack, &FNCStackFrame::frameSymbol);
  return lines(stackFrames.empty() ? backtrace : stackFrames, &FNCStackFrame::frame);
}

std::string FNCRegisterInfo::description() const {
  char out[64];
  std::snprintf(out, sizeof out, "%6s:%s", name.c_str(), formatAddress(content).c_str());
  return out;
}

std::string FNCBinaryImage::debugDescription() const {
  return formatAddress(baseAddress) + " - " + formatAddress(endAddress) + " " + name + " " + arch + " <" + uuid + "> " +
         path;
}

FNCCrashReport& FNCCrashReport::sharedReport() {
  static FNCCrashReport* report = new FNCCrashReport;  // lives until the process ends
  return *report;
}

const std::string& FNCCrashReport::identifier() {
  // Under the lock, two first readers get the same UUID. The returned reference outlives the lock,
  // so setIdentifier must not run while a caller still uses it.
  std::lock_guard g(lock_);
  if (!identifier_) identifier_ = generateUUID();
  return *identifier_;
}

void FNCCrashReport::setIdentifier(std::string identifier) {
  std::lock_guard g(lock_);
  identifier_ = std::move(identifier);
}

void FNCCrashReport::setThreadList(const std::vector<FNCThreadInfoRef>& threads) {
  // An empty list leaves the earlier one in place, so a list once set cannot be cleared this way.
  if (!threads.empty()) threads_ = threads;
}

void FNCCrashReport::setRegisterList(const std::vector<FNCRegisterInfoRef>& registers) {
  if (!registers.empty()) registers_ = registers;
}

void FNCCrashReport::setImageList(const std::vector<FNCBinaryImageRef>& images) {
  if (!images.empty()) images_ = images;
}

std::string FNCCrashReport::threadState() const {
  std::string out = "Thread " + std::to_string(crashedThread ? crashedThread->index : 0) +
                    " crashed with ARM Thread State (64-bit):";
  for (size_t i = 0; i < registers_.size(); ++i) {
    // The break comes before registers 0, 4, 8 and so on, the first one ending the heading line;
    // 21 registers give five full lines and a sixth with one.
    if (i % 4 == 0) out += "\n";
    out += registers_[i]->description();
  }
  return out;
}

}  // namespace fennic
