/*
 * Fetches images over HTTP and hands each one to the callers waiting for it. loadImage answers
 * from the cache, joins a running transfer or starts a task; the session's callbacks on Impl
 * collect status and bytes by task identifier, and didCompleteWithError decodes them and calls
 * finish, which caches the image and runs the waiting completions. One mutex guards the maps, the
 * cache and the counter, and it is released before completions run. agSetRemoteImage builds on
 * this for avatars.
 */
#include "frameworks/AGCommon/UI/AGRemoteImage.h"

#include <QBuffer>
#include <QImageReader>
#include <QPointer>

#include <list>
#include <map>
#include <mutex>
#include <vector>

#include "frameworks/AGCommon/UI/AGSmallViews.h"
#include "platform/dispatch/Queue.h"
#include "platform/log/Log.h"
#include "platform/net/UrlSession/UrlSession.h"

namespace {

using platform::net::UrlSession;
using platform::net::UrlSessionTaskRef;

std::optional<platform::net::Url> remoteUrl(const QString& address) {
  auto url = platform::net::Url::parse(address.trimmed().toStdString());
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || url->host().empty()) return std::nullopt;
  return url;
}

// The size is read from the image header before decoding, so an oversized picture is refused
// without allocating its pixels. A side of 4096 passes and 4097 does not; a reader that cannot
// tell the size also gives a null image.
QImage decodedImage(const platform::Data& bytes) {
  QByteArray raw(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
  QBuffer buffer(&raw);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  QSize size = reader.size();
  if (!size.isValid() || size.width() > AGRemoteImageLoader::kMaxSide || size.height() > AGRemoteImageLoader::kMaxSide)
    return {};
  return reader.read();
}

}  // namespace

class AGRemoteImageLoader::Impl : public platform::net::UrlSessionDelegate {
 public:
  struct Transfer {
    QString address;
    platform::Data bytes;
    int status = 0;
    bool tooLarge = false;
  };

  std::shared_ptr<UrlSession> session;
  mutable std::mutex mu;
  // An entry lives from loadImage until didCompleteWithError; callbacks for a task without an
  // entry change nothing here.
  std::map<uint64_t, Transfer> transfers;                  // by task
  // A key is present only while its address is loading, which is how loadImage knows whether to
  // start a task or just queue.
  std::map<QString, std::vector<Completion>> waiting;      // by address
  std::list<std::pair<QString, QImage>> cache;             // used last first
  size_t started = 0;

  void didReceiveResponse(UrlSession&, const UrlSessionTaskRef& task, const platform::net::HttpUrlResponse& response,
                          std::function<void(ResponseDisposition)> completion) override {
    {
      std::lock_guard lock(mu);
      if (auto it = transfers.find(task->taskIdentifier()); it != transfers.end()) it->second.status = response.statusCode();
    }
    completion(response.statusCode() == 200 ? ResponseDisposition::Allow : ResponseDisposition::Cancel);
  }
  void didReceiveData(UrlSession&, const UrlSessionTaskRef& task, const platform::Data& data) override {
    bool cancel = false;
    {
      std::lock_guard lock(mu);
      auto it = transfers.find(task->taskIdentifier());
      if (it == transfers.end()) return;
      // Checked before appending, so the buffer never grows past kMaxBytes: exactly 4 MiB is
      // accepted, one byte more is not. The tooLarge mark makes didCompleteWithError refuse the
      // partial bytes whatever error it is given.
      if (it->second.bytes.size() + data.size() > kMaxBytes) {
        it->second.tooLarge = cancel = true;
      } else {
        it->second.bytes.insert(it->second.bytes.end(), data.begin(), data.end());
      }
    }
    // Called after the lock is released, because mu is not recursive and a callback run from
    // inside cancel would need it.
    if (cancel) task->cancel();
  }
  void didCompleteWithError(UrlSession&, const UrlSessionTaskRef& task, const std::optional<platform::Error>& error) override {
    Transfer t;
    {
      std::lock_guard lock(mu);
      auto it = transfers.find(task->taskIdentifier());
      if (it == transfers.end()) return;
      // The transfer is moved out so that decoding, which can be slow, runs without the lock.
      t = std::move(it->second);
      transfers.erase(it);
    }
    QImage image;
    if (!error && !t.tooLarge && t.status == 200) image = decodedImage(t.bytes);
    if (image.isNull())
      AG_LOG("the image could not be loaded (status %d, %lu bytes%s)", t.status, (unsigned long)t.bytes.size(),
             error ? ", the transfer failed" : "");
    // Failures go through finish too: it removes the waiting entry, and without that later
    // requests for the address would queue behind a transfer that has ended.
    finish(t.address, image);
  }

  void finish(const QString& address, const QImage& image) {
    std::vector<Completion> completions;
    {
      std::lock_guard lock(mu);
      if (!image.isNull()) remember(address, image);
      if (auto it = waiting.find(address); it != waiting.end()) {
        // Taken out under the lock but run after it, since a completion may call loadImage, which
        // locks mu again. With the entry already erased, such a call finds the cached image or
        // starts a new transfer.
        completions = std::move(it->second);
        waiting.erase(it);
      }
    }
    for (auto& c : completions) c(image);
  }
  // The caller must hold mu. Any older entry for the address goes first, so an address occurs once
  // and the back of the list is the one unused longest.
  void remember(const QString& address, const QImage& image) {
    for (auto it = cache.begin(); it != cache.end(); ++it)
      if (it->first == address) {
        cache.erase(it);
        break;
      }
    cache.emplace_front(address, image);
    while (cache.size() > kCacheCount) cache.pop_back();
  }
};

AGRemoteImageLoader& AGRemoteImageLoader::shared() {
  static AGRemoteImageLoader* loader = new AGRemoteImageLoader();
  return *loader;
}

AGRemoteImageLoader::AGRemoteImageLoader() : impl_(std::make_shared<Impl>()) {
  auto configuration = platform::net::UrlSessionConfiguration::defaultSessionConfiguration();
  configuration.timeoutIntervalForRequest = kTimeoutSeconds;
  impl_->session = UrlSession::create(configuration, impl_, platform::dispatch::Queue::main());
}

void AGRemoteImageLoader::loadImage(const QString& address, Completion completion) {
  // Posting to the main queue keeps a completion from running inside loadImage, so callers see the
  // same order for cached, refused and fetched images.
  auto later = [](Completion c, QImage image) {
    platform::dispatch::Queue::main().async([c = std::move(c), image] { c(image); });
  };
  if (auto cached = cachedImage(address)) {
    later(std::move(completion), *cached);
    return;
  }
  auto url = remoteUrl(address);
  if (!url || !impl_->session) {
    later(std::move(completion), QImage());
    return;
  }
  std::lock_guard lock(impl_->mu);
  auto& queue = impl_->waiting[address];
  queue.push_back(std::move(completion));
  if (queue.size() > 1) return;  // already loading
  UrlSessionTaskRef task = impl_->session->dataTask(platform::net::UrlRequest(*url));
  if (!task) {
    // Moved out before the erase, because queue refers into the map entry being removed.
    auto completions = std::move(queue);
    impl_->waiting.erase(address);
    for (auto& c : completions) later(std::move(c), QImage());
    return;
  }
  // Recorded before resume, so that the first callback finds its transfer.
  impl_->transfers[task->taskIdentifier()] = Impl::Transfer{address, {}, 0, false};
  ++impl_->started;
  task->resume();
}

std::optional<QImage> AGRemoteImageLoader::cachedImage(const QString& address) const {
  std::lock_guard lock(impl_->mu);
  for (auto it = impl_->cache.begin(); it != impl_->cache.end(); ++it)
    if (it->first == address) {
      // A hit counts as a use: splice moves the node to the front without copying it, which
      // shields it from eviction for longest.
      impl_->cache.splice(impl_->cache.begin(), impl_->cache, it);
      return impl_->cache.front().second;
    }
  return std::nullopt;
}

void AGRemoteImageLoader::removeAllCachedImages() {
  std::lock_guard lock(impl_->mu);
  impl_->cache.clear();
}

size_t AGRemoteImageLoader::transferCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->started;
}

bool agIsRemoteImageAddress(const QString& address) { return remoteUrl(address).has_value(); }

void agSetRemoteImage(AGAvatarView* view, const QString& address) {
  if (!view) return;
  // Each call numbers the avatar's request; only the latest one's image is shown.
  static constexpr const char* kRequestProperty = "ag.remoteImageRequest";
  qulonglong request = view->property(kRequestProperty).toULongLong() + 1;
  view->setProperty(kRequestProperty, request);
  view->setProperty("ag.remoteImageAddress", address);
  view->setImage(QPixmap());
  // The request number has already been raised, so an empty address also drops an image still on
  // its way. For example, if request 1 is loading and this call is number 2, the answer to 1 no
  // longer matches.
  if (address.trimmed().isEmpty()) return;
  QPointer<AGAvatarView> weak(view);
  AGRemoteImageLoader::shared().loadImage(address, [weak, request](const QImage& image) {
    if (!weak || weak->property(kRequestProperty).toULongLong() != request || image.isNull()) return;
    weak->setImage(QPixmap::fromImage(image));
  });
}
