/*
 * Hands the program's arguments to AGAppMain and exits with its result.
 */
#include "App/Main/AGAppMain.h"

int main(int argc, char** argv) { return AGAppMain(argc, argv); }
