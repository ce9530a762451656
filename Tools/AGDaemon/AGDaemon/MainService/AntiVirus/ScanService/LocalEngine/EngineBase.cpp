/*
 * Builds an engine's log name and guards its weak delegate pointer.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/LocalEngine/EngineBase.h"

#include "platform/log/Log.h"

std::string EngineBase::description() const {
  return platform::log::format("<engine %lld %p>", static_cast<long long>(engineId()), static_cast<const void*>(this));
}

void EngineBase::setDelegate(std::weak_ptr<LocalEngineDelegate> delegate) {
  std::lock_guard lock(delegateMutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<LocalEngineDelegate> EngineBase::delegate() const {
  std::lock_guard lock(delegateMutex_);
  // The returned shared pointer keeps the delegate alive during the caller's callback, after the
  // mutex is released.
  return delegate_.lock();
}
