#include "crashreport/core/FNCAbstractModule.h"

#include "crashreport/store/FNCDataManager.h"

namespace fennic {

FNCAbstractModule::FNCAbstractModule(FNCDataManager* store) : store_(store) {}

FNCDataManager& FNCAbstractModule::store() const { return store_ ? *store_ : FNCDataManager::sharedManager(); }

bool FNCAbstractModule::isEnabled() const {
  std::lock_guard g(lock_);
  return enable_;
}

void FNCAbstractModule::setEnable(bool enable) {
  std::lock_guard g(lock_);
  enable_ = enable;
}

bool FNCAbstractModule::isJobFinished() const {
  std::lock_guard g(lock_);
  return jobFinished_;
}

void FNCAbstractModule::setJobFinished(bool finished) {
  {
    std::lock_guard g(lock_);
    if (jobFinished_ == finished) return;
    jobFinished_ = finished;
  }
  if (finished) {
    store().persistValue(platform::Value(), className());
    return;
  }
  store().persistValue(platform::Value(platform::Date::now().secondsSinceReferenceDate), className());
  // The stamp is worth something only once it is on disk: the work it guards may end the process.
  store().waitForFileOperations();
}

}  // namespace fennic
