// The module loggers and the parsing of the logging filter.
#include "base/log.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include <spdlog/sinks/stdout_color_sinks.h>

namespace karvelo::log {
namespace {

// With no directives, modules log errors and worse. std::less<> lets level_for() search by
// string_view without building a string.
struct Filter {
  spdlog::level::level_enum fallback = spdlog::level::err;
  std::map<std::string, spdlog::level::level_enum, std::less<>> modules;
  spdlog::color_mode colour = spdlog::color_mode::automatic;
};

std::mutex& mutex() {
  static std::mutex m;
  return m;
}

Filter& filter() {
  static Filter f;
  return f;
}

// Matches names exactly, case included; on false, *out is left untouched.
bool parse_level(std::string_view text, spdlog::level::level_enum* out) {
  static const std::pair<std::string_view, spdlog::level::level_enum> kNames[] =
      {{"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
       {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
       {"error", spdlog::level::err},   {"off", spdlog::level::off}};
  for (const auto& [name, level] : kNames) {
    if (text == name) {
      *out = level;
      return true;
    }
  }
  return false;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

// The text "warn, net=debug" sets the fallback to warn and net to debug. Unknown levels are
// skipped, and of repeated directives the last wins.
void init(std::string_view text, std::string_view style) {
  std::lock_guard lock(mutex());
  Filter f;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view directive = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? "" : text.substr(comma + 1);
    if (directive.empty()) continue;
    spdlog::level::level_enum level;
    auto eq = directive.find('=');
    if (eq == std::string_view::npos) {
      if (parse_level(directive, &level)) f.fallback = level;
      continue;
    }
    if (parse_level(trim(directive.substr(eq + 1)), &level)) {
      f.modules[std::string(trim(directive.substr(0, eq)))] = level;
    }
  }
  if (style == "always") f.colour = spdlog::color_mode::always;
  if (style == "never") f.colour = spdlog::color_mode::never;
  filter() = std::move(f);
  // Loggers already registered carry the old level and colour, so they are dropped and get() makes
  // new ones. Code still holding an old logger keeps its old settings.
  spdlog::drop_all();
}

void init_from_env() {
  const char* text = std::getenv("KARVELO_LOG");
  const char* style = std::getenv("KARVELO_LOG_STYLE");
  // A non-empty NO_COLOR turns colour off unless the style asks for it.
  const char* no_color = std::getenv("NO_COLOR");
  std::string_view chosen = style ? style : "auto";
  if (chosen == "auto" && no_color != nullptr && *no_color != '\0') {
    chosen = "never";
  }
  // getenv returns null for an unset variable, and a string_view must not be built from null.
  init(text ? text : "", chosen);
}

// Takes no lock because get() calls it with the mutex held, and a std::mutex cannot be locked
// twice by one thread. Names must match whole: a directive for net does not reach net.tls.
spdlog::level::level_enum level_for(std::string_view module) {
  const Filter& f = filter();
  auto it = f.modules.find(module);
  return it == f.modules.end() ? f.fallback : it->second;
}

// Lookup and creation share one lock: stderr_color_mt registers the logger, and spdlog throws when
// a name is registered twice.
std::shared_ptr<spdlog::logger> get(const std::string& module) {
  std::lock_guard lock(mutex());
  if (auto existing = spdlog::get(module)) return existing;
  auto logger = spdlog::stderr_color_mt(module, filter().colour);
  logger->set_level(level_for(module));
  return logger;
}

}  // namespace karvelo::log
