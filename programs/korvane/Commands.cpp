/*
 * Carries out korvane's subcommands against a host Document. runCommand runs a menu command whose
 * dialogs are driven by a script, by the terminal or by nothing. The data commands add, select,
 * toc and show-table change or print the focused map. Layers named by the user are resolved by
 * findLayer, which tries the exact name first, then "#N", then the data path. describeLayer gives
 * the text that its errors and sharedNameWarnings use to list layers. Names and paths echoed in
 * messages mostly pass through escapeControls so control characters cannot reach the terminal raw.
 */
#include "programs/korvane/Commands.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <istream>
#include <map>
#include <set>

#include <fmt/format.h>

#include "host/Failure.h"
#include "host/Progress.h"
#include "host/Ui.h"
#include "host/map/FeatureLayer.h"
#include "host/map/RasterLayer.h"
#include "host/table/Table.h"
#include "programs/korvane/ShowTable.h"

namespace korvane::app {

namespace h = korvane::host;
namespace sfs = std::filesystem;

namespace {
std::string shown(const std::string& s) { return h::escapeControls(s); }

// position is 0-based and printed 1-based, e.g. "#3 roads (/data/roads.shp)".
std::string describeLayer(const h::LayerPtr& l, size_t position) {
    return fmt::format("#{} {} ({})", position + 1, shown(l->name()), l->path().empty() ? "no file" : shown(l->path()));
}

// An empty path never matches, so layers without files cannot match. weakly_canonical lets paths
// whose tail does not exist still be compared; any error means not the same.
bool samePath(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return false;
    std::error_code ea, eb;
    auto pa = sfs::weakly_canonical(a, ea), pb = sfs::weakly_canonical(b, eb);
    return !ea && !eb && pa == pb;
}

// Says why a command is disabled and what would enable it.
void explainDisabled(h::ICommand& cmd, const h::Document& doc, std::ostream& err) {
    std::string needs;
    // The needs text exists only for commands that also implement ICommandNeeds.
    if (auto* n = dynamic_cast<h::ICommandNeeds*>(&cmd)) needs = n->Needs();
    err << fmt::format("korvane: \"{}\" is not available now (the host shows it disabled): it needs {}.\n",
                             shown(cmd.Caption()), needs.empty() ? "something the current map does not have" : needs);
    auto layers = doc.focusMap()->allLayers();
    if (layers.empty()) {
        err << "  The map has no layers: add one with `korvane add FILE`.\n";
        return;
    }
    // The layer list and selection hint are added only when the needs text mentions the table of
    // contents.
    if (needs.find("table of contents") != std::string::npos) {
        std::string list;
        for (size_t i = 0; i < layers.size(); ++i) list += (i ? ", " : "") + describeLayer(layers[i], i);
        auto sel = doc.selectedLayer();
        err << fmt::format("  {}: select one with `korvane toc LAYER` (layers on the map: {}).\n",
                                 sel ? "The selected layer is " + shown(sel->name()) : "No layer is selected", list);
    }
}
}  // namespace

// An explicit after value wins. For Unsaid, a box stops unless it is a question, an information
// box, or offers two or more answers. A warning with only OK stops; one with Yes/No goes on.
bool isStopMessage(const h::MessageBoxInfo& m) {
    switch (m.after) {
        case h::AfterBox::GoesOn: return false;
        case h::AfterBox::Stops: return true;
        case h::AfterBox::Unsaid: break;
    }
    return m.icon() != h::mb::Question && m.icon() != h::mb::Information && m.answers().size() < 2;
}

// Order matters: a layer literally named "#2" is found by name before position 2 is tried. Path
// matching comes last.
LayerLookup findLayer(const h::Document& doc, const std::string& ref) {
    auto layers = doc.focusMap()->allLayers();
    std::vector<size_t> named;
    for (size_t i = 0; i < layers.size(); ++i)
        if (layers[i]->name() == ref) named.push_back(i);
    if (named.size() == 1) return {layers[named[0]], {}};
    if (named.size() > 1) {
        std::string list;
        for (size_t i : named) list += "\n  " + describeLayer(layers[i], i);
        return {nullptr, fmt::format("{} layers are named \"{}\"; name one by its position (#N) or its path:{}",
                                     named.size(), shown(ref), list)};
    }
    // Requires "#" plus 1 to 8 digits, so stoul cannot overflow. "#0" and numbers past the layer
    // count give the error below. A bare "#" falls through to path matching.
    if (ref.size() > 1 && ref[0] == '#' && ref.size() < 10 &&
        ref.find_first_not_of("0123456789", 1) == std::string::npos) {
        size_t n = std::stoul(ref.substr(1));
        if (n >= 1 && n <= layers.size()) return {layers[n - 1], {}};
        return {nullptr, fmt::format("there is no layer {}: the map has {} layer{}", ref, layers.size(),
                                     layers.size() == 1 ? "" : "s")};
    }
    std::vector<size_t> atPath;
    for (size_t i = 0; i < layers.size(); ++i)
        if (samePath(layers[i]->path(), ref)) atPath.push_back(i);
    if (atPath.size() == 1) return {layers[atPath[0]], {}};
    if (atPath.size() > 1) {
        std::string list;
        for (size_t i : atPath) list += "\n  " + describeLayer(layers[i], i);
        return {nullptr, fmt::format("{} layers show {}; name one by its position (#N):{}", atPath.size(), shown(ref),
                                     list)};
    }
    return {nullptr, fmt::format("no layer \"{}\" on the map", shown(ref))};
}

// Only names that are in NAMES and held by two or more layers get a warning. The std::map yields
// them sorted by name. at[0] is the topmost of the group because indices are pushed in ascending
// order.
std::vector<std::string> sharedNameWarnings(const h::Document& doc, const std::set<std::string>& names) {
    auto layers = doc.focusMap()->allLayers();
    std::map<std::string, std::vector<size_t>> byName;
    for (size_t i = 0; i < layers.size(); ++i) byName[layers[i]->name()].push_back(i);
    std::vector<std::string> out;
    for (auto& [name, at] : byName) {
        if (at.size() < 2 || !names.contains(name)) continue;
        std::string list;
        for (size_t i : at) list += (list.empty() ? "" : ", ") + describeLayer(layers[i], i);
        out.push_back(fmt::format("the map holds {} layers named \"{}\" ({}); the dialogs find a layer by name and "
                                  "use the first, #{}; korvane's commands take a position (#N) or a path",
                                  at.size(), shown(name), list, at[0] + 1));
    }
    return out;
}

// An unknown command and an unreadable script both return ExitBadInput before anything runs. The
// script is registered with the driver before Enabled is asked.
int runCommand(Session& session, const Options& opt) {
    const Console& console = session.console();
    h::ICommand* cmd = session.findCommand(opt.command);
    if (!cmd) {
        console.err << fmt::format("korvane: no command \"{}\" (see korvane menu)\n", shown(opt.command));
        return ExitBadInput;
    }
    auto& driver = session.driver();
    // "-" reads the script from standard input rather than from a file of that name.
    if (opt.script == "-") {
        driver.addScript(console.in, "standard input");
    } else if (!opt.script.empty()) {
        std::error_code ec;
        if (!sfs::is_regular_file(opt.script, ec)) {
            console.err << fmt::format("korvane: cannot read the script {}\n", shown(opt.script));
            return ExitBadInput;
        }
        driver.addScriptFile(opt.script);
    }
    if (!cmd->Enabled()) {
        explainDisabled(*cmd, *session.app().document(), console.err);
        return ExitDisabled;
    }
    // Without a script, a terminal makes the driver interactive. Otherwise a warning is printed
    // and the command runs with no actions read.
    if (opt.script.empty()) {
        if (console.inIsTerminal)
            driver.setInteractive(&console.in);
        else
            console.err << "korvane: standard input is not a terminal and no --script was given: no actions are "
                         "read (dialogs close, input boxes are cancelled, message boxes take their default buttons; "
                         "--script - reads them "
                         "from standard input)\n";
    }
    // After the click, modeless dialogs are driven, then the script is finished, in that order.
    cmd->OnClick();
    driver.driveModeless();
    driver.finishScript();
    return ExitOk;
}

// Subcommands share the Options fields: path serves add and show-table, and layer serves select
// and toc.
void addDataCommands(CLI::App& cli, Options& opt) {
    const char* layerHelp = "The layer: its name, its position as #N (see korvane status) or its data's path";
    auto* add = cli.add_subcommand("add", "Add a shapefile or raster (as a layer) or a dBASE table to the map");
    add->add_option("path", opt.path, "A .shp, .dbf, .tif or .img file, or a GRID folder")->required();
    auto* select = cli.add_subcommand("select", "Select the features of a layer that match a where clause");
    select->add_option("layer", opt.layer, layerHelp)->required();
    select->add_option("where", opt.where, "The where clause (empty: clear the selection)")->required();
    auto* toc = cli.add_subcommand("toc", "Select a layer in the table of contents (empty: none)");
    toc->add_option("layer", opt.layer, layerHelp)->required();
    auto* show = cli.add_subcommand("show-table", "Print a dBASE table, or the attributes of a layer or table of the map");
    show->add_option("table", opt.path, "A .dbf or .shp file, or a layer (name, #N) or table of the map")->required();
}

// Arguments before the subcommand are only matched against subcommand names. After it, the first
// argument starting with a single "-" and a non-digit, whose two-character prefix is neither the
// subcommand's option nor the root's, yields the hint. A "--" ends the search. Example: "korvane
// add -land.shp" gives "korvane add -- -land.shp".
std::string dashNameHint(const CLI::App& cli, int argc, const char* const* argv) {
    const CLI::App* sub = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") return {};
        if (!sub) {
            for (const CLI::App* s : cli.get_subcommands([](const CLI::App*) { return true; }))
                if (s->get_name() == arg) sub = s;
            continue;
        }
        // "-" alone and negative numbers are no options; "--name" is taken
        // for a mistyped long option.
        if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-' || std::isdigit(static_cast<unsigned char>(arg[1])))
            continue;
        // Only the two-character prefix is checked, so "-qx" passes when "-q" is a known option.
        const std::string name = arg.substr(0, 2);
        if (sub->get_option_no_throw(name) || cli.get_option_no_throw(name)) continue;
        std::string line = "korvane";
        for (int j = 1; j < argc; ++j) {
            std::string word = argv[j];
            // Empty words and words holding shell-special characters are wrapped in single quotes
            // so the suggested line can be pasted.
            if (word.empty() || word.find_first_of(" \t'\"\\$`*?[]&|;<>()") != std::string::npos)
                word = "'" + word + "'";
            // The "--" goes directly before the offending word.
            line += (j == i ? " -- " : " ") + word;
        }
        return fmt::format("korvane: \"{}\" is read as an option: put \"--\" before a name that starts with \"-\":\n  {}",
                           h::escapeControls(arg), h::escapeControls(line));
    }
    return {};
}

// The subcommands are tested in order. When none was given, it returns ExitOk without doing
// anything. lookup prints findLayer's problem on failure.
int runDataCommand(CLI::App& cli, Session& session, const Options& opt) {
    auto& doc = *session.app().document();
    std::ostream& out = session.console().out;
    std::ostream& err = session.console().err;
    auto lookup = [&](const std::string& ref) -> h::LayerPtr {
        LayerLookup found = findLayer(doc, ref);
        if (!found.layer) err << "korvane: " << found.problem << "\n";
        return found.layer;
    };
    if (cli.got_subcommand("add")) {
        std::error_code ec;
        // A directory is accepted only when isRasterPath says it is a raster, such as a GRID
        // folder.
        if (!sfs::is_regular_file(opt.path, ec) && !(sfs::is_directory(opt.path, ec) && h::RasterDataset::isRasterPath(opt.path))) {
            err << fmt::format("korvane: cannot read {}{}\n", shown(opt.path),
                                     sfs::exists(opt.path, ec) ? "" : ": there is no such file");
            return ExitBadInput;
        }
        // A raster without a value table gets one, counted from its cells:
        // on a big grid a long pass, shown as a progress line.
        // A pass given up (too many values for a table) leaves its line ended.
        struct Line {
            h::ScriptDriver& driver;
            ~Line() { driver.endProgressLine(); }
        } line{session.driver()};
        bool captioned = false;
        // The caption is emitted once, just before the first share is reported.
        h::ProgressScope progress([&](double share) {
            if (!captioned) line.driver.progressCaption("Building the value table of " + opt.path);
            captioned = true;
            line.driver.progressShare(share);
        });
        // Each of layer, raster and table that openData returns is added, so one call may add more
        // than one.
        h::OpenedData data = h::openData(opt.path);
        if (data.layer) doc.focusMap()->addLayer(data.layer);
        if (data.raster) doc.focusMap()->addLayer(data.raster);
        if (data.table) doc.focusMap()->addTable(data.table);
        return ExitOk;
    }
    if (cli.got_subcommand("select")) {
        h::LayerPtr found = lookup(opt.layer);
        if (!found) return ExitBadInput;
        // A raster layer found by lookup is rejected here.
        auto layer = std::dynamic_pointer_cast<h::FeatureLayer>(found);
        if (!layer) {
            err << fmt::format("korvane: {} is not a feature layer\n", shown(found->name()));
            return ExitBadInput;
        }
        if (opt.where.empty()) {
            layer->clearSelection();
            out << fmt::format("{}: selection cleared\n", shown(layer->name()));
            return ExitOk;
        }
        int64_t n = h::selectWhere(*layer, opt.where);
        out << fmt::format("{}: {} feature{} selected\n", shown(layer->name()), n, n == 1 ? "" : "s");
        return ExitOk;
    }
    if (cli.got_subcommand("toc")) {
        // An empty layer argument clears the table-of-contents selection and prints nothing.
        if (opt.layer.empty()) {
            doc.setSelectedLayer(nullptr);
            return ExitOk;
        }
        h::LayerPtr layer = lookup(opt.layer);
        if (!layer) return ExitBadInput;
        doc.setSelectedLayer(layer);
        out << fmt::format("selected {}\n", shown(layer->name()));
        return ExitOk;
    }
    if (cli.got_subcommand("show-table")) {
        std::error_code ec;
        std::string path = opt.path;
        // Resolves in order: an existing file; a map table of that name, the last match winning
        // because the loop does not stop; then a layer's data path.
        if (!sfs::is_regular_file(path, ec)) {
            path.clear();
            for (auto& t : doc.focusMap()->tables())
                if (t->name() == opt.path) path = t->path();
            if (path.empty()) {
                // A name that reads as a table file and is neither a file nor
                // on the map: say the file is missing rather than the layer.
                std::string ext = sfs::path(opt.path).extension().string();
                std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
                // The missing-file message applies only to a .dbf or .shp name that is not a file
                // and names no layer. Otherwise lookup reports the layer problem.
                if ((ext == ".dbf" || ext == ".shp") && !findLayer(doc, opt.path).layer && !sfs::exists(opt.path, ec)) {
                    err << fmt::format("korvane: cannot read {}: there is no such file, and no layer or table "
                                             "of that name on the map\n", shown(opt.path));
                    return ExitBadInput;
                }
                h::LayerPtr layer = lookup(opt.path);
                if (!layer) return ExitBadInput;
                path = layer->path();
                if (path.empty()) {
                    err << fmt::format("korvane: the layer {} has no data file\n", shown(layer->name()));
                    return ExitBadInput;
                }
            }
        }
        auto table = h::Table::open(path);
        printTable(*table, out);
        return ExitOk;
    }
    return ExitOk;
}

// The returned opener keeps a reference to err, so err must outlive it. Only feature and raster
// kinds with a path are opened. A Failure is reported and yields null; other exceptions pass
// through. The stored name replaces the one the opened layer had.
LayerOpener layerOpener(std::ostream& err) {
    return [&err](const std::string& name, const std::string& path, h::LayerKind kind) -> h::LayerPtr {
        if ((kind != h::LayerKind::Feature && kind != h::LayerKind::Raster) || path.empty()) return nullptr;
        try {
            h::LayerPtr layer;
            if (kind == h::LayerKind::Raster) layer = h::openRasterLayer(path);
            else layer = h::openFeatureLayer(path);
            layer->setName(name);
            return layer;
        } catch (const h::Failure& f) {
            err << fmt::format("korvane: layer \"{}\" is not available: {}\n", shown(name),
                                     shown(f.description()));
            return nullptr;
        }
    };
}

// Layers that are not rasters, or whose raster is null, are skipped. When there is no value table,
// the raster's table status is printed if it has one.
void printRasterDetails(const h::Document& doc, std::ostream& out) {
    for (auto& l : doc.focusMap()->allLayers()) {
        auto rl = std::dynamic_pointer_cast<h::RasterLayer>(l);
        if (!rl || !rl->raster()) continue;
        auto& r = *rl->raster();
        std::string table;
        if (auto t = r.attributeTable())
            table = fmt::format("value table {} ({} rows)", t->path(), t->rowCount());
        else
            table = r.tableStatus().empty() ? "no value table" : r.tableStatus();
        out << fmt::format("raster {}: {} x {} cells, cell size {} x {}, {}, {}\n", l->name(), r.width(), r.height(),
                           r.cellSizeX(), r.cellSizeY(), h::pixelTypeName(r.pixelType()), table);
        if (const auto& uv = rl->renderer()) {
            out << fmt::format("  renderer unique values of {}: {} classes\n", h::escapeControls(uv->field),
                               uv->classes.size());
            for (const auto& c : uv->classes)
                out << fmt::format("    {} {}\n", h::rgbText(c.colour), h::escapeControls(c.label));
        }
    }
}

}  // namespace korvane::app
