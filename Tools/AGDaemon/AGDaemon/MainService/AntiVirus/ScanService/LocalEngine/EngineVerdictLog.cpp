/*
 * Turns a verdict into one log line, for a single engine's result or for the file's final one.
 * Both functions compare r as a whole value, so combined bits such as 8 | 32 = 40 match no case
 * and log nothing.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/LocalEngine/EngineVerdictLog.h"

#include "frameworks/AGCommon/VirusInfo.h"
#include "platform/log/Log.h"

void outputEngine(const EngineBase& engine, const ScanningFile& file, unsigned r, const VirusInfo* v) {
  // Most files get a verdict that is not logged: the engine is described only for a line.
  switch (r) {
    case kEngineVerdictError: case kEngineVerdictTrusted: case kEngineVerdictMalicious: case kEngineVerdictMalicious2:
    case kEngineVerdictTimeout: break;
    default: return;
  }
  // A virtual call: SorvEngine's version takes its process lock and gives the child's pid at this
  // moment, or -1 without a child.
  std::string e = engine.description();
  switch (r) {
    case kEngineVerdictError: AG_LOG_PLAIN("引擎扫描文件【错误】，引擎[%@], 文件[%@]", e, file.filePath()); break;
    case kEngineVerdictTrusted: AG_LOG_PLAIN("引擎扫描文件【报白】，引擎[%@], 文件[%@]", e, file.filePath()); break;
    case kEngineVerdictMalicious:
    case kEngineVerdictMalicious2:
      // v may be null here; the virus name is then logged as empty.
      AG_LOG_PLAIN("引擎扫描文件【报黑】，引擎[%@], 报毒名[%@], 文件[%@]", e, v ? v->virusName : std::string(),
                   file.filePath());
      break;
    case kEngineVerdictTimeout: AG_LOG_PLAIN("引擎扫描文件【超时】，引擎[%@], 文件[%@]", e, file.filePath()); break;
    default: break;
  }
}

// Needs no early return, since nothing is built before the switch.
void outputFile(const ScanningFile& file, unsigned r, const VirusInfo* v) {
  switch (r) {
    case kEngineVerdictError: AG_LOG_PLAIN("文件扫描结束，结果【错误】，文件[%@]", file.filePath()); break;
    case kEngineVerdictTrusted: AG_LOG_PLAIN("文件扫描结束，结果【报白】，文件[%@]", file.filePath()); break;
    case kEngineVerdictMalicious:
    case kEngineVerdictMalicious2:
      AG_LOG_PLAIN("文件扫描结束，结果【报黑】，报毒名[%@], 文件[%@]", v ? v->virusName : std::string(), file.filePath());
      break;
    case kEngineVerdictTimeout: AG_LOG_PLAIN("文件扫描结束，结果【超时】，文件[%@]", file.filePath()); break;
    default: break;
  }
}

