#pragma once
// Text shown on a terminal, for every room of the host and the program.

#include <string>
#include <string_view>

namespace korvane::host {

// Text for a terminal: control characters (C0, DEL, C1, and bytes that are
// not UTF-8) become visible escapes (\t, \n, \r, \xNN, \uNNNN), so that a
// name or a line read from a file can never drive the terminal.
std::string escapeControls(std::string_view text);

}  // namespace korvane::host
