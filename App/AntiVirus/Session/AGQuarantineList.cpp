/*
 * Holds the quarantine rows, their selection and the progress of one delete or restore batch.
 * takeSelectedFiles notes the batch's size, handleResult removes a row for each success, and
 * finishBatch compares the two and resets the batch. selectedCount_ is kept beside the rows'
 * flags, so code that changes one must change the other.
 */
#include "App/AntiVirus/Session/AGQuarantineList.h"

#include <algorithm>

#include "platform/log/Log.h"

using platform::Value;

// An equal list in the same order returns false and keeps the user's selection. Any difference
// replaces the rows, all of them selected.
bool AGQuarantineList::setList(const platform::Array& list) {
  if (list.size() == rows_.size()) {
    bool equal = true;
    for (size_t i = 0; equal && i < list.size(); ++i) {
      auto file = list[i].objectAs<AGQuarantineFileMessage>();
      equal = file && rows_[i].quarantineFile && file->isEqualTo(*rows_[i].quarantineFile);
    }
    if (equal) return false;
  }
  rows_.clear();
  for (const Value& v : list)
    if (auto file = v.objectAs<AGQuarantineFileMessage>()) rows_.push_back(AGQuarantineFileItem{file, true});
  selectedCount_ = int64_t(rows_.size());
  AG_LOG("recordData.count = %lu", uint64_t(rows_.size()));
  return true;
}

int AGQuarantineList::selectAllState() const {
  if (!rows_.empty() && selectedCount_ == int64_t(rows_.size())) return kOn;
  if (selectedCount_ > 0 && selectedCount_ < int64_t(rows_.size())) return kMixed;
  return kOff;
}

// The count moves by one per call and is not recounted, so call this only when the row's state
// really changes.
void AGQuarantineList::setRowSelected(size_t row, bool on) {
  if (row < rows_.size()) rows_[row].selected = on;
  selectedCount_ = std::clamp<int64_t>(selectedCount_ + (on ? 1 : -1), 0, int64_t(rows_.size()));
}

// kMixed counts as on, so it selects everything.
void AGQuarantineList::selectAll(int state) {
  bool on = state != kOff;
  for (auto& row : rows_) row.selected = on;
  selectedCount_ = on ? int64_t(rows_.size()) : 0;
}

std::optional<platform::Array> AGQuarantineList::takeSelectedFiles() {
  if (selectedCount_ < 1) return std::nullopt;
  platform::Array files;
  for (const auto& row : rows_)
    if (row.selected) files.emplace_back(row.quarantineFile);
  batchSize_ = int64_t(files.size());
  return files;
}

bool AGQuarantineList::handleResult(const AGHandleQuarantineFileMessage& result) {
  if (result.errorCode != AGHandleQuarantineFileMessage::kSuccess || !result.quarantineFile) return false;
  auto it = std::find_if(rows_.begin(), rows_.end(), [&](const AGQuarantineFileItem& row) {
    return row.quarantineFile && row.quarantineFile->isEqualTo(*result.quarantineFile);
  });
  if (it == rows_.end()) return false;
  // selectedCount_ stays as it is here; finishBatch subtracts all handled rows at once.
  ++handledCount_;
  rows_.erase(it);
  return true;
}

AGQuarantineList::Toast AGQuarantineList::finishBatch(const std::string& verb) {
  // The batch's own size: the selection may have changed while its answers came in.
  int64_t expected = batchSize_.value_or(selectedCount_);
  Toast toast;
  // With a batch of 3, 3 successes report full success, 2 a partial failure and 0 a failure.
  if (handledCount_ > 0 && handledCount_ >= expected) toast = {"已" + verb, 1};
  else if (handledCount_ > 0) toast = {"部分文件" + verb + "失败", 2};
  else toast = {verb + "失败", 2};
  selectedCount_ = std::max<int64_t>(0, selectedCount_ - handledCount_);
  handledCount_ = 0;
  batchSize_.reset();
  return toast;
}
