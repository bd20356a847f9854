/*
 * Serves shape records straight from a shapefile's .shp and .shx through two read windows, each
 * caching one span of its file. The constructor opens both files, checks their file codes and
 * counts the records from the index size. read looks up a record's offset and length in the index
 * and fetches the record from the .shp. It turns a null record or a one-ring polygon into its
 * result and gives Other for anything else.
 */
#include "host/table/ShpRecords.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace korvane::host::data {

namespace {

// Read-ahead span of 1 MiB, so records read in order mostly come from memory.
constexpr size_t kWindow = 1 << 20;

uint32_t bigEndian32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
int32_t littleEndian32(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

int openFile(const std::string& path, uint64_t& size) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) == 0) {
        size = static_cast<uint64_t>(st.st_size);
        return fd;
    }
    if (fd >= 0) ::close(fd);
    return -1;
}

}  // namespace

// The returned pointer stays valid only until the next get on the same window, since a miss
// reloads bytes.
const uint8_t* ShpRecords::Window::get(uint64_t at, size_t n) {
    if (fd < 0 || at + n > size) return nullptr;
    if (at >= start && at + n <= start + bytes.size()) return bytes.data() + (at - start);
    size_t want = std::max(kWindow, n);
    // Near the end the read is clipped; for example, at offset 100 of a 150-byte file only 50
    // bytes are read.
    if (at + want > size) want = static_cast<size_t>(size - at);
    bytes.resize(want);
    size_t got = 0;
    while (got < want) {
        ssize_t r = ::pread(fd, bytes.data() + got, want - got, static_cast<off_t>(at + got));
        // Interrupted reads are retried; an error or a zero-length read empties the cache.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            bytes.clear();
            return nullptr;
        }
        got += static_cast<size_t>(r);
    }
    start = at;
    return bytes.data();
}

ShpRecords::ShpRecords(const std::string& base) {
    shp_.fd = openFile(base + ".shp", shp_.size);
    shx_.fd = openFile(base + ".shx", shx_.size);
    const uint8_t* h = shx_.get(0, 100);
    const uint8_t* s = shp_.get(0, 100);
    if (!h || !s || bigEndian32(h) != 9994 || bigEndian32(s) != 9994) {
        records_ = 0;
        return;
    }
    // Index entries are 8 bytes each after the 100-byte header.
    records_ = static_cast<int64_t>((shx_.size - 100) / 8);
}

ShpRecords::~ShpRecords() {
    if (shp_.fd >= 0) ::close(shp_.fd);
    if (shx_.fd >= 0) ::close(shx_.fd);
}

ShpRecords::Kind ShpRecords::read(int64_t record, std::vector<uint8_t>& wkb) {
    if (record < 0 || record >= records_) return Kind::Other;
    const uint8_t* entry = shx_.get(100 + static_cast<uint64_t>(record) * 8, 8);
    if (!entry) return Kind::Other;
    const uint64_t offset = uint64_t{bigEndian32(entry)} * 2;
    const uint64_t length = uint64_t{bigEndian32(entry + 4)} * 2;  // the content, after the 8-byte record header
    // Lengths over 1 GiB are refused, so the window never grows beyond that.
    if (offset < 100 || length < 4 || length > (uint64_t{1} << 30)) return Kind::Other;
    const uint8_t* rec = shp_.get(offset, static_cast<size_t>(8 + length));
    // The record header's own length must agree with the index entry.
    if (!rec || bigEndian32(rec + 4) * uint64_t{2} != length) return Kind::Other;
    const uint8_t* c = rec + 8;
    const int32_t type = littleEndian32(c);
    if (type == 0) return Kind::Null;
    if (type != 5 || length < 44) return Kind::Other;
    const int32_t parts = littleEndian32(c + 36);
    const int32_t points = littleEndian32(c + 40);
    // Exactly one part and a length with nothing more; 5 points must give 44+4+80 = 128 bytes.
    if (parts != 1 || points < 4 || length != 44 + 4 + 16 * static_cast<uint64_t>(points)) return Kind::Other;
    if (littleEndian32(c + 44) != 0) return Kind::Other;
    const uint8_t* xy = c + 48;
    const size_t bytes = 16 * static_cast<size_t>(points);
    if (std::memcmp(xy, xy + bytes - 16, 16) != 0) return Kind::Other;  // an open ring
    // A 13-byte header (byte order 1, type 3, one ring, the point count) is followed by the points
    // copied unchanged, so 5 points give 93 bytes.
    wkb.resize(13 + bytes);
    wkb[0] = 1;
    const uint32_t head[3] = {3, 1, static_cast<uint32_t>(points)};
    std::memcpy(&wkb[1], head, 12);
    std::memcpy(&wkb[13], xy, bytes);
    return Kind::Polygon;
}

}  // namespace korvane::host::data
