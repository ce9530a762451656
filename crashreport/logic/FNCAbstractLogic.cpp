/*
 * Carries a job from start() to its end. start() runs main(), which subclasses override and which
 * here ends at once; finish() marks the job finished, then tells the completion block and the
 * observer. The error and both callbacks share one recursive lock.
 */
#include "crashreport/logic/FNCAbstractLogic.h"

#include "crashreport/core/FNCConstants.h"
#include "crashreport/env/FNCDiagnostics.h"

namespace fennic {

FNCAbstractLogic::FNCAbstractLogic() = default;
FNCAbstractLogic::~FNCAbstractLogic() = default;

std::string FNCAbstractLogic::description() const {
  return "<" + className() + " #" + std::to_string(logicNumber()) + ">";
}

void FNCAbstractLogic::start() {
  FNC_LOG_DEBUG("[Fennic][Debug] start logic: %@", description());
  main();
}

void FNCAbstractLogic::main() { finish(); }

void FNCAbstractLogic::cancel() {
  FNC_LOG_DEBUG("[Fennic][Debug] cancel logic: %@", description());
  std::lock_guard g(lock_);
  // A job already executing or cancelled is left as it is. Otherwise only the flag is set: the
  // observer still hears nothing until finish() runs.
  if (executing_ || cancelled_) return;
  cancelled_ = true;
}

void FNCAbstractLogic::finish() {
  FNC_LOG_DEBUG("[Fennic][Debug] finish logic: %@", description());
  std::function<void(FNCAbstractLogic&)> observer;
  {
    std::lock_guard g(lock_);
    if (finished_) return;
    finished_ = true;
    executing_ = false;
    // The lock is recursive, so the block may call error() or setError() on this thread without a
    // deadlock.
    if (completionBlock_) completionBlock_();
    // Moved out under the lock, so the observer can be called once the lock is released.
    observer = std::move(finishObserver_);
    finishObserver_ = nullptr;
  }
  // The queue hears of the end outside the job's lock (it takes its own).
  if (observer) observer(*this);
}

std::optional<platform::Error> FNCAbstractLogic::error() const {
  std::lock_guard g(lock_);
  return error_;
}

void FNCAbstractLogic::setError(std::optional<platform::Error> error) {
  std::lock_guard g(lock_);
  error_ = std::move(error);
}

void FNCAbstractLogic::setCompletionBlock(std::function<void()> block) {
  std::lock_guard g(lock_);
  completionBlock_ = std::move(block);
}

void FNCAbstractLogic::setFinishObserver(std::function<void(FNCAbstractLogic&)> observer) {
  std::lock_guard g(lock_);
  finishObserver_ = std::move(observer);
}

platform::Error FNCAbstractLogic::errorWithDescription(const std::string& description) {
  return platform::Error::withDescription(std::string(FennicErrorDomain), FennicErrorMessage,
                                          description.empty() ? std::string("unknown error") : description);
}

}  // namespace fennic
