// An array of values guarded by one recursive lock: every operation takes the lock for its
// duration, and lock()/unlock() hold it around several operations. Out-of-range indices and null
// values are ignored (reads give null).
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "platform/value/Value.h"

namespace fennic {

class FNCSafeMutableArray {
 public:
  static constexpr size_t kNotFound = static_cast<size_t>(-1);

  explicit FNCSafeMutableArray(size_t capacity = 0);

  size_t count() const;
  platform::Value objectAtIndex(size_t index) const;
  platform::Value firstObject() const;
  platform::Value lastObject() const;
  void addObject(const platform::Value& object);
  // Inserts at the index clamped to the count.
  void insertObject(const platform::Value& object, size_t index);
  void removeObjectAtIndex(size_t index);
  void removeLastObject();
  void removeFirstObject();
  void replaceObjectAtIndex(size_t index, const platform::Value& object);
  // Removes the elements whose indices lie in [location, location + length), clamped to the end.
  void removeObjectsInRange(size_t location, size_t length);
  void removeAllObjects();
  // The index of the first equal element, kNotFound when none (or for null).
  size_t indexOfObject(const platform::Value& object) const;

  void lock() const { mutex_.lock(); }
  void unlock() const { mutex_.unlock(); }

 private:
  mutable std::recursive_mutex mutex_;
  std::vector<platform::Value> items_;
};

}  // namespace fennic
