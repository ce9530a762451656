/*
 * Apart from dorn_post_to_main_queue, which always submits, these helpers call the block directly
 * when the current queue is already the right one.
 */
#include "components/DornComponents/Foundation/DornDispatch.h"

using platform::dispatch::Queue;

void dorn_post_to_main_queue(DornBlock block) { Queue::main().async(std::move(block)); }

void dorn_dispatch_sync_to_main_queue(const DornBlock& block) {
  // Waiting for the main queue while running on it would deadlock.
  if (Queue::main().isCurrent()) {
    block();
  } else {
    Queue::main().sync(block);
  }
}

void dorn_dispatch_to_queue(const Queue& queue, const void* key, DornBlock block) {
  if (Queue::getSpecific(key)) {
    block();
  } else {
    queue.async(std::move(block));
  }
}

void dorn_dispatch_sync_to_queue(const Queue& queue, const void* key, const DornBlock& block) {
  if (Queue::getSpecific(key)) {
    block();
  } else {
    queue.sync(block);
  }
}
