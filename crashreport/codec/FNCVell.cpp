/*
 * Instantiates the shared codec runtime for FennicNaming, lists the message classes registered
 * under it and recognises this layer's exceptions by name.
 */
#include "crashreport/codec/FNCVell.h"

#include "components/Uvex/CocoaVELL/VellRuntimeImpl.h"

namespace fennic {

std::vector<std::string> messageClassNames() { return vell::classNamesOfNaming(vell::namingTag<FennicNaming>()); }

bool isCodecException(const uvex::ObjectException& e) {
  return e.name() == FennicNaming::exceptionName || e.name() == FennicNaming::declarationExceptionName;
}

}  // namespace fennic

VELL_INSTANTIATE_NAMING(::fennic::FennicNaming)
