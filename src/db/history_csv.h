#pragma once
// The history's CSV export (HistoryRepository::build_history_csv) and its cell quoting.

#include <string>
#include <string_view>

namespace quorvik {

// Quotes a CSV text field that holds a comma, a double quote or a line feed (inner
// quotes doubled). A field that begins with '=', '+', '-' or '@', or with a character
// that folds to one of them (NFKC: the fullwidth and small forms among others), blanks
// and invisible format characters before it included, or with a TAB or CR, gets a
// leading apostrophe first, so a spreadsheet never runs it as a formula. "" stays "".
std::string csv_escape(std::string_view text);

}  // namespace quorvik
