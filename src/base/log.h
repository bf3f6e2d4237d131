// Diagnostic logging: one spdlog logger per module ("wire", "session", ...),
// all writing to standard error, each at the level that the filter of
// `KARVELO_LOG` gives its module. Console lines of the flows are not log
// records and never go through here.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace karvelo::log {

// Installs the filter (for instance "debug" or "wire=debug,error") and the
// colour choice ("auto", "always", "never"). Unset or empty filter: errors
// only. Unknown directives are ignored.
void init(std::string_view filter, std::string_view style);

// Reads `KARVELO_LOG` and `KARVELO_LOG_STYLE` and calls `init`; an automatic
// style becomes "never" when `NO_COLOR` is set to anything non-empty.
void init_from_env();

// The logger of `module`, created on first use with the module's level.
std::shared_ptr<spdlog::logger> get(const std::string& module);

// The level that the current filter gives `module` (exposed for tests).
spdlog::level::level_enum level_for(std::string_view module);

}  // namespace karvelo::log
