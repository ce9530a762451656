// The log lines of a verdict: the engine's (outputEngine) and the file's final one (outputFile).
// Verdicts 4 and none are not logged.
#pragma once

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/LocalEngine/EngineBase.h"

void outputEngine(const EngineBase& engine, const ScanningFile& file, unsigned result, const VirusInfo* virus);
void outputFile(const ScanningFile& file, unsigned result, const VirusInfo* virus);
