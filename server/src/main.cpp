/*
 * Program entry point that passes the command line to brindlex::server_main and returns its exit
 * status.
 */
#include "startup.h"

int main(int argc, char** argv) { return brindlex::server_main(argc, argv); }
