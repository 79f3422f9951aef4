/*
 * Hands the command line to RunCli and returns its exit status.
 */
#include "cli/cli.h"

int main(int argc, char** argv) { return quelby::cli::RunCli(argc, argv); }
