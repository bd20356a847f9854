/*
 * Reads, rewrites and patches dBASE (.dbf) files directly with POSIX calls, beside the driver that
 * otherwise handles them. DbfLayout::read parses and checks the header and field descriptors, and
 * the other functions work from that layout. restructureDbf writes a whole new file with columns
 * kept, dropped or added, then swaps it in through FileReplacement. DbfRecordWriter opens an
 * existing .dbf only when its columns match the driver's layer definition, and formats values into
 * fixed-width record text the way the driver would. It gathers updates of consecutive records into
 * one run and new records into a buffer; flush and flushAppended write them out. The file ends
 * with formatFixed and fixedLength for number text, and copyFileInto for copying a file.
 */
#include "host/table/DbfFile.h"

#include <cpl_string.h>
#include <cpl_time.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "host/Failure.h"
#include "host/FileReplace.h"
#include "host/table/Integrity.h"

namespace korvane::host::data {

namespace {

constexpr const char* kSource = "Table";
// Header and record lengths are stored as 16-bit little-endian fields, so 65535 bounds both;
// dbfChangeFits checks a new layout against these.
constexpr uint32_t kMaxHeader = 65535;
constexpr uint32_t kMaxRecord = 65535;
// Written after the last record; flushAppended overwrites the old mark and writes a new one after
// the added records.
constexpr char kEndOfFile = 0x1A;
// Ends the array of 32-byte field descriptors; DbfLayout::read refuses a header without it in the
// last byte.
constexpr char kHeaderEnd = 0x0D;

// The top byte is cast to uint32_t before the 24-bit shift, so a byte of 0x80 or more cannot
// overflow int.
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint32_t le16(const uint8_t* p) { return p[0] | (p[1] << 8); }
void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>((v >> (8 * i)) & 0xFF);
}

// What the driver writes into a field that holds no value.
char nullFill(char type) {
    // The whole field is filled with the one character, e.g. an 'N' field of width 5 becomes
    // "*****" and a date "00000000".
    switch (type) {
        case 'N':
        case 'F': return '*';
        case 'D': return '0';
        case 'L': return '?';
        default: return ' ';
    }
}

// Reads exactly n bytes at offset at without moving the file position, retrying after EINTR; a
// read of 0 bytes (end of file) or an error returns false, so a short file fails.
bool readAll(int fd, void* buf, size_t n, off_t at) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
        ssize_t got = ::pread(fd, p, n, at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
        at += got;
    }
    return true;
}

// Like readAll, but for writing; a write of 0 bytes counts as failure so the loop cannot spin
// forever.
bool writeAll(int fd, const void* buf, size_t n, off_t at) {
    auto* p = static_cast<const char*>(buf);
    while (n > 0) {
        ssize_t put = ::pwrite(fd, p, n, at);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        n -= static_cast<size_t>(put);
        at += put;
    }
    return true;
}

// A file descriptor closed when it goes.
struct Fd {
    // Code that must check close's result takes the descriptor out and sets fd to -1, so the
    // destructor does not close it a second time.
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Must be called before anything else can change errno.
std::string errnoText() { return std::strerror(errno); }

}  // namespace

// Takes the record count (offset 4, 32 bits), header length (offset 8), record length (offset 10)
// and language driver byte (offset 29) from the first 32 bytes. Any inconsistency gives nullopt
// rather than a partial layout.
std::optional<DbfLayout> DbfLayout::read(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::nullopt;
    uint8_t h[32];
    if (!readAll(fd, h, 32, 0)) return std::nullopt;
    DbfLayout l;
    l.records = le32(h + 4);
    l.headerLength = le16(h + 8);
    l.recordLength = le16(h + 10);
    l.languageDriver = h[29];
    // The header is 32 bytes, 32 per field and one terminator, and at least one field is required:
    // 3 fields give 129, and (129 - 33) / 32 = 3.
    if (l.headerLength < 65 || (l.headerLength - 33) % 32 != 0) return std::nullopt;
    size_t n = (l.headerLength - 33) / 32;
    // The descriptors and the terminator byte are read in one call starting at offset 32.
    std::vector<uint8_t> d(n * 32 + 1);
    if (!readAll(fd, d.data(), d.size(), 32) || d.back() != static_cast<uint8_t>(kHeaderEnd)) return std::nullopt;
    // Offset 0 of each record is the deletion flag, so the first field starts at 1.
    int offset = 1;
    for (size_t i = 0; i < n; ++i) {
        DbfColumn c;
        std::memcpy(c.raw.data(), &d[i * 32], 32);
        size_t len = 0;
        while (len < 11 && c.raw[len] != 0) ++len;
        c.name.assign(reinterpret_cast<const char*>(c.raw.data()), len);
        c.type = static_cast<char>(c.raw[11]);
        c.width = c.raw[16];
        c.decimals = c.raw[17];
        // Character fields wider than 255 keep the high byte in the decimals.
        if (c.type == 'C' && c.decimals != 0) return std::nullopt;
        if (c.width < 1) return std::nullopt;
        c.offset = offset;
        offset += c.width;
        l.columns.push_back(std::move(c));
    }
    // The record length must equal the flag byte plus the sum of the widths.
    if (static_cast<uint32_t>(offset) != l.recordLength) return std::nullopt;
    uint64_t needed = l.headerLength + static_cast<uint64_t>(l.records) * l.recordLength;
    // The file may be longer than header plus records (the end-of-file mark), never shorter.
    if (static_cast<uint64_t>(st.st_size) < needed) return std::nullopt;
    return l;
}

// Writes x with exactly decimals digits after the point into out, without a terminating zero, and
// returns the length, or 0 when the text does not fit size.
size_t formatFixed(double x, int decimals, char* out, size_t size) {
    // Most values a table holds are decided by one product: x times
    // 10^decimals, rounded to the nearest integer, unless the product lies
    // within rounding of a tie (then the exact decimal expansion decides).
    static const uint64_t scale[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};
    const double a = std::fabs(x);
    // Only decimals 0..9 and magnitudes below 1e15 take the fast path; the rest go to
    // std::to_chars below.
    if (decimals >= 0 && decimals <= 9 && a < 1e15) {
        const double s = a * static_cast<double>(scale[decimals]);
        if (s < 4e15) {
            const double whole = std::floor(s);
            const double fraction = s - whole;
            const double ulp = std::nextafter(s, INFINITY) - s;
            // A product within two ulps of .5 is a possible tie and goes to to_chars. Otherwise,
            // e.g. x = -3.14159 with 2 decimals, s = 314.159, n = 314 and the text is "-3.14".
            if (std::fabs(fraction - 0.5) > 2 * ulp) {
                uint64_t n = static_cast<uint64_t>(whole) + (fraction > 0.5 ? 1 : 0);
                const uint64_t unit = scale[decimals];
                char digits[32];
                size_t len = 0;
                // The sign comes from signbit, so a negative value that rounds to zero still
                // prints as "-0.00", as the to_chars path does.
                if (std::signbit(x)) digits[len++] = '-';
                auto [end, ec] = std::to_chars(digits + len, digits + sizeof digits, n / unit);
                len = static_cast<size_t>(end - digits);
                if (decimals > 0) {
                    digits[len++] = '.';
                    uint64_t f = n % unit;
                    // The fraction is written from its last digit back and keeps leading zeros: f
                    // = 5 with 3 decimals gives "005".
                    for (int i = decimals - 1; i >= 0; --i) {
                        digits[len + static_cast<size_t>(i)] = static_cast<char>('0' + f % 10);
                        f /= 10;
                    }
                    len += static_cast<size_t>(decimals);
                }
                if (len > size) return 0;
                std::memcpy(out, digits, len);
                return len;
            }
        }
    }
    // The fallback for ties, large values and more than 9 decimals; to_chars gives the exactly
    // rounded decimal text.
    auto [end, ec] = std::to_chars(out, out + size, x, std::chars_format::fixed, decimals);
    return ec == std::errc() ? static_cast<size_t>(end - out) : 0;
}

// Predicts the length of formatFixed's text without formatting where it can. It counts the integer
// digits of |x| against the power table, capped at 16, and adds the sign, the point and the
// decimals.
size_t fixedLength(double x, int decimals) {
    static const double powers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,
                                    1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16};
    double a = std::fabs(x);
    if (a < 1e15 && decimals >= 0 && decimals <= 16) {
        auto whole = static_cast<uint64_t>(a);
        size_t digits = 1;
        while (digits < 16 && whole >= static_cast<uint64_t>(powers[digits])) ++digits;
        // Rounding to the decimals adds a digit only this close below the
        // next power of ten; there the text itself decides.
        if (powers[digits] - a > 1.0 / powers[decimals])
            return (std::signbit(x) ? 1 : 0) + digits + (decimals > 0 ? 1 + static_cast<size_t>(decimals) : 0);
    }
    char text[1024];
    return formatFixed(x, decimals, text, sizeof text);
}

// The three last-update bytes of a dBASE header: years since 1900, month 1..12 and day, taken from
// the current time through CPLUnixTimeToYMDHMS.
std::array<uint8_t, 3> dbfUpdateDate() {
    struct tm tm {};
    CPLUnixTimeToYMDHMS(static_cast<GIntBig>(std::time(nullptr)), &tm);
    return {static_cast<uint8_t>(tm.tm_year), static_cast<uint8_t>(tm.tm_mon + 1), static_cast<uint8_t>(tm.tm_mday)};
}

// Maps a field definition to a descriptor. Strings become 'C' with the field's length, integers
// 'N' with its precision, reals 'N' with precision and scale, and dates 'D' of width 8. The raw
// descriptor takes at most 10 bytes of the name, and width and decimals are stored in one byte
// each, which is why dbfChangeFits limits widths to 255. Offsets are not set here.
DbfColumn newDbfColumn(const FieldDef& f) {
    DbfColumn c;
    c.name = f.name;
    switch (f.type) {
        case FieldString:
            c.type = 'C';
            c.width = f.length;
            break;
        case FieldSmallInteger:
        case FieldInteger:
            c.type = 'N';
            c.width = f.precision;
            break;
        case FieldSingle:
        case FieldDouble:
            c.type = 'N';
            c.width = f.precision;
            c.decimals = f.scale;
            break;
        case FieldDate:
            c.type = 'D';
            c.width = 8;
            break;
        default: break;
    }
    std::memcpy(c.raw.data(), f.name.data(), std::min<size_t>(f.name.size(), 10));
    c.raw[11] = static_cast<uint8_t>(c.type);
    c.raw[16] = static_cast<uint8_t>(c.width);
    c.raw[17] = static_cast<uint8_t>(c.decimals);
    return c;
}

// An explicit keep list wins; otherwise an add keeps every column and a drop keeps all but
// change.column, e.g. dropping column 2 of 4 keeps {0, 1, 3}.
std::vector<int> keptColumns(const DbfLayout& layout, const DbfFieldChange& change) {
    if (change.keep) return *change.keep;
    std::vector<int> kept;
    for (int i = 0; i < static_cast<int>(layout.columns.size()); ++i)
        if (change.add || i != change.column) kept.push_back(i);
    return kept;
}

// Says whether restructureDbf can carry out the change on this layout.
bool dbfChangeFits(const DbfLayout& layout, const DbfFieldChange& change) {
    uint64_t header = layout.headerLength, record = layout.recordLength;
    if (change.keep) {
        int previous = -1;
        for (int c : *change.keep) {
            // Keep indexes must rise strictly and lie in range, which also rules out duplicates.
            if (c <= previous || static_cast<size_t>(c) >= layout.columns.size()) return false;
            previous = c;
        }
        if (change.keep->empty() && change.fields.empty()) return false;
        // Sizes are recomputed from the kept columns alone, before the added fields are counted
        // below.
        header = 33 + 32 * change.keep->size();
        record = 1;
        for (int c : *change.keep) record += static_cast<uint32_t>(layout.columns[static_cast<size_t>(c)].width);
    } else if (!change.add) {
        // A plain drop only shrinks the file, so it needs only a valid column and at least one
        // column left.
        return change.column >= 0 && static_cast<size_t>(change.column) < layout.columns.size() &&
               layout.columns.size() > 1;
    } else if (change.fields.empty()) {
        return false;
    }
    for (const FieldDef& f : change.fields) {
        DbfColumn c = newDbfColumn(f);
        // With two fields of widths 10 and 20, 97 (two fields) becomes 161 and a record of 21
        // bytes becomes 51.
        if (c.width < 1 || c.width > 255) return false;
        header += 32;
        record += static_cast<uint32_t>(c.width);
    }
    return header <= kMaxHeader && record <= kMaxRecord;
}

// Writes the changed file under a temporary name and commits it over dbfPath. It returns false
// only when fill declines a record; other failures go through fail, failWrite or passOn, and the
// code after each of these relies on it not returning.
bool restructureDbf(const std::string& dbfPath, const DbfLayout& layout, const DbfFieldChange& change,
                    const DbfRecordFill* fill) {
    // Messages name fileOfTemporary(dbfPath) rather than dbfPath itself.
    const std::string shown = fileOfTemporary(dbfPath).string();
    auto refuse = [&](const std::string& why) {
        fail(err::HostGeneric, kSource, "Cannot change the fields of " + shown + ": " + why + ".");
    };
    auto refuseWrite = [&](const std::string& why) {
        failWrite(shown, err::HostGeneric, kSource, "Cannot change the fields of " + shown + ": " + why + ".");
    };
    Fd in(::open(dbfPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) refuse(errnoText());
    struct stat st;
    if (::fstat(in.fd, &st) != 0) refuse(errnoText());

    // The new columns, and where each byte of a new record comes from: a run
    // of the old record (the deletion flag and the kept columns), or the
    // fill of an added field.
    std::vector<DbfColumn> columns;
    // Runs that lie next to each other in the old record merge into one Piece, so a record is
    // copied with few memcpy calls.
    struct Piece {
        int from;  // offset in the old record, or -1 for a fill
        int length;
        char fill;
    };
    std::vector<Piece> pieces;
    pieces.push_back({0, 1, 0});
    // With old fields at offsets 1 (width 4), 5 (width 3) and 9 (width 6), keeping the first two
    // gives one piece of 8 bytes from 0; dropping the middle one gives {0, 5} and {9, 6}.
    for (int k : keptColumns(layout, change)) {
        const DbfColumn& c = layout.columns[static_cast<size_t>(k)];
        if (pieces.back().from >= 0 && pieces.back().from + pieces.back().length == c.offset)
            pieces.back().length += c.width;
        else
            pieces.push_back({c.offset, c.width, 0});
        columns.push_back(c);
    }
    // Where the added fields start in a new record, right after the flag and the kept columns;
    // fill writes there.
    int addedAt = 1;
    for (const DbfColumn& c : columns) addedAt += c.width;
    // change.fields is ignored for a plain drop.
    if (change.add || change.keep) {
        for (const FieldDef& f : change.fields) {
            DbfColumn c = newDbfColumn(f);
            pieces.push_back({-1, c.width, nullFill(c.type)});
            columns.push_back(c);
        }
    }
    uint32_t recordLength = 1;
    for (const DbfColumn& c : columns) recordLength += static_cast<uint32_t>(c.width);
    // 32-byte header, 32 bytes per column and the 0x0D terminator.
    uint32_t headerLength = 32 + 32 * static_cast<uint32_t>(columns.size()) + 1;

    std::vector<uint8_t> header(headerLength, 0);
    // The first byte is set anew, not taken from the old header; the record count and language
    // driver byte are carried over.
    header[0] = 0x03;
    auto date = dbfUpdateDate();
    std::memcpy(&header[1], date.data(), 3);
    put32(&header[4], layout.records);
    put16(&header[8], headerLength);
    put16(&header[10], recordLength);
    header[29] = layout.languageDriver;
    for (size_t i = 0; i < columns.size(); ++i) std::memcpy(&header[32 + 32 * i], columns[i].raw.data(), 32);
    header[headerLength - 1] = static_cast<uint8_t>(kHeaderEnd);

    // The new file is written whole under a marked name beside the old one
    // and replaces it only when complete: a failure or a kill on the way
    // leaves the old file as it was. The new file keeps the old one's mode
    // and owner.
    FileReplacement replacement({std::filesystem::path(dbfPath)}, NamedBy::User);
    replacement.checkDatasets(&data::datasetDamage);
    const std::filesystem::path& temp = replacement.temporary(0);
    // O_EXCL makes the open fail if something already has the temporary's name.
    Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.fd < 0) refuseWrite(errnoText());
    auto passOn = [&](const Failure& f) {
        fail(f.number(), kSource, "Cannot change the fields of " + shown + ": " + f.description());
    };
    // Write failures are passed on with this operation's message and the failure's number.
    auto write = [&](const void* p, size_t n) {
        try {
            writeAllTo(out.fd, std::string_view(static_cast<const char*>(p), n), temp);
        } catch (const Failure& f) {
            passOn(f);
        }
    };
    write(header.data(), header.size());
    // About 4 MiB of records per batch, and at least one: with a longest record of 1000 bytes,
    // 4194 records.
    const uint32_t batch = std::max<uint32_t>(1, (4u << 20) / std::max(layout.recordLength, recordLength));
    std::vector<char> src(static_cast<size_t>(batch) * layout.recordLength);
    std::vector<char> dst(static_cast<size_t>(batch) * recordLength);
    off_t readAt = layout.headerLength;
    for (uint32_t done = 0; done < layout.records;) {
        uint32_t n = std::min(batch, layout.records - done);
        if (!readAll(in.fd, src.data(), static_cast<size_t>(n) * layout.recordLength, readAt))
            refuse("cannot read the records");
        for (uint32_t r = 0; r < n; ++r) {
            const char* s = &src[static_cast<size_t>(r) * layout.recordLength];
            char* d = &dst[static_cast<size_t>(r) * recordLength];
            char* record = d;
            for (const Piece& p : pieces) {
                if (p.from >= 0)
                    std::memcpy(d, s + p.from, static_cast<size_t>(p.length));
                else
                    std::memset(d, p.fill, static_cast<size_t>(p.length));
                d += p.length;
            }
            // fill gets the record index, the old record and the start of the added fields; a
            // false return stops the change before commit.
            if (fill && !(*fill)(done + r, s, record + addedAt)) return false;
        }
        write(dst.data(), static_cast<size_t>(n) * recordLength);
        readAt += static_cast<off_t>(n) * layout.recordLength;
        done += n;
    }
    write(&kEndOfFile, 1);
    // close is checked because it can report a write failure; fd is taken out of out first so the
    // destructor does not close it again.
    int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) refuseWrite(errnoText());
    try {
        replacement.commit();
    } catch (const Failure& f) {
        passOn(f);
    }
    return true;
}

// ---- records -------------------------------------------------------------------

std::unique_ptr<DbfRecordWriter> DbfRecordWriter::open(const std::string& dbfPath, OGRLayer& layer) {
    // Opened read-write: the writer both reads records back (put, flush) and writes them.
    int fd = ::open(dbfPath.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    std::unique_ptr<DbfRecordWriter> w(new DbfRecordWriter);
    // The driver recodes text from UTF-8 into the file's encoding.
    const char* enc = layer.GetMetadataItem("SOURCE_ENCODING", "SHAPEFILE");
    // Missing metadata becomes "?", which falls to Text::Never below.
    std::string e = enc ? enc : "?";
    for (char& ch : e) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Upper-cased first, so "cp1252" matches "CP125" with size 6, and "ISO-8859-15" (11
    // characters) is AsciiOnly.
    if (e.empty() || e == "UTF-8")
        w->text_ = Text::AsIs;
    else if (e == "ISO-8859-1")
        w->text_ = Text::Latin1;
    else if ((e.rfind("ISO-8859-", 0) == 0 && e.size() <= 11) || (e.rfind("CP125", 0) == 0 && e.size() == 6) ||
             e == "CP437" || e == "CP850" || e == "CP852" || e == "CP866")
        w->text_ = Text::AsciiOnly;
    else
        w->text_ = Text::Never;
    // The descriptor passes to the writer before any later return, so its destructor closes it on
    // those paths.
    w->fd_ = fd;
    w->path_ = dbfPath;
    auto layout = DbfLayout::read(fd);
    if (!layout) return nullptr;
    w->layout_ = std::move(*layout);
    OGRFeatureDefn* defn = layer.GetLayerDefn();
    // The layer's fields must match the file's columns one for one, in the same order.
    if (defn->GetFieldCount() != static_cast<int>(w->layout_.columns.size())) return nullptr;
    for (int i = 0; i < defn->GetFieldCount(); ++i) {
        const OGRFieldDefn* f = defn->GetFieldDefn(i);
        const DbfColumn& c = w->layout_.columns[static_cast<size_t>(i)];
        // Subtyped fields and widths above 254 are refused; only string, integer, real and date
        // fields can fit.
        if (f->GetSubType() != OFSTNone || c.width > 254) return nullptr;
        bool fits = false;
        switch (f->GetType()) {
            case OFTString: fits = c.type == 'C' && f->GetWidth() == c.width; break;
            case OFTInteger:
            case OFTInteger64: fits = (c.type == 'N' || c.type == 'F') && f->GetWidth() == c.width && c.width <= 31; break;
            case OFTReal:
                fits = (c.type == 'N' || c.type == 'F') && f->GetWidth() == c.width && f->GetPrecision() == c.decimals;
                break;
            case OFTDate: fits = c.type == 'D' && c.width == 8 && c.decimals == 0; break;
            default: break;
        }
        if (!fits) return nullptr;
        w->columns_.push_back({c, f->GetType()});
    }
    // Holds one record image for put to format into.
    w->scratch_.resize(w->layout_.recordLength);
    return w;
}

// Pending updates are flushed; a failure is swallowed because a destructor must not throw.
DbfRecordWriter::~DbfRecordWriter() {
    try {
        flush();
    } catch (...) {
    }
    if (fd_ >= 0) ::close(fd_);
}

// Accepts int32_t, float and double values; any other alternative returns false.
bool formatDbfNumber(const Value& v, const DbfColumn& c, char* at) {
    double x;
    if (auto p = std::get_if<int32_t>(&v))
        x = *p;
    else if (auto p = std::get_if<float>(&v))
        x = static_cast<double>(*p);
    else if (auto p = std::get_if<double>(&v))
        x = *p;
    else
        return false;
    // The driver warns about integers past 2^53 in fields without decimals.
    if (!std::isfinite(x) || (c.decimals == 0 && std::fabs(x) > 9007199254740992.0)) return false;
    // "%<width>.<decimals>f": right-aligned in the column.
    char text[272];
    const size_t width = static_cast<size_t>(c.width);
    size_t n = formatFixed(x, c.decimals, text, sizeof text);
    // Too wide text declines the record: 3.5 in an 'N' field of width 8 with 2 decimals becomes "
    // 3.50", but 123456.5 does not fit.
    if (n == 0 || n > width) return false;
    std::memset(at, ' ', width - n);
    std::memcpy(at + (width - n), text, n);
    return true;
}

// Formats values as one record image in out. The flag byte is set to a space here and flush puts
// the file's flag back. With only, columns not marked true are left as out already holds them. A
// false return may leave out partly written.
bool DbfRecordWriter::format(const Value* values, size_t count, char* out, const std::vector<bool>* only) const {
    if (count != columns_.size()) return false;
    out[0] = ' ';
    char text[272];
    for (size_t i = 0; i < count; ++i) {
        if (only && !(i < only->size() && (*only)[i])) continue;
        const Column& col = columns_[i];
        const DbfColumn& c = col.dbf;
        char* at = out + c.offset;
        const size_t width = static_cast<size_t>(c.width);
        const Value& v = values[i];
        if (isNull(v)) {
            std::memset(at, nullFill(c.type), width);
            continue;
        }
        switch (col.ogrType) {
            case OFTString: {
                auto s = std::get_if<std::string>(&v);
                if (!s || !encode(*s, at, width)) return false;
                break;
            }
            case OFTInteger:
            case OFTInteger64: {
                // Only the int32_t alternative is accepted, also for OFTInteger64 fields; 42 in
                // width 5 becomes "   42".
                auto p = std::get_if<int32_t>(&v);
                if (!p) return false;
                // "%<width>d"
                auto [end, ec] = std::to_chars(text, text + sizeof text, *p);
                size_t n = static_cast<size_t>(end - text);
                if (ec != std::errc() || n > width) return false;
                std::memset(at, ' ', width - n);
                std::memcpy(at + (width - n), text, n);
                break;
            }
            case OFTReal:
                if (!formatDbfNumber(v, c, at)) return false;
                break;
            case OFTDate: {
                auto d = std::get_if<Date>(&v);
                // Days up to 31 pass for every month; the text is yyyymmdd in 8 bytes.
                if (!d || d->year < 1000 || d->year > 9999 || d->month < 1 || d->month > 12 || d->day < 1 || d->day > 31)
                    return false;
                std::snprintf(text, sizeof text, "%04d%02d%02d", d->year, d->month, d->day);
                std::memcpy(at, text, 8);
                break;
            }
            default: return false;
        }
    }
    return true;
}

// Writes s left-aligned into width bytes padded with spaces. Width is counted in output bytes, so
// a two-byte UTF-8 character takes one byte.
bool DbfRecordWriter::encode(const std::string& s, char* out, size_t width) const {
    const size_t n = std::strlen(s.c_str());  // the driver stops at a zero byte
    // Text::Never allows only empty strings.
    if (text_ == Text::Never && n > 0) return false;
    if (text_ == Text::AsIs || n == 0) {
        if (n > width) return false;
        std::memset(out, ' ', width);
        std::memcpy(out, s.data(), n);
        return true;
    }
    // Text with characters outside ASCII is written here only where the
    // driver's conversion is plain: UTF-8 sequences of U+0080..U+00FF to one
    // ISO-8859-1 byte each. Anything else it would convert its own way.
    std::memset(out, ' ', width);
    size_t w = 0;
    for (size_t i = 0; i < n; ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        unsigned char b = c;
        if (c >= 0x80) {
            // In AsciiOnly mode any byte of 0x80 or more declines; in Latin1 only the lead bytes
            // C2 and C3 with a continuation byte pass.
            if (text_ != Text::Latin1 || (c != 0xC2 && c != 0xC3) || i + 1 >= n) return false;
            auto next = static_cast<unsigned char>(s[i + 1]);
            if ((next & 0xC0) != 0x80) return false;
            // "é" is C3 A9, which becomes ((3 & 3) << 6) | 0x29 = 0xE9.
            b = static_cast<unsigned char>(((c & 0x03) << 6) | (next & 0x3F));
            ++i;
        }
        if (w >= width) return false;
        out[w++] = static_cast<char>(b);
    }
    return true;
}

namespace {
// Counts the records refused by format, in put and append of every writer in the process; atomic,
// so it may be updated from several threads.
std::atomic<int64_t> declined{0};
}

int64_t DbfRecordWriter::declinedRecords() { return declined.load(); }

// Replaces record (0-based) with values, gathering runs of consecutive records in run_ until
// flush. Out-of-range records, unreadable records and records format declines return false; only
// the last of these counts as declined.
bool DbfRecordWriter::put(int64_t record, const Value* values, size_t count, const std::vector<bool>* only) {
    if (record < 0 || record >= static_cast<int64_t>(layout_.records)) return false;
    const size_t len = layout_.recordLength;
    if (only) {
        // The record as it is: gathered here, or in the file.
        if (runCount_ > 0 && record >= runFirst_ && record < runFirst_ + runCount_) {
            std::memcpy(scratch_.data(), &run_[static_cast<size_t>(record - runFirst_) * len], len);
        } else {
            const off_t at = static_cast<off_t>(layout_.headerLength) + static_cast<off_t>(record) * static_cast<off_t>(len);
            if (!readAll(fd_, scratch_.data(), len, at)) return false;
        }
    }
    if (!format(values, count, scratch_.data(), only)) {
        ++declined;
        return false;
    }
    // A record already in the run is updated in place, keeping the run unbroken.
    if (only && runCount_ > 0 && record >= runFirst_ && record < runFirst_ + runCount_) {
        std::memcpy(&run_[static_cast<size_t>(record - runFirst_) * len], scratch_.data(), len);
        return true;
    }
    // Runs are capped near 1 MiB: 100-byte records give 10485 per run.
    const int64_t maxRun = std::max<int64_t>(1, (1 << 20) / static_cast<int64_t>(len));
    // A gap or a full run writes out the pending one first, e.g. puts of 5, 6 and 7 make one run,
    // and a put of 9 flushes them and starts a new run.
    if (runCount_ > 0 && (record != runFirst_ + runCount_ || runCount_ >= maxRun)) flush();
    if (runCount_ == 0) runFirst_ = record;
    run_.resize(static_cast<size_t>(runCount_ + 1) * len);
    std::memcpy(&run_[static_cast<size_t>(runCount_) * len], scratch_.data(), len);
    ++runCount_;
    return true;
}

// Writes the pending run at its place in the file.
void DbfRecordWriter::flush() {
    if (runCount_ == 0) return;
    const size_t len = layout_.recordLength;
    const size_t bytes = static_cast<size_t>(runCount_) * len;
    const off_t at = static_cast<off_t>(layout_.headerLength) + static_cast<off_t>(runFirst_) * static_cast<off_t>(len);
    int64_t count = runCount_;
    // Cleared before anything can fail, so the destructor's flush does not try the same run again.
    runCount_ = 0;
    // Each record keeps its deletion flag as the file has it.
    std::vector<char> flags(bytes);
    if (!readAll(fd_, flags.data(), bytes, at))
        fail(err::HostGeneric, kSource, "Cannot read the records of " + fileOfTemporary(path_).string() + ": " + errnoText());
    for (int64_t r = 0; r < count; ++r) run_[static_cast<size_t>(r) * len] = flags[static_cast<size_t>(r) * len];
    // A nonzero errno from testing::injected is reported as a write failure, without writing.
    if (int e = testing::injected(testing::Step::Write, path_))
        failWrite(path_, err::HostGeneric, kSource, "Cannot write the records of " + fileOfTemporary(path_).string() + ": " + std::strerror(e));
    if (!writeAll(fd_, run_.data(), bytes, at))
        failWrite(path_, err::HostGeneric, kSource, "Cannot write the records of " + fileOfTemporary(path_).string() + ": " + errnoText());
    // The header's date is updated once per writer, after its first write of records.
    if (!dated_) {
        auto date = dbfUpdateDate();
        if (!writeAll(fd_, date.data(), 3, 1))
            failWrite(path_, err::HostGeneric, kSource, "Cannot write the header of " + fileOfTemporary(path_).string() + ": " + errnoText());
        dated_ = true;
    }
}

// Formats a new record into appended_; nothing reaches the file until flushAppended.
// layout_.records stays as it was, so put cannot reach these records yet.
bool DbfRecordWriter::append(const Value* values, size_t count) {
    const size_t len = layout_.recordLength;
    const size_t at = appended_.size();
    appended_.resize(at + len);
    if (!format(values, count, &appended_[at], nullptr)) {
        ++declined;
        // A declined record is removed again, leaving the buffer as it was.
        appended_.resize(at);
        return false;
    }
    ++appendedCount_;
    return true;
}

void DbfRecordWriter::flushAppended() {
    if (appendedCount_ == 0) return;
    // The first appended record overwrites the old end-of-file mark: 10 records of 50 bytes after
    // a 129-byte header start it at 629.
    const off_t end = static_cast<off_t>(layout_.headerLength) +
                      static_cast<off_t>(layout_.records) * static_cast<off_t>(layout_.recordLength);
    appended_.push_back(kEndOfFile);
    const uint64_t records = static_cast<uint64_t>(layout_.records) + static_cast<uint64_t>(appendedCount_);
    // The count is a 32-bit field; a total past it is refused before anything is written.
    if (records > 0xFFFFFFFFu) fail(err::HostGeneric, kSource, "Too many records for " + path_ + ".");
    // The records and the mark first: until the header counts them, the
    // file reads as it was.
    if (!writeAll(fd_, appended_.data(), appended_.size(), end))
        failWrite(path_, err::HostGeneric, kSource, "Cannot write the records of " + path_ + ": " + errnoText());
    // The date (bytes 1..3) and the new count (bytes 4..7) go in one write at offset 1.
    uint8_t header[7];
    auto date = dbfUpdateDate();
    std::memcpy(header, date.data(), 3);
    put32(header + 3, static_cast<uint32_t>(records));
    if (!writeAll(fd_, header, sizeof header, 1))
        failWrite(path_, err::HostGeneric, kSource, "Cannot write the header of " + path_ + ": " + errnoText());
    dated_ = true;
    layout_.records = static_cast<uint32_t>(records);
    appended_.clear();
    appendedCount_ = 0;
}

// Rereads the record count from the file; if the read fails, the known count stays.
void DbfRecordWriter::refreshCount() {
    uint8_t n[4];
    if (readAll(fd_, n, 4, 4)) layout_.records = le32(n);
}

// ---- copies ------------------------------------------------------------------------

void copyFileInto(const std::filesystem::path& from, const std::filesystem::path& to) {
    auto refuse = [&](const char* what) {
        if (std::string_view(what) == "write") noteFailedWrite(to);
        fail(err::HostGeneric, kSource, std::string("Cannot ") + what + " " + from.string() + ": " + errnoText() + ".");
    };
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) refuse("read");
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.fd < 0) refuse("write");
    if (int e = testing::injected(testing::Step::Write, to)) {
        errno = e;
        refuse("write");
    }
    // The kernel copies (much cheaper for the writes that follow into the
    // copy); where it cannot, the bytes go through here.
    bool copied = false;
    for (;;) {
        // Up to 1 GiB per call, repeated until the kernel reports end of file.
        ssize_t n = ::copy_file_range(in.fd, nullptr, out.fd, nullptr, size_t{1} << 30, 0);
        if (n < 0 && errno == EINTR) continue;
        // The plain read-and-write copy is used only when the first call fails with one of these
        // errors; after some bytes are copied, any error fails the copy.
        if (n < 0 && !copied && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) break;
        if (n < 0) refuse("write");
        if (n == 0) break;
        copied = true;
    }
    if (!copied) {
        std::vector<char> buffer(size_t{1} << 20);
        for (;;) {
            ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) refuse("read");
            if (n == 0) break;
            writeAllTo(out.fd, std::string_view(buffer.data(), static_cast<size_t>(n)), to);
        }
    }
    int fd = out.fd;
    out.fd = -1;
    // close is checked because it can report a write failure; out is disarmed first so the
    // destructor does not close the descriptor again.
    if (::close(fd) != 0) refuse("write");
}

// readAt and writeAt give other files the same full-length loops; a short read or write returns
// false.
bool readAt(int fd, void* buf, size_t n, off_t at) { return readAll(fd, buf, n, at); }
bool writeAt(int fd, const void* buf, size_t n, off_t at) { return writeAll(fd, buf, n, at); }

}  // namespace korvane::host::data
