/*
 * Wraps single values into profile items and passes them to a profile server. The typed setters
 * build an item and call profileItemDidUpdate, while an empty notification token becomes a report
 * of a gone item, made on the server's queue. The server is looked up on each call, so a reporter
 * built without one uses the process-wide server.
 */
#include "channel/HyloProfile/HyloProfileReporter.h"

HyloProfileReporter::HyloProfileReporter(std::shared_ptr<DornProfileServer> server) : server_(std::move(server)) {}

HyloProfileReporter& HyloProfileReporter::defaultReporter() {
  // Allocated once and not deleted, so the reference stays valid even while static objects are
  // destroyed at exit.
  static HyloProfileReporter* reporter = new HyloProfileReporter();
  return *reporter;
}

DornProfileServer& HyloProfileReporter::server() { return server_ ? *server_ : *DornProfileServer::defaultServer(); }

void HyloProfileReporter::reportIfNeeded() { server().reportProfileWithBlock(nullptr); }

void HyloProfileReporter::updateBool(int64_t keyID, bool value) {
  server().profileItemDidUpdate(DornKVProfileItem::itemWithKeyID(keyID, platform::Value(value), DornKVProfileValueTypeBool));
}

void HyloProfileReporter::updateProfileWithID(int64_t keyID, int64_t integerValue) {
  server().profileItemDidUpdate(DornKVProfileItem::itemWithKeyID(keyID, platform::Value(integerValue), DornKVProfileValueTypeInt));
}

void HyloProfileReporter::updateProfileWithID(int64_t keyID, const std::string& stringValue) {
  if (stringValue.empty()) return;
  server().profileItemDidUpdate(DornKVProfileItem::itemWithKeyID(keyID, stringValue));
}

void HyloProfileReporter::updateProfileWithID(int64_t keyID, const platform::Data& dataValue) {
  if (dataValue.empty()) return;
  server().profileItemDidUpdate(DornKVProfileItem::itemWithKeyID(keyID, dataValue));
}

void HyloProfileReporter::updateRemoteNotificationToken(const std::string& token) {
  if (!token.empty()) {
    updateProfileWithID(kHyloProfileRemoteNotificationTokenKeyID, token);
    return;
  }
  // The block holds the server weakly, so waiting work does not prolong its life. addProfileItems
  // has to run on the server's queue, hence the detour through reportProfileWithBlock, which also
  // starts the requests after the block.
  std::weak_ptr<DornProfileServer> weak = server().shared_from_this();
  server().reportProfileWithBlock([weak] {
    if (auto s = weak.lock())
      s->addProfileItems({DornKVProfileItem::itemWithKeyID(kHyloProfileRemoteNotificationTokenKeyID, std::string())},
                         DornProfileActionGoneItems);
  });
}
