#pragma once
// What the window tells its extension inside the web engine's page process
// (web_process/extension.cpp), by name.

namespace quorvik::gui {

// The page has had a long text answer (see BRIDGE_TEXT_COLLECT_MS in web_window.cpp):
// collect its garbage now.
inline constexpr const char* COLLECT_GARBAGE_MESSAGE = "collect-garbage";

}  // namespace quorvik::gui
