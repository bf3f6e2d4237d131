// The entry point: everything lives in the cli module.
#include "cli/cli.h"

int main(int argc, char** argv) { return karvelo::cli::main(argc, argv); }
