#pragma once
// korvane as a library: the whole program but its process set-up, so that
// main and the tests run the same code.
#include <string>
#include <vector>

#include "programs/korvane/Session.h"

namespace korvane::app {

// Runs korvane's command line (args[0] is the program's name, as in argv)
// and returns its exit code (see Exit in Commands.h). Everything the run
// prints goes to console.out and console.err, and a script from standard
// input is read from console.in; the libraries are looked for in
// programFolder unless --libs names another folder. The host's notices (a
// run waiting for another's lock, see host/Notice.h) go to console.err too,
// as "korvane: text".
// The run leaves the host as it found it (a new document, no classes
// registered, no UI driver, no failed writes), so that runs may follow one
// another in one process; the libraries it loaded stay loaded, each known
// by the path it was opened under (a later --libs that names another folder
// by the same relative path gets the library loaded before). The caller
// sets up the process: the interrupt handling (host/Interrupt.h) and the
// allocator are main's.
int runKorvane(const std::vector<std::string>& args, const Console& console, const std::string& programFolder);

}  // namespace korvane::app
