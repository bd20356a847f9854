#pragma once
// What the host has to tell the user on the way, apart from dialogs: a run
// waiting for another's turn on an output and its end, a document handed to
// the desktop's opener, a library's line for the terminal. Data, locking and
// system code, and the libraries, tell it here and never name the program;
// the program chooses the stream.

#include <functional>
#include <string>
#include <string_view>

namespace korvane::host::notice {

// Tells one line (without the program's name and the line end; names in it
// already escaped). Without a sink it goes to std::cerr as "korvane: text".
void tell(std::string_view text);

// Where told lines go; an empty sink restores the default. Returns the sink
// it replaces, for a caller that puts it back.
using Sink = std::function<void(std::string_view text)>;
Sink setSink(Sink sink);

// A document (absolute path) handed to the desktop's opener: the UI driver
// shows it. Without a receiver nothing is shown.
void documentOpened(const std::string& path);

// The UI driver's receiver of opened documents (host/Ui.cpp sets it).
using DocumentReceiver = std::function<void(const std::string& path)>;
void setDocumentReceiver(DocumentReceiver receiver);

}  // namespace korvane::host::notice
