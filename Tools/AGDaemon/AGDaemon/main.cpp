/*
 * Passes the arguments to AGDaemonMain and exits with its result.
 */
#include "Tools/AGDaemon/AGDaemon/AGDaemonMain.h"

int main(int argc, char** argv) { return AGDaemonMain(argc, argv); }
