/*
 * Builds raster layers, whose name and path follow the raster they hold, and the helpers around
 * them. It converts colours to and from "#rrggbb" text, makes seeded random colour ramps through
 * an HSV-to-RGB conversion, and opens a raster as a layer after building its value table with
 * progress reported. It also finds a layer's fields according to the layer's actual type.
 */
#include "host/map/RasterLayer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "host/Failure.h"
#include "host/Progress.h"
#include "host/map/FeatureLayer.h"

namespace korvane::host {

// The base is built before raster_ takes the pointer, so raster can still be read here. A null
// raster gives an empty path.
RasterLayer::RasterLayer(RasterDatasetPtr raster, std::string name)
    : Layer(name.empty() && raster ? raster->name() : name, raster ? raster->path() : std::string()),
      raster_(std::move(raster)) {}

void RasterLayer::setRaster(RasterDatasetPtr r) {
    raster_ = std::move(r);
    // Keeps the layer's path in step with its raster; a null raster clears it.
    setPath(raster_ ? raster_->path() : std::string());
}

// Lower-case hex with two digits per channel, e.g. {255, 0, 16} gives "#ff0010".
std::string rgbText(const Rgb& c) { return fmt::format("#{:02x}{:02x}{:02x}", c.red, c.green, c.blue); }

std::optional<Rgb> rgbFromText(const std::string& text) {
    if (text.size() != 7 || text[0] != '#') return std::nullopt;
    unsigned v = 0;
    for (size_t i = 1; i < 7; ++i) {
        char ch = text[i];
        // Either letter case is accepted; any other character rejects the whole text.
        int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<unsigned>(d);
    }
    // v holds 24 bits, and each shift plus the cast keeps one byte: "#12AbCd" gives v = 0x12ABCD,
    // so red 0x12, green 0xAB and blue 0xCD.
    return Rgb{static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

std::vector<Rgb> randomColourRamp(size_t size, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> hue(0, 360), sat(0.33, 0.66), val(0.75, 1.0);
    std::vector<Rgb> out;
    out.reserve(size);
    for (size_t i = 0; i < size; ++i) {
        double h = hue(gen), s = sat(gen), v = val(gen);
        // Standard HSV to RGB: c is the chroma, x the second channel within the sector and m lifts
        // all three to the brightness. For h=90, s=0.5 and v=1 this gives c=0.5, x=0.25 and m=0.5.
        double c = v * s, x = c * (1 - std::fabs(std::fmod(h / 60, 2) - 1)), m = v - c;
        double r = 0, g = 0, b = 0;
        // h/60 picks one of six sectors. Continuing the example, h=90 is sector 1, giving r=0.25
        // and g=0.5, then after adding m, bytes 191, 255 and 128.
        switch (static_cast<int>(h / 60) % 6) {
            case 0: r = c, g = x; break;
            case 1: r = x, g = c; break;
            case 2: g = c, b = x; break;
            case 3: g = x, b = c; break;
            case 4: r = x, b = c; break;
            default: r = c, b = x;
        }
        auto byte = [&](double t) { return static_cast<uint8_t>(std::lround((t + m) * 255)); };
        out.push_back({byte(r), byte(g), byte(b)});
    }
    return out;
}

int32_t RasterLayer::units() const { return raster_ ? raster_->units() : 0; }

RasterLayerPtr openRasterLayer(const std::string& path) {
    auto raster = RasterDataset::open(path);
    // A pass over every cell where the value table is built: its progress
    // goes to the caller's scope.
    raster->buildValueTable([](int64_t rowsDone, int64_t rows) {
        // max with 1 avoids dividing by zero for a raster with no rows.
        reportProgress(static_cast<double>(rowsDone) / static_cast<double>(std::max<int64_t>(rows, 1)));
    });
    return std::make_shared<RasterLayer>(raster);
}

std::optional<Fields> layerFields(const Layer& layer) {
    if (auto* fl = dynamic_cast<const FeatureLayer*>(&layer))
        return fl->featureClass() ? std::optional<Fields>(fl->featureClass()->fields()) : std::nullopt;
    if (auto* rl = dynamic_cast<const RasterLayer*>(&layer)) {
        if (!rl->raster()) return std::nullopt;
        TablePtr t = rl->raster()->attributeTable();
        return t ? std::optional<Fields>(t->fields()) : std::nullopt;
    }
    return std::nullopt;
}

}  // namespace korvane::host
