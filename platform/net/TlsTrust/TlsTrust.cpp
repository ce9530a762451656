/*
 * Holds one CA file path for the whole process behind a mutex; readers get their own copy.
 */
#include "platform/net/TlsTrust/TlsTrust.h"

#include <mutex>

namespace platform::net::tls {
namespace {
std::mutex mutex;
std::string& caFile() {
  // Never destroyed, so it stays readable during process exit.
  static auto* path = new std::string;
  return *path;
}
}  // namespace

void setDefaultCaFile(std::string path) {
  std::lock_guard g(mutex);
  caFile() = std::move(path);
}

std::string defaultCaFile() {
  std::lock_guard g(mutex);
  return caFile();
}

}  // namespace platform::net::tls
