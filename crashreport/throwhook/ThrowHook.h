// The process-wide throw hook. A program that links this library carries its own definition of
// the runtime's throw entry (__cxa_throw), so every native exception the program throws passes
// through it. While native-exception capture is installed, a throw whose type is not the object
// runtime's exception type is recorded in a per-thread record (the thrown object and up to 128
// return addresses of the throwing stack); the throw then continues unchanged through the
// runtime's own entry, so handlers see the ordinary semantics. Throwers rely on nothing else.
//
// The hook needs libstdc++ linked dynamically (the runtime's entry is found with
// dlsym(RTLD_NEXT)); the process aborts when no runtime entry can be found.
#pragma once

#include <typeinfo>

namespace crashreport {

inline constexpr int kMaxThrowFrames = 128;

struct ThrowRecord {
  void* thrownObject = nullptr;
  const std::type_info* type = nullptr;
  void* frames[kMaxThrowFrames] = {};
  int frameCount = 0;
};

// The mangled name of the object runtime's exception type, whose throws are not recorded (they
// carry their own reason and are reported by the object runtime's handler). The platform's
// exception type (platform/exception) and its subclasses are never recorded either.
inline constexpr const char* kDefaultObjectExceptionTypeName = "N4uvex15ObjectExceptionE";

// Turns the capture on or off; off at start. Installing also warms up the stack walker, whose
// first use loads code and allocates.
void installNativeExceptionCapture();
void uninstallNativeExceptionCapture();
bool isNativeExceptionCaptureInstalled();

// Replaces the object runtime's exception type (nullptr: record every throw), or goes back to the
// default one.
void setObjectExceptionType(const std::type_info* type);
void useDefaultObjectExceptionType();

// Debug lines of the hook ("[Fennic][Debug] __cxa_throw" ...) on stderr; off at start.
void setThrowHookDebugLogEnabled(bool on);

// The calling thread's record of its last recorded throw; nullptr before its first.
const ThrowRecord* currentThreadThrowRecord();

}  // namespace crashreport
