#include "channel/Core/ZULPelagonComponents.h"

#include "channel/Core/ZULPelagonMainQueue.h"

void ZULPelagonNetworkRequest::finishWithResponse(Bytes body) {
  responseData_ = std::move(body);
  error_.reset();
  if (auto d = delegate_.lock()) d->pelagonNetworkRequestFinished(*this);
}

void ZULPelagonNetworkRequest::failWithError(platform::Error error) {
  error_ = std::move(error);
  if (auto d = delegate_.lock()) d->pelagonNetworkRequestFailed(*this);
}
