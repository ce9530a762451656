// SQLite loaded on the first call into it, for a program linked with platform_sqlite_on_first_call
// instead of the library: the application, whose stores are opened after its window is painted.
#include "platform/loader/LibraryOnFirstCall.h"

namespace {

platform::loader::OnFirstCallLibrary gSqlite{"libsqlite3.so.0"};

}  // namespace

AG_ON_FIRST_CALL_LIBRARY(sqlite, gSqlite);
#define AG_SQLITE_FUNCTION(name) AG_ON_FIRST_CALL_STUB(sqlite, name);
#include "platform/loader/SqliteFunctions.def"
#undef AG_SQLITE_FUNCTION
