// Placeholder front end until the command line lands.
#include "cli/cli.h"

#include "base/log.h"

namespace karvelo::cli {

int main(int, char**) {
  log::init_from_env();
  return 1;
}

}  // namespace karvelo::cli
