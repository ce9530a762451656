// Who may post the updater's distributed notifications to the application ("AppUpgradingNotification",
// "AppUpdateFailedNotification", "UpgradeSorvFinishedNotification"), which change what the version
// panel and the menu show: root, or the product's own updater as the daemon admits it as its node 5
// (a process of this user whose running executable is signed with the updater's identifier by the
// maker's certificate). The sender is the one the kernel reports for the datagram (its pid and uid),
// never what the notification says of itself; anybody else's post is dropped with one log line.
//
// shared() is the instance the application's composition root installed (the real check unless a
// test installs its own).
//
// Thread-safety: accepts() may be called on any thread; it reads the sender's executable and its
// signature, so the observers call it off the main queue.
#pragma once

#include <sys/types.h>

#include <string>

class AGUpdaterSender {
 public:
  virtual ~AGUpdaterSender() = default;
  virtual bool accepts(pid_t pid, uid_t uid) const;

  static AGUpdaterSender& shared();
  // Installs instance (not owned; nullptr: the real check again); returns the previous one.
  static AGUpdaterSender* setShared(AGUpdaterSender* instance);
  // The code requirement of the updater (exposed for the tests).
  static std::string requirement();
};
