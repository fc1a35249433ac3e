#pragma once
// A preview of the file behind a queue entry: images inline as a data URI, CSV as its
// first rows, PDF and anything else as the path.

#include "app_state.h"
#include "util/json.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvik {

inline constexpr uint64_t MAX_PREVIEW_BYTES = 52'428'800;
inline constexpr size_t CSV_PREVIEW_LINES = 20;

// One CSV line into trimmed fields; quotes are removed, "" inside quotes is one quote.
std::vector<std::string> split_csv_line(std::string_view line);

Task<Result<OrderedJson>> get_file_preview(AppStatePtr state, asio::thread_pool& pool, std::string entry_id);

}  // namespace quorvik
