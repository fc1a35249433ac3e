#pragma once
// Logging: one spdlog logger per module, named by its module path
// ("quorvik_desktop_lib::sync_engine"). spdlog has no hierarchy, so a filter of
// directives decides each logger's level: a bare level is the default, "module=level"
// sets every module whose path begins with "module"; the longest prefix wins.

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvik {

inline constexpr std::string_view DEFAULT_LOG_FILTER =
    "info,quorvik_desktop_lib=debug,fs_watch=info,http_client=warn";
inline constexpr const char* LOG_FILTER_VARIABLE = "SPDLOG_LEVEL";

struct LogFilter {
  spdlog::level::level_enum default_level = spdlog::level::info;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> modules;

  // nullopt when any directive does not parse.
  static std::optional<LogFilter> parse(std::string_view text);
  spdlog::level::level_enum level_for(std::string_view module) const;
};

// The filter in force at start: the variable's when present and valid, else the default.
LogFilter choose_log_filter(const char* variable_value);

// Installs the process-wide sink (stdout, colour unless NO_COLOR) and the filter.
// Returns false when the sink cannot be installed.
bool init_logging(const LogFilter& filter);

// The logger of a module, created on first use with the filter's level.
std::shared_ptr<spdlog::logger> get_logger(std::string_view module);

// Every logger writes through this sink; tests add a capturing sink to it.
std::shared_ptr<spdlog::sinks::dist_sink_mt> log_sinks();

// Changes the filter of every logger (tests use it to see debug lines).
void set_log_filter(const LogFilter& filter);

}  // namespace quorvik
