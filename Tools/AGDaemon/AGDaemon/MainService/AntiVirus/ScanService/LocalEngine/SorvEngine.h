// Engine id 2: the external engine executable "Sorv", run as one long-lived child process per
// engine object and fed one file at a time over pipes.
//
// Protocol: the child is started with the single argument "/stdin"; per file the daemon writes the
// path and one "\n" (one write) and reads the result block (CSorvProxy). Broken-pipe signals never
// reach the daemon for these pipes: a write to a dead engine fails with EPIPE.
//
// Verdicts: 32 with a VirusInfo when the block names a virus; 4 when the block completed without a
// name; 2 when it completed with a scan error (the engine passed the file over: too large, too
// long to scan, unreadable), which is no failure of the engine, unless the file is gone by then
// (4: nothing is left to judge). An answer that never completed is not a clean verdict: 128 when the engine stayed silent
// past the read time-out (30 s per wait), 2 when it died, closed its output, sent a line longer
// than the reader holds (the longest path plus an answer prefix), or dribbled a line in more pieces
// than the reader assembles. A path containing a line end would be more than one request: the
// engine is asked instead about a symbolic link to it, alone in a private folder made for it (see
// LinkToFile in the source), and its answer is found by the link's path. A path containing a NUL
// names no file and gets 2. A null file gets 2. After any answer that did not complete, and whenever the child is found dead,
// an initialised engine restarts the child before the next file (and once more when a write finds
// the pipe broken), so one crash or hang does not spoil every later file. After uninitialize()
// nothing is restarted: files get 2 until the next initialize().
//
// An engine that answers that it cannot do its work (an "engine error" line: what it needs, its
// temporary folder above all, has gone) fails the file with kEngineErrorCannotWork, so the owner
// asks it again of the restarted engine. Before that restart, and whenever no engine executable is
// found, what the engine needs is made again (Options::restoreFiles: the support folder, the engine
// copy from the bundle); the restart after such an answer is one log line saying what was done.
//
// Look-ahead: with hints of the files that come next (setNextFileHints(), which the scanner gives
// from its queue, or setNextFileHint() for one), the engine writes up to kMaxInFlight requests ahead
// of the current one, so the engine always has work waiting and never waits for the daemon between
// two files. The window is topped up once half of it has been answered, with one write for the
// requests that fill it. Files are still judged and reported one at a time and in order; the answers are read in
// the order the requests went out. A hinted path is not sent ahead while it contains, or is
// contained in, the current path or a path in flight (ASCII case-insensitive): answers are found by
// the path they name, so such a pair is asked one after the other. When the next file is not the
// oldest one in flight (the queue was stopped), the answers to the earlier requests are read and
// dropped first; a child that is restarted takes every request in flight with it and those files
// are simply asked again when their turn comes.
//
// Temporary files: each child runs with a temporary folder of its own (TMPDIR), a subfolder of
// "<R>/Library/Application Support/Aegiron/SorvTemp" that is removed once the child has been
// reaped, however it ended; the first child this process starts empties that folder of what the
// children of an earlier daemon left (see makeEngineTempFolder in the source). When the folder
// cannot be had, the child uses the system's temporary folder, and a line says so.
//
// Threads: scanFile() runs on the owning scanner's queue; reload() and uninitialize() may come from
// other threads and wait (sorvProcLock) for the file in progress. The termination handler runs on
// the process reaper's thread; it only logs and hands the child's temporary folder to the global
// queue for removal.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/LocalEngine/EngineBase.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/SorvProxy/CSorvProxy.h"
#include "platform/fs/Fd.h"
#include "platform/proc/Child.h"

class SorvEngine : public EngineBase {
 public:
  // Where the engine executable is; none when there is no usable engine.
  using ExecutableLocator = std::function<std::optional<std::string>()>;

  struct Options {
    ExecutableLocator executableLocator;  // empty: SorvLibMgr::getNewestSorvExecutablePath
    // Bound of each wait for the engine (reading its answer, writing a request).
    platform::clock::Duration readTimeout = deamonLineReader::CLineReader::kDefaultTimeout;
    // Makes again what the engine needs that has gone; true when all of it is there. Empty:
    // nothing is made again (the child's temporary folder is still made anew at each start).
    std::function<bool()> restoreFiles;
  };

  SorvEngine();
  explicit SorvEngine(Options options);
  ~SorvEngine() override;

  bool initialize(bool forClean) override;
  void scanFile(const ScanningFileRef& file) override;
  void uninitialize() override;
  bool reload() override;
  void setNextFileHint(const ScanningFileRef& next) override;
  void setNextFileHints(const ScanningFileRef* files, size_t count) override;
  int64_t engineId() const override { return kEngineIdSorv; }
  std::string description() const override;

  // Changes the bound of each wait (Options::readTimeout); takes effect with the next file.
  void setReadTimeout(platform::clock::Duration timeout);

  // The running child's process id, or -1 (for logs and tests).
  pid_t processId() const;
  // How many times the child was started since construction.
  uint64_t launchCount() const;

  // Whole seconds of elapsed time at and above which a scan is logged as too long (6).
  static bool isScanTooLong(double elapsedSeconds);

  // Whether one path contains the other, ASCII case-insensitively (as CUtilCrt::StrStrI either way
  // round): an answer naming the one would be taken for the other's, so they are never in flight
  // together.
  static bool pathsConfusable(std::string_view a, std::string_view b);

  // Requests written ahead of the current file at most.
  static constexpr size_t kMaxInFlight = kMaxNextFileHints;

  struct Watch;  // shared with the termination handler

 private:
  bool launchSorvProcess();
  void terminateSorvProcess();
  bool ensureRunning();
  // How one scan ended: the verdict, and what the delegate is told of a failure (nothing; an error
  // without a cause; the engine's own failure with its code).
  struct ScanOutcome {
    enum class Failure { None, Unjudged, Engine };
    unsigned verdict;
    Failure failure;
    int64_t engineError;
    static ScanOutcome judged(unsigned verdict);
    static ScanOutcome unjudged();
    static ScanOutcome engineFailed(int64_t code, unsigned verdict);
  };
  struct Asking;
  unsigned innerScanFile(const ScanningFileRef& file, VirusInfoRef& virus);
  // The steps of one scan; each that ends it early says how.
  // A request for the path: none for a path with a NUL, a link for one with a line end.
  std::optional<ScanOutcome> prepareRequest(Asking& asking);
  // Asks the child (a fresh one where it ended before it answered) and reads its answer.
  std::optional<ScanOutcome> askEngine(Asking& asking);
  // Reads and drops the answers to requests sent ahead of this file's.
  std::optional<ScanOutcome> takeAnswersAhead(Asking& asking);
  // Writes this file's request unless it went ahead; a broken pipe starts a fresh child once.
  std::optional<ScanOutcome> sendRequest(Asking& asking);
  // The verdict of an answer that names no virus.
  ScanOutcome judgeCleanAnswer(const Asking& asking);
  int writeRequest(const std::string& path);
  // Writes first and then second (either may be empty) to the child; 0 or an errno value.
  int writeBytes(const char* first, size_t firstSize, const char* second, size_t secondSize);
  void sendAhead(const std::string& current);
  bool confusableWithInFlight(const std::string& path) const;
  void clearInFlight();

  Options options_;
  mutable std::recursive_mutex sorvProcLock_;
  std::shared_ptr<Watch> watch_;
  std::shared_ptr<platform::proc::Child> curSorvProc_;
  platform::fs::UniqueFd sorvProcInputPipe_;   // our write end of the child's standard input
  platform::fs::UniqueFd sorvProcOutputPipe_;  // our read end of the child's standard output
  // Reads the child's answers for as long as the child lives: with a request sent ahead, the next
  // answer may arrive in the same read as the current one.
  std::unique_ptr<deamonLineReader::CLineReader> reader_;
  // Requests written before their scanFile(), oldest first: a ring of fixed size, so the hot path
  // allocates nothing (the files keep their paths alive).
  std::array<ScanningFileRef, kMaxInFlight> inFlight_;
  size_t inFlightHead_ = 0;
  size_t inFlightCount_ = 0;
  std::array<ScanningFileRef, kMaxNextFileHints> hints_;
  size_t hintCount_ = 0;
  std::string batch_;  // the requests sent ahead together (keeps its room from file to file)
  bool sigpipeIgnored_ = false;  // SIGPIPE's disposition, looked up when the child starts
  bool scanForClean_ = false;
  bool initialized_ = false;  // between a successful initialize() and uninitialize()
  bool needRestart_ = false;
  bool cannotWork_ = false;  // the child answered that it cannot do its work: restore, then restart
  uint64_t launches_ = 0;
};
