/*
 * Hands the command line to the application's entry and returns its status.
 */
#include "main/entry.h"

int main(int argc, char** argv) { return tessaroke::main::run(argc, argv); }
