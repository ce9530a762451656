// What a file-event monitor tells its delegate. Every method is optional: the defaults answer
// nullopt, "not implemented", which the monitor treats as answering NO (and, for onDeleteFile, as
// a reason not to run the deletion guard). An implemented method answers whether it handled the
// event.
#pragma once

#include <optional>
#include <string>

class FileEventMonitorDelegate {
 public:
  virtual ~FileEventMonitorDelegate() = default;

  virtual std::optional<bool> onCreateFile(const std::string& /*path*/) { return std::nullopt; }
  virtual std::optional<bool> onModifyFile(const std::string& /*path*/) { return std::nullopt; }
  // The old path, the new one, or both (a rename inside the watched folder).
  virtual std::optional<bool> onMoveFile(const std::optional<std::string>& /*fromPath*/,
                                         const std::optional<std::string>& /*toPath*/) {
    return std::nullopt;
  }
  virtual std::optional<bool> onDeleteFile(const std::string& /*path*/) { return std::nullopt; }
};
