/*
 * Runs the server's Main with the process arguments; its result becomes the exit status.
 */
#include "talvor/server/Program.h"

int main(int argc, char** argv) { return talvor::server::Main(argc, argv); }
