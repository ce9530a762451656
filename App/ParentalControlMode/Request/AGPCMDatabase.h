// The QR-image cache: the last image the back end drew for each page of the guardian's mini
// program, kept with the device GUID it was drawn for, in the SQLite file
// "<home>/Library/Application Support/com.veltrano.Aegiron/PCM/.data.db" (the home of the process's
// user, under the root), table ag_pcm_database (key_desination TEXT UNIQUE, guid TEXT,
// image_data BLOB).
//
// An image is served only while the channel still has the GUID it was stored under; without a
// GUID nothing is served. The current GUID is the master channel centre's unless the cache is made
// with a source of its own. SQL failures are the wrapper's: a store answers false, a look-up none.
//
// defaultDatabase makes a new object on the default file every time; its connection lives as long
// as the object (two objects hold two connections to the same file).
//
// Thread-safety: every member may be called from any thread; statements run on the wrapper's
// serial queue.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "components/DornComponents/DB/DornDBWrapper.h"
#include "platform/value/Value.h"

inline constexpr const char* kAGPCMDatabaseCreateSQL =
    "CREATE TABLE IF NOT EXISTS ag_pcm_database (  key_desination TEXT UNIQUE,   guid TEXT,   image_data BLOB);";
inline constexpr const char* kAGPCMDatabaseSaveSQL =
    "INSERT OR REPLACE INTO ag_pcm_database (    key_desination, guid, image_data )VALUES (    ?, ?, ?);";
inline constexpr const char* kAGPCMDatabaseQuerySQL = "SELECT * FROM ag_pcm_database WHERE key_desination = ?;";

class AGPCMDatabase {
 public:
  using GUIDSource = std::function<std::optional<std::string>()>;

  static std::shared_ptr<AGPCMDatabase> defaultDatabase(GUIDSource currentGUID = {});
  static std::string defaultFilePath();

  // initWithFilePath: opens (creating the folders and the file) and creates the table.
  explicit AGPCMDatabase(const std::string& filePath, GUIDSource currentGUID = {});

  // Stores the bytes (none: NULL) for the page with the current GUID, replacing the page's row.
  bool saveQRCodeImageData(const std::optional<platform::Data>& imageData, const std::string& pageDestination);
  // The page's bytes when they were stored under the current GUID.
  std::optional<platform::Data> QRCodeImageDataForPageDestination(const std::string& pageDestination);

  const std::shared_ptr<DornDBWrapper>& dbWrapper() const { return dbWrapper_; }

 private:
  std::optional<std::string> currentGUID() const;

  std::shared_ptr<DornDBWrapper> dbWrapper_;
  GUIDSource currentGUID_;
};
