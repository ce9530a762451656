// Queue hopping: run a block on the main queue or on a marked queue, at once when the caller is
// already there.
//
// - dorn_dispatch_to_main_queue / dorn_dispatch_sync_to_main_queue decide by the calling thread:
//   on the main thread the block runs at once on the caller's stack; elsewhere it is submitted to
//   the main queue asynchronously / synchronously (the sync form returns after the block ran).
// - dorn_dispatch_to_queue / dorn_dispatch_sync_to_queue decide by the current queue's specific
//   value for key (platform::dispatch::Queue::getSpecific): present, the block runs at once;
//   absent, it is submitted to queue. Mark the queue with queue.setSpecific(key, context) first.
//
// Thread-safety: callable from any thread.
#pragma once

#include <functional>

#include "platform/dispatch/Queue.h"

using DornBlock = std::function<void()>;

// Posts block to the main queue (the asynchronous half of dorn_dispatch_to_main_queue).
void dorn_post_to_main_queue(DornBlock block);
// A template, so that the block that runs at once is called as it is given, without a
// std::function (and the allocation of its state) made for it.
template <class Block>
void dorn_dispatch_to_main_queue(Block&& block) {
  if (platform::dispatch::Queue::main().isCurrent())
    block();
  else
    dorn_post_to_main_queue(DornBlock(std::forward<Block>(block)));
}
void dorn_dispatch_sync_to_main_queue(const DornBlock& block);
void dorn_dispatch_to_queue(const platform::dispatch::Queue& queue, const void* key, DornBlock block);
void dorn_dispatch_sync_to_queue(const platform::dispatch::Queue& queue, const void* key, const DornBlock& block);
