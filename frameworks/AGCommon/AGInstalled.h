// The one instance of a service that a program's composition root built and installed, for the
// callers that reach it by its class (sharedManager(), sharedInstance()). Nothing is built here: a
// caller that asks before the root installed one has a wiring fault and gets a logic_error naming
// the class, never a default instance on the system's facilities. Tests build their own instances
// and hand them to what they test instead.
//
// Thread-safety: install and read from any thread; a reader keeps what it read alive while it
// holds the shared pointer (get() returns a reference to an instance the root keeps for the
// program's life).
#pragma once

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

template <class T>
class AGInstalled {
 public:
  // The installed instance; throws std::logic_error when none is.
  static T& get() {
    auto instance = slot().load();
    if (!instance) throw std::logic_error(std::string(T::kInstalledName) + ": no instance installed");
    return *instance;
  }
  // The installed instance, or null.
  static std::shared_ptr<T> ifInstalled() { return slot().load(); }
  // Installs instance (null uninstalls).
  static void install(std::shared_ptr<T> instance) { slot().store(std::move(instance)); }

 private:
  static std::atomic<std::shared_ptr<T>>& slot() {
    static auto* installed = new std::atomic<std::shared_ptr<T>>();  // never destroyed: read at exit
    return *installed;
  }
};
