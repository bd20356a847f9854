/*
 * Appends polygon and null records to the end of an existing .shp/.shx pair, with a
 * DbfRecordWriter handling the attributes. open checks that the headers agree with the file sizes
 * and that the .dbf holds as many records as the index, then keeps the header, the on-disk ends
 * and the bounds. append turns a geometry's well-known binary into rings (encode) and checks the
 * size limit. It then gives the values to the record writer and adds the record and its index
 * entry to shpRun_ and shxRun_. flush writes those buffers at the remembered ends, then both
 * headers, then the .dbf's appended records, and the destructor flushes once more.
 */
#include "host/table/ShapefileAppend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/Failure.h"
#include "host/FileReplace.h"

namespace korvane::host::data {

namespace {

constexpr const char* kSource = "Table";
// Shape type code of a 2D polygon, used in both the file header and each record; a record type of
// 0 marks a null shape.
constexpr int32_t kPolygon = 5;
// Size of both the .shp and .shx headers; the first index entry and the first record start right
// after it.
constexpr size_t kHeader = 100;

// Reads the big-endian 32-bit integers the format uses for the file code, the file length and the
// record headers.
uint32_t be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}
void putBe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>((v >> (24 - 8 * i)) & 0xFF);
}
template <class T>
T getLe(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);   // shapefiles and the host's shapes are little-endian, as this machine
    return v;
}
template <class T>
void putLe(std::vector<uint8_t>& out, T v) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    out.insert(out.end(), p, p + sizeof v);
}
void putBe(std::vector<uint8_t>& out, uint32_t v) {
    uint8_t b[4];
    putBe32(b, v);
    out.insert(out.end(), b, b + 4);
}

uint64_t fileSize(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::string errnoText() { return std::strerror(errno); }

// The signed sum by which the driver tells a ring's turning: above 0
// anticlockwise, below 0 clockwise.
double turning(const double* x, const double* y, size_t n) {
    // Multiplies each point's x by the difference of its neighbours' y, wrapping at both ends. For
    // the closed square (0,0),(0,1),(1,1),(1,0),(0,0) this gives 0+0−1−1+0 = −2, so the ring is
    // clockwise. It needs n of at least 3, which encode ensures by refusing rings of fewer than 4
    // points.
    double sum = x[0] * (y[1] - y[n - 1]);
    size_t i = 1;
    for (; i < n - 1; ++i) sum += x[i] * (y[i + 1] - y[i - 1]);
    sum += x[i] * (y[0] - y[i - 1]);
    return sum;
}

}  // namespace

// Each failed check returns null so the rows stay with the driver; descriptors already opened are
// closed by the discarded object's destructor.
std::unique_ptr<ShapefileAppender> ShapefileAppender::open(const std::string& base, OGRLayer& layer) {
    // A spatial index beside the files would go stale: the driver deals with it.
    for (const char* ext : {".qix", ".sbn", ".sbx", ".QIX", ".SBN", ".SBX"})
        if (::access((base + ext).c_str(), F_OK) == 0) return nullptr;
    std::unique_ptr<ShapefileAppender> a(new ShapefileAppender);
    a->shpPath_ = base + ".shp";
    a->shxPath_ = base + ".shx";
    a->shp_ = ::open(a->shpPath_.c_str(), O_RDWR | O_CLOEXEC);
    a->shx_ = ::open(a->shxPath_.c_str(), O_RDWR | O_CLOEXEC);
    if (a->shp_ < 0 || a->shx_ < 0) return nullptr;
    if (!readAt(a->shp_, a->header_.data(), kHeader, 0)) return nullptr;
    uint8_t shxHeader[kHeader];
    if (!readAt(a->shx_, shxHeader, kHeader, 0)) return nullptr;
    const uint8_t* h = a->header_.data();
    // Only file code 9994, version 1000 and polygon type 5 in the .shp header are accepted.
    if (be32(h) != 9994 || getLe<int32_t>(h + 28) != 1000 || getLe<int32_t>(h + 32) != kPolygon) return nullptr;
    // Both .shp positions start at the file's current end; shpEnd_ then grows with each gathered
    // record, while shpWritten_ marks what is on disk.
    a->shpWritten_ = a->shpEnd_ = fileSize(a->shp_);
    a->shxWritten_ = fileSize(a->shx_);
    // Files whose headers give their sizes, and an index of whole entries.
    if (a->shpEnd_ != 2ull * be32(h + 24) || a->shxWritten_ != 2ull * be32(shxHeader + 24) ||
        a->shxWritten_ < kHeader || (a->shxWritten_ - kHeader) % 8 != 0)
        return nullptr;
    // Index entries are 8 bytes each after the header, so a 124-byte .shx holds 3 records.
    a->records_ = static_cast<int64_t>((a->shxWritten_ - kHeader) / 8);
    // The bounds are the four little-endian doubles at bytes 36 to 67, in the order xmin, ymin,
    // xmax, ymax.
    for (int i = 0; i < 4; ++i) a->bounds_[static_cast<size_t>(i)] = getLe<double>(h + 36 + 8 * i);
    a->dbf_ = DbfRecordWriter::open(base + ".dbf", layer);
    // The .dbf must hold exactly as many records as the index lists, or record numbers would
    // differ between the files.
    if (!a->dbf_ || a->dbf_->recordCount() != a->records_) return nullptr;
    return a;
}

ShapefileAppender::~ShapefileAppender() {
    try {
        // Writes what is still gathered; an exception here is swallowed so the destructor goes on
        // to close both files.
        flush();
    } catch (...) {
    }
    if (shp_ >= 0) ::close(shp_);
    if (shx_ >= 0) ::close(shx_);
}

// Fills xs_, ys_ and parts_ from the shape's well-known binary. Only little-endian (byte 1)
// Polygon (3) or MultiPolygon (6) without Z or M is accepted, and false sends the row to the
// driver. An empty shape leaves the buffers empty, which append writes as a null record.
bool ShapefileAppender::encode(const Geometry& shape) {
    xs_.clear();
    ys_.clear();
    parts_.clear();
    if (shape.isEmpty()) return true;
    const std::vector<uint8_t>& b = shape.wkb();
    size_t at = 0;
    auto need = [&](size_t n) { return at + n <= b.size(); };
    if (!need(9) || b[0] != 1) return false;
    const uint32_t type = getLe<uint32_t>(&b[1]);
    if (type != 3 && type != 6) return false;
    uint32_t polygons = 1;
    at = 1;
    if (type == 6) {
        polygons = getLe<uint32_t>(&b[5]);
        at = 9;
    } else {
        // A single polygon is read from offset 0, so the loop parses its byte-order and type
        // header just as it does for each member of a multipolygon.
        at = 0;
    }
    for (uint32_t p = 0; p < polygons; ++p) {
        if (!need(9) || b[at] != 1 || getLe<uint32_t>(&b[at + 1]) != 3) return false;
        const uint32_t rings = getLe<uint32_t>(&b[at + 5]);
        at += 9;
        // A polygon needs an outer ring; each later ring of it is a hole.
        if (rings == 0) return false;
        for (uint32_t r = 0; r < rings; ++r) {
            if (!need(4)) return false;
            const uint32_t n = getLe<uint32_t>(&b[at]);
            at += 4;
            // A ring needs at least 4 points (three corners and the closing repeat), and all 16·n
            // coordinate bytes must be present.
            if (n < 4 || !need(16ull * n)) return false;
            const size_t start = xs_.size();
            // Each part entry is the index of the ring's first point within the whole record.
            parts_.push_back(static_cast<int32_t>(start));
            for (uint32_t i = 0; i < n; ++i, at += 16) {
                xs_.push_back(getLe<double>(&b[at]));
                ys_.push_back(getLe<double>(&b[at + 8]));
            }
            // The driver writes outer rings clockwise and holes anticlockwise.
            const double sum = turning(&xs_[start], &ys_[start], n);
            const bool hole = r > 0;
            // A ring whose sum is exactly 0 keeps its order.
            if ((sum < 0 && hole) || (sum > 0 && !hole)) {
                std::reverse(xs_.begin() + static_cast<std::ptrdiff_t>(start), xs_.end());
                std::reverse(ys_.begin() + static_cast<std::ptrdiff_t>(start), ys_.end());
            }
        }
    }
    // Any bytes left after the last polygon make the shape unacceptable.
    return at == b.size();
}

int64_t ShapefileAppender::append(const Geometry& shape, const Value* values, size_t count) {
    if (failed_ || !encode(shape)) return -1;
    // Content length in bytes is 4 for a null record. A polygon takes 44 bytes of type, box and
    // counts, plus 4 per part and 16 per point, so one ring of 5 points is 44+4+80 = 128 bytes (64
    // words).
    const size_t content = xs_.empty() ? 4 : 44 + 4 * parts_.size() + 16 * xs_.size();
    // The driver's limit: a .shp of at most 4 GB.
    if (shpEnd_ + 8 + content > 0xFFFFFFFFull) return -1;
    // The attribute row is handed over first, so if the record writer refuses it nothing has been
    // gathered for the shape.
    if (!dbf_->append(values, count)) return -1;
    // Record numbers in .shp record headers count from 1, while the returned number counts from 0.
    const uint32_t number = static_cast<uint32_t>(records_ + 1);
    // An index entry holds the record's offset and content length, both in 16-bit words like every
    // length in the format.
    putBe(shxRun_, static_cast<uint32_t>(shpEnd_ / 2));
    putBe(shxRun_, static_cast<uint32_t>(content / 2));
    putBe(shpRun_, number);
    putBe(shpRun_, static_cast<uint32_t>(content / 2));
    if (xs_.empty()) {
        putLe<int32_t>(shpRun_, 0);
    } else {
        const auto [xmin, xmax] = std::minmax_element(xs_.begin(), xs_.end());
        const auto [ymin, ymax] = std::minmax_element(ys_.begin(), ys_.end());
        putLe<int32_t>(shpRun_, kPolygon);
        for (double v : {*xmin, *ymin, *xmax, *ymax}) putLe<double>(shpRun_, v);
        putLe<int32_t>(shpRun_, static_cast<int32_t>(parts_.size()));
        putLe<int32_t>(shpRun_, static_cast<int32_t>(xs_.size()));
        for (int32_t p : parts_) putLe<int32_t>(shpRun_, p);
        for (size_t i = 0; i < xs_.size(); ++i) {
            putLe<double>(shpRun_, xs_[i]);
            putLe<double>(shpRun_, ys_[i]);
        }
        // The file's bounds start at the first record's first point.
        if (records_ == 0) bounds_ = {xs_[0], ys_[0], xs_[0], ys_[0]};
        bounds_[0] = std::min(bounds_[0], *xmin);
        bounds_[1] = std::min(bounds_[1], *ymin);
        bounds_[2] = std::max(bounds_[2], *xmax);
        bounds_[3] = std::max(bounds_[3], *ymax);
    }
    // Adds 8 for the record header that precedes the content.
    shpEnd_ += 8 + content;
    return records_++;
}

void ShapefileAppender::flush() {
    // With nothing gathered there is nothing to write, not even the headers.
    if (shpRun_.empty() && shxRun_.empty()) return;
    if (failed_) failWrite(shpPath_, err::HostGeneric, kSource, "An earlier write to " + shpPath_ + " failed.");
    // failed_ is set before the writes and cleared only at the end. A flush that leaves early
    // through a failure therefore makes later flushes report it and append return -1.
    failed_ = true;
    // New records go at shpWritten_ and shxWritten_, the ends that the last successful flush left.
    if (!writeAt(shp_, shpRun_.data(), shpRun_.size(), static_cast<off_t>(shpWritten_)))
        failWrite(shpPath_, err::HostGeneric, kSource, "Cannot write the shapes of " + shpPath_ + ": " + errnoText());
    if (!writeAt(shx_, shxRun_.data(), shxRun_.size(), static_cast<off_t>(shxWritten_)))
        failWrite(shxPath_, err::HostGeneric, kSource, "Cannot write the index " + shxPath_ + ": " + errnoText());
    // The headers last, the .dbf's at the very end: until then the files
    // read as the last flush left them.
    uint8_t* h = header_.data();
    // File length in words, for example 50 for a file holding only its header.
    putBe32(h + 24, static_cast<uint32_t>(shpEnd_ / 2));
    for (int i = 0; i < 4; ++i) std::memcpy(h + 36 + 8 * i, &bounds_[static_cast<size_t>(i)], 8);
    std::memset(h + 68, 0, 32);   // no heights or measures in a 2D polygon file
    if (!writeAt(shp_, h, kHeader, 0))
        failWrite(shpPath_, err::HostGeneric, kSource, "Cannot write the header of " + shpPath_ + ": " + errnoText());
    // The index header is the .shp header with its own length of (100 + 8·records)/2 words, for
    // example 62 for 3 records.
    std::array<uint8_t, kHeader> index = header_;
    putBe32(index.data() + 24, static_cast<uint32_t>((kHeader + 8 * static_cast<uint64_t>(records_)) / 2));
    if (!writeAt(shx_, index.data(), kHeader, 0))
        failWrite(shxPath_, err::HostGeneric, kSource, "Cannot write the header of " + shxPath_ + ": " + errnoText());
    dbf_->flushAppended();
    // The on-disk positions advance and the buffers empty only after every write has gone through.
    shpWritten_ = shpEnd_;
    shxWritten_ = kHeader + 8 * static_cast<uint64_t>(records_);
    shpRun_.clear();
    shxRun_.clear();
    failed_ = false;
}

}  // namespace korvane::host::data
