// The front end: logging start-up, the command line, and running one flow
// on the asynchronous runtime until it ends.
#pragma once

namespace karvelo::cli {

// Runs the program for the given process arguments and returns the exit
// status (help and argument errors end inside with their own status).
int main(int argc, char** argv);

}  // namespace karvelo::cli
