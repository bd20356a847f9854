/*
 * Sends the host's notices through one shared channel guarded by a mutex. tell hands a line to the
 * installed sink, or writes it to std::cerr with a prefix when no sink is set. documentOpened
 * passes a path to whatever receiver setDocumentReceiver installed.
 */
#include "host/Notice.h"

#include <iostream>
#include <mutex>
#include <utility>

namespace korvane::host::notice {

namespace {

// Made on first use: the UI driver sets its receiver while the library loads.
struct Channel {
    std::mutex mutex;
    Sink sink;
    DocumentReceiver receiver;
};

Channel& channel() {
    static Channel c;
    return c;
}

}  // namespace

void tell(std::string_view text) {
    Channel& c = channel();
    std::lock_guard<std::mutex> guard(c.mutex);
    if (c.sink) c.sink(text);
    else std::cerr << "korvane: " << text << "\n";
}

Sink setSink(Sink sink) {
    Channel& c = channel();
    std::lock_guard<std::mutex> guard(c.mutex);
    return std::exchange(c.sink, std::move(sink));
}

void documentOpened(const std::string& path) {
    DocumentReceiver receiver;
    {
        Channel& c = channel();
        std::lock_guard<std::mutex> guard(c.mutex);
        receiver = c.receiver;
    }
    // The receiver was copied under the lock and is called after the lock is released, so the
    // mutex is not held while it runs.
    if (receiver) receiver(path);
}

void setDocumentReceiver(DocumentReceiver receiver) {
    Channel& c = channel();
    std::lock_guard<std::mutex> guard(c.mutex);
    c.receiver = std::move(receiver);
}

}  // namespace korvane::host::notice
