// TRefByValue<T>: a reference passed by value. The formatting and scanning members take their format
// descriptor in this wrapper because the last named parameter before "..." must not be a reference.
#pragma once

template <class T>
class TRefByValue {
 public:
  TRefByValue(T& ref) : iRef(&ref) {}  // NOLINT: converts implicitly, like the reference it carries
  operator T&() const { return *iRef; }
  T& Get() const { return *iRef; }

 private:
  T* iRef;
};
