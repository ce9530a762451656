/*
 * Hands the command line to AGHelperMain and returns its result as the exit status.
 */
#include "Tools/AGDaemon/AGDaemon/HelperTool/AGHelperMain.h"

int main(int argc, char** argv) { return AGHelperMain(argc, argv); }
