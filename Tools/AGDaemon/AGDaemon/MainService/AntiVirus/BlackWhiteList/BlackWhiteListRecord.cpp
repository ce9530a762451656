/*
 * Writes the record's three values to an archive and reads them back; the keys and the kinds of
 * value must stay the same in both methods.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/BlackWhiteList/BlackWhiteListRecord.h"

using platform::Value;

void BlackWhiteListRecord::encodeWithCoder(platform::archive::Coder& c) const {
  c.encode("cloudMd5", Value(cloudMd5));
  c.encode("fileSize", Value(fileSize));
  c.encode("riskType", Value(riskType));
}

void BlackWhiteListRecord::initWithCoder(platform::archive::Decoder& d) {
  cloudMd5 = d.decodeString("cloudMd5");
  fileSize = d.decodeUInt64("fileSize");
  riskType = d.decodeInt64("riskType");
}

AG_ARCHIVABLE(BlackWhiteListRecord)
