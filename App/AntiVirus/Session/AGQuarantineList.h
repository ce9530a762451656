// The quarantine window's rows and selection, without Qt: the list the daemon sent (250), the
// selection with its tri-state select-all, the files of a delete (202) or restore (203), the
// per-file answers (251, 253) and the batch end (252, 254) with its toast.
//
// A list equal to the rows (same length, each file isEqualTo the row's) keeps rows and selection;
// any other list rebuilds the rows, all selected. A success removes the first row equal to the
// answer's file. At the end of a batch the toast compares the successes with the number of files
// the batch was sent with, then the selected count drops by the successes.
//
// Thread-safety: one thread (the GUI's).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frameworks/AGCommon/AGHandleQuarantineFileMessage.h"
#include "frameworks/AGCommon/AGQuarantineFileMessage.h"
#include "platform/value/Value.h"

struct AGQuarantineFileItem {
  std::shared_ptr<const AGQuarantineFileMessage> quarantineFile;
  bool selected = true;
};

class AGQuarantineList {
 public:
  enum SelectAll { kOff = 0, kOn = 1, kMixed = -1 };
  struct Toast {
    std::string tips;
    int type = 0;  // 1 success, 2 failure
  };

  // 250 (already checked to be an array): true when the rows were rebuilt.
  bool setList(const platform::Array& list);
  const std::vector<AGQuarantineFileItem>& recordData() const { return rows_; }
  int64_t selectedCount() const { return selectedCount_; }
  int64_t handledCount() const { return handledCount_; }
  int selectAllState() const;
  bool buttonsEnabled() const { return selectedCount_ > 0; }

  // A row's checkbox now shows on (true) or off.
  void setRowSelected(size_t row, bool on);
  // The select-all box's new state: anything but off selects every row.
  void selectAll(int state);
  // The files of the selected rows in row order, for a delete or a restore; none when fewer than
  // one is selected. Taking them starts a batch of that many files.
  std::optional<platform::Array> takeSelectedFiles();
  // 251 or 253: true when a row was removed.
  bool handleResult(const AGHandleQuarantineFileMessage& result);
  // 252 ("删除") or 254 ("恢复").
  Toast finishBatch(const std::string& verb);

 private:
  std::vector<AGQuarantineFileItem> rows_;
  int64_t selectedCount_ = 0;
  int64_t handledCount_ = 0;
  std::optional<int64_t> batchSize_;
};
