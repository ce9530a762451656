/*
 * Wraps a vector of values behind a recursive mutex. Calls that store a value drop a null before
 * locking, then deal with the index under the lock, so the check and the change see the same
 * contents. The first-element calls go through the indexed ones and take the lock there.
 */
#include "crashreport/logging/FNCSafeMutableArray.h"

#include <algorithm>

namespace fennic {

using Guard = std::lock_guard<std::recursive_mutex>;

// Reserves room only; the count stays 0.
FNCSafeMutableArray::FNCSafeMutableArray(size_t capacity) { items_.reserve(capacity); }

size_t FNCSafeMutableArray::count() const {
  Guard g(mutex_);
  return items_.size();
}

platform::Value FNCSafeMutableArray::objectAtIndex(size_t index) const {
  Guard g(mutex_);
  return index < items_.size() ? items_[index] : platform::Value();
}

platform::Value FNCSafeMutableArray::firstObject() const { return objectAtIndex(0); }

platform::Value FNCSafeMutableArray::lastObject() const {
  Guard g(mutex_);
  return items_.empty() ? platform::Value() : items_.back();
}

void FNCSafeMutableArray::addObject(const platform::Value& object) {
  if (object.isNull()) return;
  Guard g(mutex_);
  items_.push_back(object);
}

void FNCSafeMutableArray::insertObject(const platform::Value& object, size_t index) {
  if (object.isNull()) return;
  Guard g(mutex_);
  // Clamping happens under the lock: with 6 elements, index 99 inserts at 6, the end.
  items_.insert(items_.begin() + std::ptrdiff_t(std::min(index, items_.size())), object);
}

void FNCSafeMutableArray::removeObjectAtIndex(size_t index) {
  Guard g(mutex_);
  if (index < items_.size()) items_.erase(items_.begin() + std::ptrdiff_t(index));
}

void FNCSafeMutableArray::removeLastObject() {
  Guard g(mutex_);
  if (!items_.empty()) items_.pop_back();
}

void FNCSafeMutableArray::removeFirstObject() { removeObjectAtIndex(0); }

void FNCSafeMutableArray::replaceObjectAtIndex(size_t index, const platform::Value& object) {
  if (object.isNull()) return;
  Guard g(mutex_);
  if (index < items_.size()) items_[index] = object;
}

void FNCSafeMutableArray::removeObjectsInRange(size_t location, size_t length) {
  Guard g(mutex_);
  if (length == 0 || location >= items_.size()) return;
  // Comparing length with the elements left avoids overflowing location + length, and the early
  // return keeps the subtraction from wrapping. With 7 elements, location 5 and length 100, 100 >
  // 2 gives end 7.
  const size_t end = length > items_.size() - location ? items_.size() : location + length;
  items_.erase(items_.begin() + std::ptrdiff_t(location), items_.begin() + std::ptrdiff_t(end));
}

void FNCSafeMutableArray::removeAllObjects() {
  Guard g(mutex_);
  items_.clear();
}

size_t FNCSafeMutableArray::indexOfObject(const platform::Value& object) const {
  // A null is never stored, so there is nothing to search for.
  if (object.isNull()) return kNotFound;
  Guard g(mutex_);
  auto it = std::find(items_.begin(), items_.end(), object);
  return it == items_.end() ? kNotFound : size_t(it - items_.begin());
}

}  // namespace fennic
