// One application per user session: the first start holds a lock in the user's runtime folder and
// listens beside it; a later start (also one made at the same moment) finds the lock taken, asks
// the first to bring its window forward and ends.
//
//   auto instance = AGSingleInstance::claim(runtimeFolder);
//   if (!instance->isFirst()) return 0;                 // the first was asked to come forward
//   instance->listen([] { bringTheWindowForward(); });  // on the GUI thread, from its event loop
//
// Only a process of the same user is heard (its socket credentials); the folder must be the user's
// own and closed to others (else no claim is made and every start runs, as the log says).
//
// Thread-safety: GUI thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

class QSocketNotifier;

class AGSingleInstance {
 public:
  // The folder is the user's runtime folder (XDG_RUNTIME_DIR).
  static std::unique_ptr<AGSingleInstance> claim(const std::string& folder);
  ~AGSingleInstance();
  AGSingleInstance(const AGSingleInstance&) = delete;
  AGSingleInstance& operator=(const AGSingleInstance&) = delete;

  // False when another start holds the claim; it was asked to come forward.
  bool isFirst() const { return first_; }
  // Runs activate for each later start, from the event loop (an application object exists).
  void listen(std::function<void()> activate);

 private:
  AGSingleInstance() = default;
  void accept();
  bool first_ = true;
  int lockFd_ = -1, listenFd_ = -1;
  std::string socketPath_;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::function<void()> activate_;
};
