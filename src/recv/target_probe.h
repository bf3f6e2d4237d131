// The receiver's check, before it prints a token, that it can work in its
// target folder: that it may search the folder and create and remove an
// entry in it, as every transfer will. Whether the folder exists and is
// empty is checked before, by the receiving flow; what the archive then
// writes is extraction's.
#pragma once

#include <string>

#include "base/error.h"
#include "recv/destination.h"

namespace karvelo::recv {

// Checks through the target's handle that this process may search it and
// create entries in it, by creating and removing a probe folder of a fresh
// random name; the folder is as it was afterwards. Fails with "cannot
// search `PATH`" or "cannot write into `PATH`" around the operating system's
// error, PATH being the target's path as given.
Result<void> probe_target(const Target& target);

}  // namespace karvelo::recv
