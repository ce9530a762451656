/*
 * Stateless helpers that ask the file system about a path, cut a path down to its directory or
 * remove a file; each call looks afresh and keeps nothing open.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/cpp/util/CUtilFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

bool CUtilFile::GetDirName(const char* path, char* out, unsigned n) {
  if (path == nullptr || out == nullptr || n == 0) {
    return false;
  }
  const size_t len = std::strlen(path);
  if (len >= n) {
    return false;
  }
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    return false;
  }
  // Copies first, then cuts at the slash: "/a/b" becomes "/a", and "/a" becomes an empty string.
  std::memcpy(out, path, len + 1);
  out[slash - path] = '\0';
  return true;
}

bool CUtilFile::DeleteFile(const char* path) {
  return path != nullptr && ::unlink(path) == 0;
}

bool CUtilFile::IsExecFile(const char* path) {
  if (path == nullptr) {
    return true;
  }
  struct stat st {};
  if (::lstat(path, &st) != 0) {
    return true;
  }
  return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

bool CUtilFile::IsNormalFile(const char* path) {
  if (path == nullptr) {
    return false;
  }
  struct stat st {};
  return ::lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size != 0;
}

bool CUtilFile::IsExsitFile(const char* path) {
  // access follows links, so a link whose target is gone counts as absent, even though lstat in
  // the checks above would still find it.
  return path != nullptr && ::access(path, F_OK) == 0;
}

bool CUtilFile::GetFileSize(const char* path, uint64_t& size) {
  size = 0;
  if (path == nullptr) {
    return false;
  }
  struct stat st {};
  if (::stat(path, &st) != 0) {
    return false;
  }
  size = uint64_t(st.st_size);
  return true;
}
