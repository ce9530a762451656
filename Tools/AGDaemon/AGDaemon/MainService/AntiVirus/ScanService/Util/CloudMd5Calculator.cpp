#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/Util/CloudMd5Calculator.h"

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/cpp/CloudMd5/CMD5Calculator.h"

std::optional<std::string> CloudMd5Calculator::getFileCloudMd5(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::string hex;
  if (CMD5Calculator().CalcFileCloudMd5(path, hex) != kCloudMd5Ok) return std::nullopt;
  return hex;
}
