#include "host/Text.h"

#include <fmt/format.h>

namespace korvane::host {

namespace {
// The length of the UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8Length(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    // The lead byte fixes the length: C2–DF gives two bytes, E0–EF three, F0–F4 four. Bytes 80–C1
    // (continuation bytes and overlong two-byte leads) and F5–FF start no sequence.
    size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    // A sequence cut off by the end of the text counts as none, so only its lead byte is escaped.
    if (n == 0 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((b(i + k) & 0xC0) != 0x80) return 0;
    if (n == 3 && c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (n == 3 && c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    if (n == 4 && c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (n == 4 && c == 0xF4 && b(i + 1) >= 0x90) return 0;  // past U+10FFFF
    return n;
}
}  // namespace

std::string escapeControls(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
        } else if (c == '\t') {
            out += "\\t", ++i;
        } else if (c == '\n') {
            out += "\\n", ++i;
        } else if (c == '\r') {
            out += "\\r", ++i;
        } else if (c < 0x80) {
            // The remaining C0 controls and DEL: 0x1B gives "\x1b".
            out += fmt::format("\\x{:02x}", c), ++i;
        } else if (size_t n = utf8Length(s, i)) {
            const unsigned char next = static_cast<unsigned char>(s[i + 1]);
            if (c == 0xC2 && next < 0xA0) out += fmt::format("\\u{:04x}", next);   // C1 control
            else out.append(s.substr(i, n));
            i += n;
        } else {
            // A byte that starts no valid sequence is escaped alone, and the scan resumes at the
            // next byte. Continuation bytes after it are therefore escaped one by one as well.
            out += fmt::format("\\x{:02x}", c), ++i;
        }
    }
    return out;
}

}  // namespace korvane::host
