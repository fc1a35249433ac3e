/*
 * Routes every logger made here through one shared distributing sink and sets its level from a
 * filter of directives. The registry holds that sink and the current filter under one mutex. A
 * logger may be created before init_logging: it starts with the default filter, and its later
 * lines reach stdout once that sink is added. Changing the filter updates the existing loggers and
 * is remembered for those created afterwards.
 */
#include "util/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <mutex>

namespace quorvik {
namespace {

// Ignores case but takes whole names only: "WARN" is read, "warning" is not.
std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  static const std::pair<std::string_view, spdlog::level::level_enum> levels[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
      {"error", spdlog::level::err},   {"off", spdlog::level::off}};
  for (auto& [name, lvl] : levels) {
    if (s.size() != name.size()) continue;
    bool eq = true;
    for (size_t i = 0; i < s.size() && eq; ++i) eq = std::tolower(static_cast<unsigned char>(s[i])) == name[i];
    if (eq) return lvl;
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Registry {
  std::mutex m;
  LogFilter filter = *LogFilter::parse(DEFAULT_LOG_FILTER);
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  bool stdout_installed = false;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter f;
  // Stays false for a text of nothing but commas and blanks, which is refused. Empty items beside
  // real ones are skipped, and of several bare levels the last one counts.
  bool any = false;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto item = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      auto lvl = parse_level(item);
      if (!lvl) return std::nullopt;
      f.default_level = *lvl;
    } else {
      auto module = trim(item.substr(0, eq));
      auto lvl = parse_level(trim(item.substr(eq + 1)));
      if (module.empty() || !lvl) return std::nullopt;
      f.modules.emplace_back(std::string(module), *lvl);
    }
    any = true;
  }
  if (!any) return std::nullopt;
  return f;
}

spdlog::level::level_enum LogFilter::level_for(std::string_view module) const {
  size_t best = 0;
  auto level = default_level;
  for (auto& [prefix, lvl] : modules) {
    // A plain text prefix, not cut at "::": "fs_watch" also covers "fs_watcher". With >=, the
    // later of two directives for the same prefix wins.
    if (module.substr(0, prefix.size()) == prefix && prefix.size() >= best) {
      best = prefix.size();
      level = lvl;
    }
  }
  return level;
}

LogFilter choose_log_filter(const char* variable_value) {
  if (variable_value) {
    if (auto f = LogFilter::parse(variable_value)) return *f;
  }
  return *LogFilter::parse(DEFAULT_LOG_FILTER);
}

bool init_logging(const LogFilter& filter) {
  try {
    auto& r = registry();
    // The lock ends with the try block; set_log_filter below takes the same mutex, which is not
    // recursive, and would deadlock if it were still held.
    std::lock_guard l(r.m);
    if (!r.stdout_installed) {
      spdlog::sink_ptr out;
      if (std::getenv("NO_COLOR")) out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
      else out = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::always);
      // time, level, thread id, module, message
      out->set_formatter(std::make_unique<spdlog::pattern_formatter>(
          "%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %t %n: %v", spdlog::pattern_time_type::utc));
      r.sinks->add_sink(out);
      r.stdout_installed = true;
    }
  } catch (const spdlog::spdlog_ex&) {
    return false;
  }
  set_log_filter(filter);
  return true;
}

std::shared_ptr<spdlog::logger> get_logger(std::string_view module) {
  auto& r = registry();
  std::lock_guard l(r.m);
  std::string name(module);
  // Looked up and registered under one lock, since spdlog throws when a name is registered twice
  // and two threads may ask for the same module at once.
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, r.sinks);
  logger->set_level(r.filter.level_for(name));
  logger->flush_on(spdlog::level::warn);
  spdlog::register_logger(logger);
  return logger;
}

std::shared_ptr<spdlog::sinks::dist_sink_mt> log_sinks() { return registry().sinks; }

void set_log_filter(const LogFilter& filter) {
  auto& r = registry();
  std::lock_guard l(r.m);
  r.filter = filter;
  // Runs under the registry's lock, so a logger being created meanwhile cannot keep the old level.
  // It reaches every logger registered with spdlog, not just those made by get_logger.
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& lg) { lg->set_level(filter.level_for(lg->name())); });
}

}  // namespace quorvik
