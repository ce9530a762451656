// Remote images (the guardian's and the child's avatars): loaded asynchronously through the
// platform's URL loading system, with a small memory cache.
//
// Only http and https addresses are loaded; any other address, an answer other than 200, a body over
// kMaxBytes, bytes that make no image (or one larger than kMaxSide on a side) and a transfer that
// fails or idles for kTimeoutSeconds give no image. Requests for an address already loading wait for
// that transfer. The kCacheCount images used last are kept by address; a failure is not cached, so
// the next showing asks again.
//
// agSetRemoteImage gives an avatar the default picture at once and the image once it came; a later
// call for the same avatar replaces an earlier one (whose image, arriving late, is dropped), and a
// failure keeps the default picture. The avatar being gone drops the answer too.
//
// Thread-safety: GUI thread only; completions run on the main queue.
#pragma once

#include <QImage>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class AGAvatarView;

class AGRemoteImageLoader {
 public:
  static constexpr size_t kCacheCount = 32;
  static constexpr size_t kMaxBytes = 4 * 1024 * 1024;
  static constexpr int kMaxSide = 4096;
  static constexpr double kTimeoutSeconds = 30.0;
  using Completion = std::function<void(const QImage& image)>;  // a null image: none

  static AGRemoteImageLoader& shared();

  // Completes once, always asynchronously (a cached image too).
  void loadImage(const QString& address, Completion completion);
  std::optional<QImage> cachedImage(const QString& address) const;
  // Forgets the cached images (tests).
  void removeAllCachedImages();
  // Transfers started since the program began (tests: what the cache spared).
  size_t transferCount() const;

  class Impl;

 private:
  AGRemoteImageLoader();
  std::shared_ptr<Impl> impl_;
};

// Whether an address names an http or https resource with a host.
bool agIsRemoteImageAddress(const QString& address);
void agSetRemoteImage(AGAvatarView* view, const QString& address);
