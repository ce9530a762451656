// Taking a lock whose holder lets go of it within a moment (a push onto a queue, a swap of a
// list): a few tries at once before the thread sleeps on it. A thread that sleeps on a lock held
// that briefly costs its holder a wake-up system call on unlocking, and itself a sleep and a
// wake-up, for a wait shorter than either.
#pragma once

namespace platform::dispatch {

template <class Lockable>
void lockBriefly(Lockable& lock) {
  for (int n = 0; n < 256; ++n) {
    if (lock.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  lock.lock();
}

}  // namespace platform::dispatch
