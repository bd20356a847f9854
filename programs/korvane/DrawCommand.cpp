/*
 * Adds the draw subcommand and runs it. The parsed DrawOptions are checked in order (the size, the
 * extent, the file name's ending, its folder, then the picture and world-file paths), and each
 * check returns an exit code before anything is drawn. Only after every check passes is the
 * focused map drawn, written as PNG, and its pixel size and extent printed.
 */
#include "programs/korvane/DrawCommand.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <ostream>
#include <optional>

#include <fmt/format.h>

#include "host/Document.h"
#include "host/Failure.h"
#include "host/Ui.h"
#include "host/map/MapView.h"
#include "programs/korvane/Commands.h"

namespace korvane::app {

namespace h = korvane::host;
namespace sfs = std::filesystem;

namespace {

std::string shown(const std::string& s) { return h::escapeControls(s); }

// A whole number of 1 to 9 digits, the whole text.
std::optional<int64_t> wholeNumber(const std::string& s) {
    // At most 9 digits keeps each side below 10^9. That way stoll cannot overflow, and width times
    // height (at most about 1e18) fits in int64 before the pixel limit is compared.
    if (s.empty() || s.size() > 9 || !std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    return std::stoll(s);
}

// "xmin,ymin,xmax,ymax": four finite numbers, or nothing.
std::optional<h::Envelope> extentNumbers(const std::string& s) {
    h::Envelope e;
    double* parts[] = {&e.xmin, &e.ymin, &e.xmax, &e.ymax};
    size_t at = 0;
    for (int k = 0; k < 4; ++k) {
        // The first three parts end at a comma and the fourth runs to the end. So "1,2,3" fails
        // when the third comma is not found, and "1,2,3,4,5" fails because "4,5" does not parse
        // whole.
        size_t end = k < 3 ? s.find(',', at) : s.size();
        if (end == std::string::npos) return std::nullopt;
        std::string part = s.substr(at, end - at);
        // A part of only spaces becomes empty here, and the empty check below refuses it.
        part.erase(0, part.find_first_not_of(' '));
        part.erase(part.find_last_not_of(' ') + 1);
        const char* b = part.data();
        auto [p, ec] = std::from_chars(b, b + part.size(), *parts[k]);
        // from_chars accepts "inf" and "nan", and isfinite refuses them afterwards. Text after the
        // number, such as "3m", fails the p check.
        if (part.empty() || ec != std::errc() || p != b + part.size() || !std::isfinite(*parts[k])) return std::nullopt;
        at = end + 1;
    }
    e.empty = false;
    return e;
}

}  // namespace

CLI::App* addDrawCommand(CLI::App& cli, DrawOptions& opt) {
    auto* draw = cli.add_subcommand("draw", "Draw the map's visible layers into a PNG picture");
    draw->add_option("out", opt.out, "The picture file (.png)")->required();
    draw->add_option("--size", opt.size, "The picture's size in pixels, WxH (default: 1200 wide, the map's aspect)");
    draw->add_option("--extent", opt.extent,
                     "What to show: a layer (name, #N or path) or xmin,ymin,xmax,ymax (default: the full extent)");
    return draw;
}

int runDrawCommand(Session& session, const DrawOptions& opt) {
    const h::Document& doc = *session.app().document();
    std::ostream& err = session.console().err;
    h::ViewRequest request;
    if (!opt.size.empty()) {
        // Splits at the first x or X: "1600x1200" gives 1600 and 1200, and "x1200" fails because
        // its width text is empty.
        size_t x = opt.size.find_first_of("xX");
        std::optional<int64_t> w = x == std::string::npos ? std::nullopt : wholeNumber(opt.size.substr(0, x));
        std::optional<int64_t> hgt = x == std::string::npos ? std::nullopt : wholeNumber(opt.size.substr(x + 1));
        if (!w || !hgt || *w < 1 || *hgt < 1 || *w > h::kMaxPictureSide || *hgt > h::kMaxPictureSide ||
            *w * *hgt > h::kMaxPicturePixels) {
            err << fmt::format("korvane: --size {}: give the picture's width and height in pixels as WxH, "
                                     "such as 1600x1200 (1 to {} a side, at most {} pixels in all)\n",
                                     shown(opt.size), h::kMaxPictureSide, h::kMaxPicturePixels);
            return ExitCommandLine;
        }
        request.width = *w;
        request.height = *hgt;
    }
    if (!opt.extent.empty()) {
        if (auto e = extentNumbers(opt.extent)) {
            // Equal bounds are refused too: "0,0,0,10" has no width. Since the numbers are finite,
            // the negated comparisons only catch order, never NaN.
            if (!(e->xmin < e->xmax) || !(e->ymin < e->ymax)) {
                err << fmt::format("korvane: --extent {}: xmin must be below xmax and ymin below ymax\n",
                                         shown(opt.extent));
                return ExitCommandLine;
            }
            request.extent = *e;
        } else {
            // Any text that is not four numbers is taken as a layer, so a mistyped number list is
            // reported as a layer-lookup problem with ExitBadInput.
            LayerLookup found = findLayer(doc, opt.extent);
            if (!found.layer) {
                err << "korvane: --extent: " << found.problem
                          << " (give a layer of the map or xmin,ymin,xmax,ymax)\n";
                return ExitBadInput;
            }
            request.extent = h::layerExtent(*found.layer);
            if (!request.extent) {
                err << fmt::format("korvane: --extent: the layer {} has no data to take an extent from\n",
                                         shown(found.layer->name()));
                return ExitBadInput;
            }
        }
    }
    std::string ext = sfs::path(opt.out).extension().string();
    // The ending is compared in lower case, so "map.PNG" is accepted.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext != ".png") {
        err << fmt::format("korvane: {}: the picture is written as PNG; name it .png\n", shown(opt.out));
        return ExitBadInput;
    }
    std::error_code ec;
    sfs::path folder = sfs::path(opt.out).parent_path();
    // A bare file name has an empty parent, which stands for the current folder.
    if (folder.empty()) folder = ".";
    if (!sfs::is_directory(folder, ec)) {
        err << fmt::format("korvane: cannot write {}: there is no folder {}\n", shown(opt.out),
                                 shown(folder.string()));
        return ExitBadInput;
    }
    // The picture and its world file, which places it on the map.
    for (const std::string& file : {opt.out, h::worldFileOf(opt.out)}) {
        if (sfs::is_directory(file, ec)) {
            err << fmt::format("korvane: cannot write {}: it is a folder\n", shown(file));
            return ExitBadInput;
        }
    }
    h::Picture picture = h::drawMap(*doc.focusMap(), request);
    h::writePng(picture, opt.out);
    const h::Envelope& e = picture.extent;
    session.console().out << fmt::format("{}: {}x{} pixels, extent {},{},{},{}\n", shown(opt.out), picture.width, picture.height,
                             e.xmin, e.ymin, e.xmax, e.ymax);
    return ExitOk;
}

}  // namespace korvane::app
