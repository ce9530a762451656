// The scan's per-file messages (the folder list, the file being scanned) as the tests make them.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "frameworks/AGCommon/AGScanFolderMessage.h"
#include "frameworks/AGCommon/AGScanningFileMessage.h"

// Builds the payloads of the scan's two per-file messages and a table of cases that strain their
// encoding. Rows of plain values become a folder list through scanFolderList, and scanFolderRows
// makes such rows in bulk. scanningFileMessage makes the other message, with or without a task.
// scanMessageCases joins both kinds with an id and a node, so that every reader or writer under
// test can be run over the same list.
struct ScanFolderRow {
  std::string path;
  int64_t status, count;
};

// withNull: a null entry after each folder (left out of the archive).
inline platform::Value scanFolderList(const std::vector<ScanFolderRow>& rows, bool withNull = false) {
  auto m = std::make_shared<AGScanFolderMessage>();
  for (const ScanFolderRow& r : rows) {
    auto folder = std::make_shared<AGScanFolder>();
    folder->path = r.path;
    folder->status = r.status;
    folder->scanCount = r.count;
    m->folderData.push_back(std::move(folder));
    if (withNull) m->folderData.push_back(nullptr);
  }
  return platform::Value(m);
}

// n folders of the data volume, each path pathBytes longer than its name.
inline std::vector<ScanFolderRow> scanFolderRows(size_t n, size_t pathBytes) {
  std::vector<ScanFolderRow> v;
  // Status cycles through 1, 2, 3. The counts grow through several integer widths: 0 for the first
  // row, 977 for the second, and past 65535 from i = 68 (66436).
  for (size_t i = 0; i < n; ++i)
    v.push_back({"/System/Volumes/Data/d" + std::to_string(i) + std::string(pathBytes, 'p'), int64_t(i % 3 + 1),
                 int64_t(i * 977)});
  return v;
}

// The file being scanned, of a task over roots (a background task when there are none).
inline platform::Value scanningFileMessage(std::string path, float progress, std::vector<std::string> roots,
                                           bool withTask = true) {
  auto m = std::make_shared<AGScanningFileMessage>();
  if (withTask) {
    auto t = std::make_shared<AGTrojanScanTask>();
    // Derived from the number of roots only to vary the field: one root gives 1, two give 2, three
    // or none give 0.
    t->scanType = int64_t(roots.size() % 3);
    t->background = roots.empty();
    t->needDelete = !t->background;
    // Moved only after size() and empty() were read above, since a moved-from vector has no
    // dependable content.
    t->scanPaths = std::move(roots);
    m->scanTask = t;
  }
  m->scanningFilePath = std::move(path);
  m->progressValue = progress;
  return platform::Value(m);
}

// Envelopes of both messages that the daemon's writer must lay out as the generic archiver does,
// and that the client must read alike on every path.
struct ScanMessageCase {
  const char* what;
  platform::Value payload;
  // The defaults suit the folder list. The cases of the scanned file pass 155 and their node
  // themselves.
  uint64_t msgId = 165, node = 2;
};

inline std::vector<ScanMessageCase> scanMessageCases() {
  // Neither this nor kMax - 1 fits a signed 64-bit integer. Read as signed they would turn into -1
  // and -2, so a reader that drops the unsignedness is caught.
  const uint64_t kMax = UINT64_MAX;
  // Several rows sit on a boundary. Paths of 14, 15 and 300 bytes change how a length is written,
  // 300 folders need more references than one byte can number, and three paths of over 70000 bytes
  // push offsets past 65535. The bytes \xff\xfe, and \xc3 followed by a bracket, are not valid
  // UTF-8. Negative zero and NaN call for a comparison of the archived bytes: with == the first
  // would equal plain zero, and the second would not even equal itself.
  return {
      {"no folder", scanFolderList({})},
      {"one short path", scanFolderList({{"/a", 1, 0}})},
      {"the full scan's twenty", scanFolderList(scanFolderRows(20, 0))},
      {"counts of every width and sign", scanFolderList({{"/w", 2, 255},
                                                         {"/x", 3, 256},
                                                         {"/y", 1, 65536},
                                                         {"/z", 2, int64_t(1) << 32},
                                                         {"/n", -1, INT64_MIN},
                                                         {"/m", INT64_MAX, -7}})},
      {"paths in UTF-8, not UTF-8, with surrogate pairs and of every length "
       "marker",
       scanFolderList({{"其它文件", 1, 1},
                       {"/Users/ünïcödé/文档", 2, 3},
                       {"/bad\xff\xfe/name", 3, 4},
                       {std::string(14, 'a'), 1, 1},
                       {std::string(15, 'b'), 1, 1},
                       {std::string(300, 'c'), 1, 1},
                       {"/emoji/😀/𝄞", 1, 1},
                       {"", 1, 0}})},
      {"null entries", scanFolderList({{"/a", 1, 1}, {"/b", 2, 2}}, true)},
      {"two-byte references and offsets", scanFolderList(scanFolderRows(300, 10))},
      {"four-byte offsets", scanFolderList(scanFolderRows(3, 70000))},
      {"ids and nodes past INT64_MAX", scanFolderList({{"/a", 1, 1}}), kMax, kMax - 1},
      {"a folder list under another id", scanFolderList({{"/a", 1, 1}}), 155, 4},
      {"a file of the full scan", scanningFileMessage("/System/Volumes/Data/d03/s17/f042.txt", 0.25f, {}), 155, 2},
      {"a file of a task of chosen paths",
       scanningFileMessage("/Users/a/文档/报告 final.docx", 1.0f / 3,
                           {"/Users/a/文档", "/tmp/x", std::string(20, 'r')}),
       155, 3},
      {"an empty path, not UTF-8 roots", scanningFileMessage("", 0, {"/bad\xc3(", "/ok"}), 155, 2},
      {"a long path", scanningFileMessage("/" + std::string(5000, 'l'), 0.999f, {"/"}), 155, 2},
      {"no task", scanningFileMessage("/x", 0.5f, {}, false), 155, 2},
      {"many roots", scanningFileMessage("/y", 0.5f, std::vector<std::string>(300, "/root")), 155, 2},
      {"a negative zero as progress", scanningFileMessage("/z", -0.0f, {"/"}), 155, 2},
      {"progress of no number", scanningFileMessage("/z", std::numeric_limits<float>::quiet_NaN(), {"/"}), 155, 2},
  };
}
