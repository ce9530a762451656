// Fuzzes the PE parser and the sub-MD5 over in-memory images (see FuzzInput.h for the input form).
#include <cstdint>
#include <vector>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/cpp/CloudMd5/CMD5Calculator.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/cpp/fuzz/FuzzInput.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/cpp/tests/MemFile.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/cpp/util/CSORVPeFile.h"

namespace {

// Drives the address translation, seek and read calls with values taken from the image's own
// headers. Results are not compared with anything; the calls only have to return. Call it after a
// successful initialization.
void exercise(CSORVPeFile& pe) {
  uint8_t buf[64];
  unsigned n = 0;
  uint32_t pos = 0;
  uint32_t rva = 0;
  int index = 0;
  const PeNtHeaders& h = pe.GetNtHeaders();
  if (pe.RVAToFilePos(h.AddressOfEntryPoint, &pos, &index) == 0) {
    pe.FilePosToRVA(pos, &rva, &index);
  }
  for (const PeDataDirectory& d : h.DataDirectory) {
    if (pe.RVAToFilePos(d.VirtualAddress, &pos, nullptr) == 0) {
      pe.FilePosToRVA(pos, &rva, nullptr);
    }
  }
  pe.GetOverLayStartPos(&pos);
  for (unsigned origin = 0; origin <= 12; ++origin) {
    if (pe.Seek(0, pe_seek_start_pointer(origin)) == 0) {
      pe.Read(buf, sizeof buf, &n);
    }
  }
  // Starts one below the first index and ends one past the last, so both invalid neighbours are
  // tried even when there are no sections.
  for (int i = -1; i <= int(pe.GetSectionCount()); ++i) {
    if (pe.SeekToSection(1, i) == 0) {
      pe.Read(buf, sizeof buf, &n);
    }
  }
  pe.ReadByRVA(h.AddressOfEntryPoint, buf, sizeof buf, &n);
  pe.ReadByFilePos(pe.GetFileSize() / 2, buf, sizeof buf, &n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The selector byte is required; an input of one byte gives an empty image.
  if (size < 1) {
    return 0;
  }
  // A selector of 24 gives 24 % 10 = 4 and claims 0x300001 bytes.
  const uint32_t claimed = scanfuzz::kClaimedSizes[data[0] % scanfuzz::kClaimedSizeCount];
  MemFile file(std::vector<uint8_t>(data + 1, data + size), claimed);
  CSORVPeFile pe;
  if (pe.InitializeEx(&file) == 0) {
    exercise(pe);
  }
  // The same object is initialized again, so this call also runs over whatever state InitializeEx
  // left.
  if (pe.Initialize(&file) == 0) {
    exercise(pe);
    uint8_t digest[16];
    CMD5Calculator::InnerCalPEFileSubMd5Val(pe, digest, sizeof digest);
  }
  pe.UnInitialize();
  return 0;
}
