#pragma once
// A preview of the file behind a queue entry: images inline as a data URI, CSV as its
// first rows, PDF and anything else as the path.

#include "shell/app_state.h"
#include "util/json.h"
#include "util/utf8.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvik {

inline constexpr uint64_t MAX_PREVIEW_BYTES = 52'428'800;
inline constexpr size_t CSV_PREVIEW_LINES = 20;
// What one shown row keeps of its line: its first bytes (cut where a character starts)
// and, of those, its first fields. A preview shows the start of a table; a line of 50 MB
// of commas would otherwise answer millions of fields.
inline constexpr size_t CSV_PREVIEW_ROW_BYTES = 65'536;
inline constexpr size_t CSV_PREVIEW_FIELDS = 256;

// One CSV line into trimmed fields, at most CSV_PREVIEW_FIELDS; quotes are removed, ""
// inside quotes is one quote.
std::vector<std::string> split_csv_line(std::string_view line);

// The lines of a CSV text fed in pieces: the first CSV_PREVIEW_LINES are kept (a CR right
// before the LF removed, at most CSV_PREVIEW_ROW_BYTES of each), every line is counted,
// and the whole text is checked to be UTF-8. It holds only what it keeps, whatever the
// size of the text or of its lines.
class CsvPreview {
 public:
  // False as soon as the text seen so far is not UTF-8.
  bool feed(std::string_view chunk);
  // Ends the text (a last line without LF is a line); false when it is not UTF-8.
  bool finish();
  const std::vector<std::string>& lines() const { return lines_; }
  uint64_t total_lines() const { return total_; }

 private:
  void keep(std::string_view part);
  void end_line();

  Utf8Validator utf8_;
  std::vector<std::string> lines_;
  // The start of the line being read, while it is one to keep: one byte beyond the bound,
  // so that a CR there is known to be the line's last byte or not.
  std::string current_;
  uint64_t total_ = 0;
  bool open_line_ = false;  // bytes seen since the last LF
};

Task<Result<OrderedJson>> get_file_preview(AppStatePtr state, asio::thread_pool& pool, std::string entry_id);

}  // namespace quorvik
