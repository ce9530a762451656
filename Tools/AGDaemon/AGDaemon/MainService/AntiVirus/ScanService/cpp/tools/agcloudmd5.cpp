// agcloudmd5 FILE...: prints each file's cloud MD5 the way md5sum prints its digest. A file whose
// cloud MD5 cannot be computed is reported on stderr with the calculator's result code, and the
// program then exits with the last such code.
#include <cstdio>
#include <string>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/cpp/CloudMd5/CMD5Calculator.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE...\n", argv[0]);
    return 64;
  }
  CMD5Calculator calculator;
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    std::string hex;
    const unsigned r = calculator.CalcFileCloudMd5(std::string(argv[i]), hex);
    if (r == kCloudMd5Ok) {
      std::printf("%s  %s\n", hex.c_str(), argv[i]);
    } else {
      std::fprintf(stderr, "%s: cloud MD5 failed with code %u\n", argv[i], r);
      status = int(r);
    }
  }
  return status;
}
