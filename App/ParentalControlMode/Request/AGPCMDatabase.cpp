/*
 * Keeps one row per page and decides on reading whether that row still counts. The constructor
 * opens the file and creates the table, so saving and looking up can rely on it. A save stamps the
 * row with the GUID of that moment, and a look-up compares the stamp with the GUID of its own
 * moment. Both get it through currentGUID().
 */
#include "App/ParentalControlMode/Request/AGPCMDatabase.h"

#include "channel/Core/ZULPelagonCenter.h"
#include "platform/root/Root.h"

namespace {

constexpr const char* kBundleIdentifier = "com.veltrano.Aegiron";

}  // namespace

std::string AGPCMDatabase::defaultFilePath() {
  return platform::root::inHome(platform::root::homeOf(platform::root::effectiveUserName()),
                                "Library/Application Support/" + std::string(kBundleIdentifier) + "/PCM/.data.db");
}

std::shared_ptr<AGPCMDatabase> AGPCMDatabase::defaultDatabase(GUIDSource currentGUID) {
  return std::make_shared<AGPCMDatabase>(defaultFilePath(), std::move(currentGUID));
}

AGPCMDatabase::AGPCMDatabase(const std::string& filePath, GUIDSource currentGUID)
    : dbWrapper_(DornDBWrapper::databaseWrapperWithPath(filePath)), currentGUID_(std::move(currentGUID)) {
  dbWrapper_->inDatabase([](DornDatabase& db) { db.execUpdate(kAGPCMDatabaseCreateSQL, platform::Array{}); });
}

// The source is asked on every call and not kept, so a changed GUID takes effect on an open cache.
std::optional<std::string> AGPCMDatabase::currentGUID() const {
  if (currentGUID_) return currentGUID_();
  return ZULPelagonCenter::masterCenter()->GUID();
}

bool AGPCMDatabase::saveQRCodeImageData(const std::optional<platform::Data>& imageData, const std::string& pageDestination) {
  std::optional<std::string> guid = currentGUID();
  platform::Array arguments{platform::Value(pageDestination), guid ? platform::Value(*guid) : platform::Value(),
                            imageData ? platform::Value(*imageData) : platform::Value()};
  bool stored = false;
  // The flag starts as false, so a block that does not run reports a failed store.
  dbWrapper_->inTransaction([&](DornDatabase& db, bool&) { stored = db.execUpdate(kAGPCMDatabaseSaveSQL, arguments); });
  return stored;
}

std::optional<platform::Data> AGPCMDatabase::QRCodeImageDataForPageDestination(const std::string& pageDestination) {
  std::optional<std::string> guid = currentGUID();
  std::optional<platform::Data> result;
  dbWrapper_->inDatabase([&](DornDatabase& db) {
    auto rows = db.execQuery(kAGPCMDatabaseQuerySQL, platform::Array{platform::Value(pageDestination)});
    if (!rows || !rows->next()) return;
    if (auto row = rows->resultRowDictionary()) {
      const std::string* stored = (*row)["guid"].asString();
      // The query selects by page alone, so the GUID is compared here: a row stored under "A"
      // gives none while the GUID is "B", and the next save for the page replaces it.
      if (guid && !guid->empty() && stored && *stored == *guid)
        if (const platform::Data* bytes = (*row)["image_data"].asData()) result = *bytes;
    }
    rows->close();
  });
  return result;
}
