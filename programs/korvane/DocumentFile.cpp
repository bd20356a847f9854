#include "programs/korvane/DocumentFile.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host/Failure.h"
#include "host/FileReplace.h"
#include "host/Ui.h"
#include "host/map/RasterLayer.h"

namespace korvane::app {

using nlohmann::json;
namespace h = korvane::host;

namespace {
constexpr int64_t kDocumentVersion = 1;

json valueToJson(const h::Value& v) {
    if (h::isNull(v)) return nullptr;
    if (auto* t = std::get_if<std::string>(&v)) return *t;
    if (auto* i = std::get_if<int32_t>(&v)) return *i;
    if (std::holds_alternative<h::Date>(v)) return h::toText(v);
    return h::toDouble(v);
}

h::Value valueFromJson(const json& j) {
    if (j.is_string()) return h::Value(j.get<std::string>());
    if (j.is_number_integer() && j.get<int64_t>() >= INT32_MIN && j.get<int64_t>() <= INT32_MAX)
        return h::Value(static_cast<int32_t>(j.get<int64_t>()));
    if (j.is_number()) return h::Value(j.get<double>());
    return h::Value();
}

json rendererToJson(const h::UniqueValueRenderer& r) {
    json classes = json::array();
    for (const auto& c : r.classes)
        classes.push_back({{"value", valueToJson(c.value)}, {"label", c.label}, {"colour", h::rgbText(c.colour)}});
    return {{"type", "uniqueValue"}, {"field", r.field}, {"classes", classes}};
}

// A renderer stored by another version, or damaged, is left out: the layer
// is drawn by default.
std::optional<h::UniqueValueRenderer> rendererFromJson(const json& j) {
    // A text member of an object: empty when absent, nullopt when not a text.
    auto textOf = [](const json& o, const char* key) -> std::optional<std::string> {
        auto it = o.find(key);
        if (it == o.end()) return std::string();
        if (!it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    if (!j.is_object() || textOf(j, "type") != "uniqueValue" || !j.contains("classes") || !j["classes"].is_array())
        return std::nullopt;
    h::UniqueValueRenderer r;
    auto field = textOf(j, "field");
    if (!field) return std::nullopt;
    r.field = *field;
    for (const json& c : j["classes"]) {
        if (!c.is_object()) return std::nullopt;
        auto colourText = textOf(c, "colour");
        auto label = textOf(c, "label");
        auto colour = colourText ? h::rgbFromText(*colourText) : std::nullopt;
        if (!colour || !label) return std::nullopt;
        r.classes.push_back({valueFromJson(c.value("value", json())), *label, *colour});
    }
    return r;
}

json layerToJson(const h::LayerPtr& l) {
    json j = {{"name", l->name()}, {"kind", h::layerKindName(l->kind())}, {"path", l->path()},
              {"visible", l->visible()}};
    if (auto sel = l->selectedIds()) j["selection"] = *sel;
    if (!l->fieldAliases().empty()) j["aliases"] = l->fieldAliases();
    if (auto r = std::dynamic_pointer_cast<h::RasterLayer>(l); r && r->renderer())
        j["renderer"] = rendererToJson(*r->renderer());
    if (auto g = std::dynamic_pointer_cast<h::GroupLayer>(l)) {
        j["layers"] = json::array();
        for (auto& c : g->layers()) j["layers"].push_back(layerToJson(c));
    }
    return j;
}

// A kept line as JSON: its text, or, for bytes that JSON cannot hold as
// text (not UTF-8: a query-set file written elsewhere), {"hex": ...} of them.
json lineToJson(const std::string& line) {
    try {
        (void)json(line).dump();
        return line;
    } catch (const json::exception&) {
    }
    std::string hex;
    for (unsigned char c : line) hex += fmt::format("{:02x}", c);
    return {{"hex", hex}};
}

std::optional<std::string> lineFromJson(const json& j) {
    if (j.is_string()) return j.get<std::string>();
    if (!j.is_object() || !j.contains("hex") || !j["hex"].is_string()) return std::nullopt;
    const std::string hex = j["hex"].get<std::string>();
    auto nibble = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) ? std::stoi(std::string(1, c), nullptr, 16) : -1; };
    if (hex.size() % 2) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

// How deep group layers may be nested in a document: deeper ones are
// refused as no document of Korvane's. (Each level is two levels of JSON,
// the layer and its list; a renderer inside a layer takes four more.)
constexpr int kMaxGroupDepth = 100;
constexpr int kMaxJsonDepth = 2 * kMaxGroupDepth + 12;

// Reads a document's JSON, checking each item's type as it goes: an item
// that is not what a document holds is refused, naming the document and
// the item, before anything of it is used.
class DocumentReader {
public:
    // Layers are made by `opener`, or, without one, stand for their files
    // without opening them.
    DocumentReader(const std::string& path, const LayerOpener* opener) : path_(path), opener_(opener) {}

    // What a JSON item is, in the words of the messages.
    static std::string kindOf(const json& j) {
        switch (j.type()) {
            case json::value_t::object: return "an object";
            case json::value_t::array: return "a list";
            case json::value_t::string: return "a text";
            case json::value_t::boolean: return "true or false";
            case json::value_t::null: return "null";
            default: return j.is_number() ? "the number " + j.dump() : "something else";
        }
    }

    [[noreturn]] void refuse(const std::string& why) const {
        h::fail(h::err::HostGeneric, "korvane",
                fmt::format("{} is not a Korvane map document: {}.", path_, why));
    }

    // The member `key` of an object, nullptr when it has none.
    static const json* member(const json& object, const char* key) {
        auto it = object.find(key);
        return it == object.end() ? nullptr : &*it;
    }

    const json& object(const json& j, const std::string& where) const {
        if (!j.is_object()) refuse(fmt::format("{} is {}, not an object", where, kindOf(j)));
        return j;
    }

    // A list; an absent one is empty.
    const json& list(const json& object, const char* key, const std::string& where) const {
        static const json empty = json::array();
        const json* j = member(object, key);
        if (!j) return empty;
        if (!j->is_array()) refuse(fmt::format("{}.{} is {}, not a list", where, key, kindOf(*j)));
        return *j;
    }

    // A text; an absent one is `otherwise`. A name or path holding a NUL
    // byte would name another file: it is refused.
    std::string text(const json& object, const char* key, const std::string& where,
                     const std::string& otherwise = "") const {
        const json* j = member(object, key);
        if (!j) return otherwise;
        if (!j->is_string()) refuse(fmt::format("{}.{} is {}, not a text", where, key, kindOf(*j)));
        std::string t = j->get<std::string>();
        if (t.find('\0') != std::string::npos) refuse(fmt::format("{}.{} holds a NUL byte", where, key));
        return t;
    }

    bool flag(const json& object, const char* key, const std::string& where, bool otherwise) const {
        const json* j = member(object, key);
        if (!j) return otherwise;
        if (!j->is_boolean()) refuse(fmt::format("{}.{} is {}, not true or false", where, key, kindOf(*j)));
        return j->get<bool>();
    }

    // A whole number from 0 up to `most`; an absent one is 0.
    int64_t count(const json& object, const char* key, const std::string& where, int64_t most) const {
        const json* j = member(object, key);
        if (!j) return 0;
        if (j->is_number_unsigned() && j->get<uint64_t>() <= static_cast<uint64_t>(most))
            return static_cast<int64_t>(j->get<uint64_t>());
        if (j->is_number_integer() && j->get<int64_t>() >= 0 && j->get<int64_t>() <= most) return j->get<int64_t>();
        refuse(fmt::format("{}.{} is {}, not a whole number from 0 to {}", where, key, kindOf(*j), most));
    }

    h::LayerPtr layer(const json& j, const std::string& where, int depth) const {
        object(j, where);
        const auto kind = h::layerKindFromName(text(j, "kind", where, "other"));
        const std::string name = text(j, "name", where);
        const std::string path = text(j, "path", where);
        h::LayerPtr l;
        if (kind == h::LayerKind::Group) {
            if (depth >= kMaxGroupDepth)
                refuse(fmt::format("its group layers are nested more than {} deep", kMaxGroupDepth));
            auto g = std::make_shared<h::GroupLayer>(name, path);
            const json& inner = list(j, "layers", where);
            for (size_t i = 0; i < inner.size(); ++i)
                g->layers().push_back(layer(inner[i], fmt::format("{}.layers[{}]", where, i), depth + 1));
            l = g;
        } else {
            l = opener_ && *opener_ ? (*opener_)(name, path, kind) : nullptr;
            if (!l) l = std::make_shared<h::RegisteredLayer>(name, path, kind);
        }
        l->setVisible(flag(j, "visible", where, true));
        if (auto r = std::dynamic_pointer_cast<h::RasterLayer>(l); r && member(j, "renderer"))
            r->setRenderer(rendererFromJson(j["renderer"]));
        if (const json* sel = member(j, "selection")) {
            if (!sel->is_array()) refuse(fmt::format("{}.selection is {}, not a list", where, kindOf(*sel)));
            std::vector<int64_t> ids;
            for (const json& id : *sel) {
                if (!id.is_number_integer())
                    refuse(fmt::format("{}.selection holds {}, not a feature's number", where, kindOf(id)));
                ids.push_back(id.get<int64_t>());
            }
            l->restoreSelectedIds(ids);
        }
        if (const json* aliases = member(j, "aliases"); aliases && aliases->is_object())
            for (auto& [field, alias] : aliases->items())
                if (alias.is_string()) l->setFieldAlias(field, alias.get<std::string>());
        return l;
    }

private:
    const std::string& path_;
    const LayerOpener* opener_;
};

// Whether a JSON text nests deeper than kMaxJsonDepth, found in one pass
// without building anything (a text that is no JSON is left to the parser).
class NestingCheck : public nlohmann::json_sax<json> {
public:
    bool tooDeep = false;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return leave(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool enter() {
        tooDeep = ++depth_ > kMaxJsonDepth;
        return !tooDeep;
    }
    bool leave() {
        --depth_;
        return true;
    }
    int depth_ = 0;
};

// What a document holds for its focused map.
struct Contents {
    int32_t mapUnits = 0;
    int32_t distanceUnits = 0;
    std::vector<h::LayerPtr> layers;
    std::vector<h::StandaloneTablePtr> tables;
    std::string selected;
    const json* selectedAt = nullptr;
};

Contents readContents(const json& j, const DocumentReader& read) {
    Contents c;
    const json& maps = read.list(j, "maps", "the document");
    static const json noMap = json::object();
    const json& m = maps.empty() ? noMap : read.object(maps[0], "maps[0]");
    constexpr int64_t kMostUnits = INT32_MAX;
    c.mapUnits = static_cast<int32_t>(read.count(m, "mapUnits", "maps[0]", kMostUnits));
    c.distanceUnits = static_cast<int32_t>(read.count(m, "distanceUnits", "maps[0]", kMostUnits));
    const json& tables = read.list(m, "tables", "maps[0]");
    for (size_t i = 0; i < tables.size(); ++i) {
        const std::string where = fmt::format("maps[0].tables[{}]", i);
        const json& t = read.object(tables[i], where);
        c.tables.push_back(std::make_shared<h::StandaloneTable>(read.text(t, "name", where), read.text(t, "path", where)));
    }
    c.selected = read.text(j, "tocSelected", "the document");
    c.selectedAt = DocumentReader::member(j, "tocSelectedPosition");
    const json& layers = read.list(m, "layers", "maps[0]");
    c.layers.reserve(layers.size());
    for (size_t i = 0; i < layers.size(); ++i)
        c.layers.push_back(read.layer(layers[i], fmt::format("maps[0].layers[{}]", i), 0));
    return c;
}
}  // namespace

h::DocumentPtr DocumentFile::load(const std::string& path, const LayerOpener& opener) {
    auto doc = std::make_shared<h::Document>();
    loadInto(*doc, path, opener);
    return doc;
}

void DocumentFile::loadInto(h::Document& into, const std::string& path, const LayerOpener& opener) {
    h::Document* doc = &into;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return;
    const DocumentReader read(path, nullptr);
    std::ifstream f(path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(f), {}};
    // Nesting is bounded before anything is built: a document holds no more,
    // and whatever reads it may then go as deep.
    NestingCheck nesting;
    json::sax_parse(text, &nesting, json::input_format_t::json, false);
    if (nesting.tooDeep)
        read.refuse(fmt::format("it is nested more than {} levels deep (group layers more than {} deep)",
                                kMaxJsonDepth, kMaxGroupDepth));
    json j;
    try {
        j = json::parse(text);
    } catch (const json::exception& e) {
        h::fail(h::err::HostGeneric, "korvane", fmt::format("{} is not a Korvane map document ({}).", path, e.what()));
    }
    // A document of another version is refused, never read in part and
    // written back without what this version does not know.
    const json* version = j.is_object() ? DocumentReader::member(j, "korvaneDocument") : nullptr;
    if (!version)
        h::fail(h::err::HostGeneric, "korvane", fmt::format("{} is not a Korvane map document.", path));
    if (!version->is_number_integer() || version->get<int64_t>() != kDocumentVersion)
        h::fail(h::err::HostGeneric, "korvane",
                fmt::format("{} is a Korvane map document of version {}, which this korvane (version {}) does not "
                            "read; it is left as it is.",
                            path, version->dump(), kDocumentVersion));
    // Everything is read and checked before the document is touched, and
    // before any layer's data is opened (which may write a raster's value
    // table): once without the data, then for good.
    Contents contents;
    try {
        readContents(j, DocumentReader(path, nullptr));
        contents = readContents(j, DocumentReader(path, &opener));
    } catch (const json::exception& e) {
        read.refuse(e.what());
    }
    const auto& [mapUnits, distanceUnits, layers, tables, selected, selectedAt] = contents;

    h::MapPtr map = doc->focusMap();
    map->clearLayers();
    for (auto t : std::vector<h::StandaloneTablePtr>(map->tables())) map->removeTable(t);
    map->setMapUnits(mapUnits);
    map->setDistanceUnits(distanceUnits);
    // Stored top first; adding puts each new layer on top, so add bottom first.
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) map->addLayer(*it);
    for (auto& t : tables) map->addTable(t);
    // The lines libraries keep with the document; a list with an entry that
    // does not read is left out whole.
    if (const json* kept = DocumentReader::member(j, "kept"); kept && kept->is_object())
        for (auto& [name, lines] : kept->items()) {
            if (!lines.is_array()) continue;
            std::vector<std::string> read;
            for (const json& l : lines)
                if (auto line = lineFromJson(l)) read.push_back(std::move(*line));
            if (read.size() == lines.size()) doc->setKeptLines(name, std::move(read));
        }
    // The selected layer by its position, which its name must confirm.
    auto all = map->allLayers();
    if (!selected.empty() && selectedAt && selectedAt->is_number_unsigned()) {
        size_t at = selectedAt->get<size_t>();
        if (at < all.size() && all[at]->name() == selected) doc->setSelectedLayer(all[at]);
    } else if (!selected.empty()) {
        // Written before positions were stored: only a name no other layer has.
        std::vector<h::LayerPtr> named;
        for (auto& l : all)
            if (l->name() == selected) named.push_back(l);
        if (named.size() == 1) doc->setSelectedLayer(named[0]);
    }
}

namespace {

// The first text of `j` (a key or a value) that is not UTF-8, such as a file
// name the system holds as other bytes.
std::optional<std::string> firstNonUtf8(const json& j) {
    const auto utf8 = [](const std::string& text) {
        try {
            (void)json(text).dump();
            return true;
        } catch (const json::type_error&) {
            return false;
        }
    };
    if (j.is_string()) {
        const auto& text = j.get_ref<const std::string&>();
        return utf8(text) ? std::nullopt : std::optional<std::string>(text);
    }
    if (j.is_structured())
        for (const auto& item : j.items()) {
            if (!utf8(item.key())) return item.key();
            if (auto text = firstNonUtf8(item.value())) return text;
        }
    return std::nullopt;
}

// The document's text. A map document holds its names as UTF-8: a name that
// is not (a file named in another encoding) is refused, named, and nothing
// is written; it is never stored altered.
std::string documentText(const json& j) {
    try {
        return j.dump(2) + "\n";
    } catch (const json::type_error&) {
        h::fail(h::err::HostInvalidArg, "korvane",
                "the name " + firstNonUtf8(j).value_or("?") +
                    " is not UTF-8 text, which is all a map document holds; rename the file to use it");
    }
}

}  // namespace

void DocumentFile::save(const h::Document& doc, const std::string& path) {
    json maps = json::array();
    for (auto& m : doc.maps()) {
        json jm = {{"name", m->name()}, {"mapUnits", m->mapUnits()}, {"distanceUnits", m->distanceUnits()}};
        jm["layers"] = json::array();
        for (auto& l : m->layers()) jm["layers"].push_back(layerToJson(l));
        jm["tables"] = json::array();
        for (auto& t : m->tables()) jm["tables"].push_back({{"name", t->name()}, {"path", t->path()}});
        maps.push_back(jm);
    }
    json j = {{"korvaneDocument", kDocumentVersion}, {"maps", maps}};
    if (!doc.allKeptLines().empty()) {
        json kept = json::object();
        for (const auto& [name, lines] : doc.allKeptLines()) {
            json a = json::array();
            for (const std::string& l : lines) a.push_back(lineToJson(l));
            kept[name] = a;
        }
        j["kept"] = kept;
    }
    if (auto sel = doc.selectedLayer()) {
        auto all = doc.focusMap()->allLayers();
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i] == sel) {
                j["tocSelected"] = sel->name();
                j["tocSelectedPosition"] = i;
            }
    }
    // Written whole under a marked temporary name, then renamed over the old
    // document: a failure or a kill leaves the old one as it was.
    try {
        h::replaceFileContents(path, documentText(j), h::NamedBy::User);
    } catch (const h::Failure& f) {
        h::fail(f.number(), "korvane",
                fmt::format("The map document {} could not be saved ({}); the stored one is kept.", path,
                            f.description()));
    }
}

std::vector<std::string> documentItems(const h::Document& doc) {
    std::vector<std::string> items;
    auto map = doc.focusMap();
    for (auto& l : map->allLayers()) {
        items.push_back(fmt::format("layer {} ({}, {})", h::escapeControls(l->name()), h::layerKindName(l->kind()),
                                    l->path().empty() ? "no file" : h::escapeControls(l->path())));
        for (auto& [field, alias] : l->fieldAliases())
            items.push_back(fmt::format("  alias {} = {}", h::escapeControls(field), h::escapeControls(alias)));
    }
    for (auto& t : map->tables())
        items.push_back(fmt::format("table {} ({})", h::escapeControls(t->name()), h::escapeControls(t->path())));
    items.push_back(fmt::format("map units {} ({})", h::unitName(map->mapUnits()), map->mapUnits()));
    return items;
}

std::vector<std::string> documentChanges(const std::vector<std::string>& before, const std::vector<std::string>& after) {
    auto isUnits = [](const std::string& s) { return s.rfind("map units ", 0) == 0; };
    // Items compare as a multiset: a table added a second time under the
    // same name and path is a change like the first.
    std::map<std::string, int> left;
    for (auto& b : before) ++left[b];
    std::vector<std::string> out;
    for (auto& a : after)
        if (left[a]-- <= 0) out.push_back((isUnits(a) ? "~ " : "+ ") + a);
    std::map<std::string, int> kept;
    for (auto& a : after) ++kept[a];
    for (auto& b : before)
        if (!isUnits(b) && kept[b]-- <= 0) out.push_back("- " + b);
    return out;
}

}  // namespace korvane::app
