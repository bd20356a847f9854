// korvane: the host program. It loads the Korvane libraries, keeps a map
// document between invocations, shows the menus and runs any command,
// driving its dialogs from a script or the terminal (runKorvane).
#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "host/Interrupt.h"
#include "programs/korvane/Korvane.h"

namespace {

// The raster runs work strip by strip with buffers of some megabytes each,
// made and dropped thousands of times by a few threads. Left to itself the
// allocator maps every one afresh (so the kernel zeroes its pages on first
// touch) and gives it back at once; kept in two arenas, up to 32 MiB each
// before they shrink, the buffers are reused, and the memory held stays
// within a few strips.
void tuneAllocator() {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 32 << 20);
    mallopt(M_ARENA_MAX, 2);
}

std::string programFolder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path().string() : exe.parent_path().string();
}

}  // namespace

int main(int argc, char** argv) {
    tuneAllocator();
    // SIGINT, SIGTERM, SIGHUP and a closed output (SIGPIPE) stop the started
    // programs, remove what the run made and end korvane by the same signal,
    // unless the run's document is already saved (host/Interrupt.h).
    korvane::host::interrupt::install();
    const korvane::app::Console console{std::cin, std::cout, std::cerr, isatty(STDIN_FILENO) != 0};
    return korvane::app::runKorvane({argv, argv + argc}, console, programFolder());
}
