// A unique-value renderer's colours: looked up by class value, and written
// into the files of the raster it draws (value table colour fields, the GDAL
// raster attribute table's colour columns, a colour table where the band
// type has one).
#include <fmt/format.h>

#include <array>
#include <cmath>
#include <memory>

#include "host/FileReplace.h"
#include "host/Failure.h"
#include "host/raster/Raster.h"
#include "host/map/RasterLayer.h"

namespace korvane::host {

namespace {

constexpr std::array<const char*, 3> kChannels = {"Red", "Green", "Blue"};

FieldDef colourField(const char* name) { return {name, FieldSmallInteger, 0, 3, 0}; }

int32_t channel(const Rgb& c, size_t k) { return static_cast<int32_t>(k == 0 ? c.red : k == 1 ? c.green : c.blue); }

}  // namespace

RendererColours::RendererColours(const UniqueValueRenderer& renderer) {
    for (const UniqueValueRenderer::Class& c : renderer.classes) {
        if (isNull(c.value)) continue;
        if (isNumber(c.value)) numbers_.emplace(toDouble(c.value), c.colour);
        else texts_.emplace(toText(c.value), c.colour);
    }
}

std::optional<Rgb> RendererColours::of(const Value& v) const {
    if (isNull(v)) return std::nullopt;
    if (isNumber(v)) {
        auto it = numbers_.find(toDouble(v));
        return it == numbers_.end() ? std::nullopt : std::optional<Rgb>(it->second);
    }
    auto it = texts_.find(toText(v));
    return it == texts_.end() ? std::nullopt : std::optional<Rgb>(it->second);
}

void addRendererColours(RasterTableRows& table, const UniqueValueRenderer& renderer) {
    auto at = [&](const std::string& name) {
        for (size_t i = 0; i < table.fields.size(); ++i)
            if (sameFieldName(table.fields[i].name, name)) return i;
        return table.fields.size();
    };
    const size_t classAt = at(renderer.field);
    if (classAt == table.fields.size()) return;
    table.classField = table.fields[classAt].name;
    std::array<size_t, 3> channelAt{};
    for (size_t k = 0; k < kChannels.size(); ++k) {
        channelAt[k] = at(kChannels[k]);
        if (channelAt[k] == table.fields.size()) table.fields.push_back(colourField(kChannels[k]));
    }
    auto paint = [colours = std::make_shared<const RendererColours>(renderer), width = table.fields.size(), classAt,
                  channelAt](std::vector<Value>& row) {
        row.resize(width);
        const std::optional<Rgb> c = colours->of(row[classAt]);
        for (size_t k = 0; k < kChannels.size(); ++k) row[channelAt[k]] = c ? Value(channel(*c, k)) : Value();
    };
    if (table.makeRow) {
        // Rows made as they are read are coloured as they are made.
        table.makeRow = [made = std::move(table.makeRow), paint](size_t r, std::vector<Value>& row) {
            made(r, row);
            paint(row);
        };
        return;
    }
    for (std::vector<Value>& row : table.rows) paint(row);
}

void writeRendererColours(RasterDataset& raster, const UniqueValueRenderer& renderer, bool tableHasColours) {
    if (!raster.isIntegerGrid()) return;
    // A table written with the colours leaves only the colour table, which
    // only a Byte or UInt16 band of a TIFF or GRID has: any other raster is
    // done without reading its table again.
    const bool colourTable = (raster.format() == RasterFormat::Tiff || raster.format() == RasterFormat::Grid) &&
                             (raster.pixelType() == PixelType::UInt8 || raster.pixelType() == PixelType::UInt16);
    if (tableHasColours && !colourTable) return;
    TablePtr table = raster.attributeTable();
    if (!table) return;
    const int32_t valueField = table->findField("Value"), classField = table->findField(renderer.field);
    if (valueField < 0 || classField < 0) return;
    const RendererColours colours(renderer);

    // The fields first, in one pass where the table can make it.
    std::vector<FieldDef> missing;
    for (const char* name : kChannels)
        if (table->findField(name) < 0) missing.push_back(colourField(name));
    bool written = tableHasColours;
    if (!written && missing.size() == kChannels.size()) {
        std::vector<std::string> keep;
        for (const FieldDef& f : table->fields().all())
            if (f.type != FieldOID && f.type != FieldGeometry) keep.push_back(f.name);
        written = table->rewriteFields(keep, missing, [&](const Row& row, Table::AddedValues& added) {
            std::optional<Rgb> c = colours.of(row.value(classField));
            for (size_t k = 0; k < kChannels.size(); ++k) added[k] = c ? Value(channel(*c, k)) : Value();
            return true;
        });
    }
    if (!written) {
        EditSession edit(*table);
        if (!missing.empty()) table->addFields(missing);
        std::array<int32_t, 3> at{};
        for (size_t k = 0; k < kChannels.size(); ++k) at[k] = table->findField(kChannels[k]);
        Cursor cursor = table->update(nullptr, true);
        while (RowPtr row = cursor.next()) {
            std::optional<Rgb> c = colours.of(row->value(classField));
            for (size_t k = 0; k < kChannels.size(); ++k) row->setValue(at[k], c ? Value(channel(*c, k)) : Value());
            cursor.updateRow(*row);
        }
        edit.commit();
    }

    if (raster.format() != RasterFormat::Tiff && raster.format() != RasterFormat::Grid) return;
    if (!tableHasColours) raster.writeGdalAttributeTable(table->fields().field(classField).name);
    if (raster.pixelType() != PixelType::UInt8 && raster.pixelType() != PixelType::UInt16) return;
    const std::optional<double> noData = raster.noData();
    // A colour table is indexed by the cell value: it runs up to the table's
    // largest value; values the table lacks, and NoData, stay transparent.
    std::vector<std::optional<RasterDataset::Colour>> entries;
    Cursor cursor = table->search(nullptr, true);
    while (RowPtr row = cursor.next()) {
        const Value& v = row->value(valueField);
        if (!isNumber(v)) continue;
        double value = toDouble(v);
        if (value < 0 || value > 65535 || value != std::floor(value)) continue;
        if (noData && value == *noData) continue;
        auto index = static_cast<size_t>(value);
        if (entries.size() <= index) entries.resize(index + 1);
        std::optional<Rgb> c = colours.of(row->value(classField));
        entries[index] = c ? std::optional(RasterDataset::Colour{c->red, c->green, c->blue}) : std::nullopt;
    }
    if (!entries.empty()) raster.writeColourTable(entries);
}

}  // namespace korvane::host
