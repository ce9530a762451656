// An exclusive advisory lock (flock) on a folder, held while a file in it is read, changed and
// replaced, so that processes rewriting the same file one after another never lose each other's
// changes. Every party that rewrites files of the folder must take the same lock.
//
// The lock is held from construction until destruction. flock locks belong to the open folder, so
// two FolderLock objects of one process exclude each other as two processes do.
//
// Thread-safety: one object per critical section; objects may be made on any thread.
#pragma once

#include <string>

#include "platform/fs/Fd.h"

namespace platform::fs {

class FolderLock {
 public:
  // Blocks until the lock is held. When the folder cannot be opened nothing is locked: locked()
  // says false and errorNumber() gives the errno.
  explicit FolderLock(const std::string& folder);
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  bool locked() const { return fd_.valid(); }
  int errorNumber() const { return error_; }

 private:
  UniqueFd fd_;  // closing it releases the lock
  int error_ = 0;
};

}  // namespace platform::fs
