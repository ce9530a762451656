/*
 * Ends a transport in two steps, the outcome stored first and the delegate told second, so that a
 * callback can already read it from the request.
 */
#include "channel/Core/ZULPelagonComponents.h"

void ZULPelagonNetworkRequesting::finishWithResponse(Bytes body) {
  responseData_ = std::move(body);
  // A stored body and an old error must not be seen together after success.
  error_.reset();
  tellDelegateFinished();
}

void ZULPelagonNetworkRequesting::failWithError(platform::Error error) {
  error_ = std::move(error);
  tellDelegateFailed();
}

void ZULPelagonNetworkRequesting::tellDelegateFinished() {
  if (auto d = delegate_.lock()) d->pelagonNetworkRequestFinished(*this);
}

void ZULPelagonNetworkRequesting::tellDelegateFailed() {
  if (auto d = delegate_.lock()) d->pelagonNetworkRequestFailed(*this);
}
