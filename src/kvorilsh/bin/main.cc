/*
 * Hands the process arguments to kvorilsh::main and returns its result as the exit status.
 */
#include "kvorilsh/shell.h"

int main(int argc, char** argv) { return kvorilsh::main(argc, argv); }
