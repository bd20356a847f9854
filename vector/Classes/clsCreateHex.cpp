/*
 * Makes a layer of hexagon regions over the selected feature layer by running an external builder
 * program and loading what it writes. The click asks for area and offset and checks that the
 * layer's name leads to its own shapefile. CreateHex then picks free output and log names through
 * MakeFileName, runs the builder and reads a one-character result code from the log. Only on
 * success does it return the output path, which the click opens and adds to the map; every other
 * outcome yields an empty string after its message.
 */
#include "vector/Classes/clsCreateHex.h"

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "host/Failure.h"
#include "host/System.h"
#include "host/Ui.h"
#include "host/map/FeatureLayer.h"
#include "host/table/Workspace.h"
#include "shared/App.h"
#include "shared/ErrorHandling.h"
#include "shared/modMisc.h"
#include "vector/Modules/modMisc.h"

KV_MODULE("Classes/clsCreateHex");

namespace kv {

namespace h = korvane::host;

namespace {

constexpr int32_t kInputPastEndOfFile = 62;
const char* kBuilder = "hex";

std::string doubleQuoted(const std::string& s) { return "\"" + s + "\""; }

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
    // Each search resumes after the inserted text, so a replacement that contains the searched
    // text is not replaced again; "a.s" with ".s" to "_Z" gives "a_Z".
    for (size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size())) s.replace(i, from.size(), to);
}

// Without any '/', the folder part is empty and the name part is the whole path; "/d/hex.shp"
// splits into "/d" and "hex.shp".
std::string beforeLastSlash(const std::string& path) {
    auto i = path.rfind('/');
    return i == std::string::npos ? std::string() : path.substr(0, i);
}

std::string afterLastSlash(const std::string& path) {
    auto i = path.rfind('/');
    return i == std::string::npos ? path : path.substr(i + 1);
}

// The builder's messages by result code ('0' to '6'); '7' is success.
const char* ResultMessage(char code) {
    // Any code outside '0' to '6', success included, gets no message.
    switch (code) {
        case '0': return "Cannot open input .SHP file";
        case '1': return "Hexagon area larger than coverage bounding box - try a smaler area";
        case '2': return "Cannot open output .SHP file";
        case '3': return "Cannot open output .DBF file";
        case '4': return "Cannot open output .SHX file";
        case '5': return "System limitation of 10,000,000 hexagons exceeded - try larger area";
        case '6': return "Could not allocate sufficient memory to complete this process";
        default: return nullptr;
    }
}

// A name for the builder's input path that leads elsewhere than the layer's
// own shapefile: a folder step or a character no file name of the folder
// should hold, or another file that is there.
bool LeadsElsewhere(const std::string& name, const std::string& input, const std::string& own) {
    // Separators, a parent step or control characters refuse the name before the file system is
    // asked.
    if (name.find_first_of("/\\") != std::string::npos || name.find("..") != std::string::npos) return true;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f) return true;
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present and goes on to
    // the comparison.
    if (!std::filesystem::exists(std::filesystem::symlink_status(input, ec))) return false;   // the builder says so
    // When equivalent cannot compare the two, it yields false through the error code, so the name
    // is refused.
    return !std::filesystem::equivalent(input, own, ec);
}

// A name taken by anything, a link that leads nowhere too: the builder
// makes its files new and follows no link.
bool NameTaken(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace

// Accepts an optional sign, at least one digit with at most one point, and an optional exponent
// with at least one digit, with spaces or tabs allowed around it; " -.5 " and "2e+3" pass, while
// ".", "1e" and "1.2.3" fail because the scan must reach the trimmed end.
bool IsNumericAnswer(const std::string& text) {
    size_t i = text.find_first_not_of(" \t");
    size_t end = text.find_last_not_of(" \t");
    if (i == std::string::npos) return false;
    ++end;
    if (text[i] == '+' || text[i] == '-') ++i;
    size_t digits = 0;
    bool point = false;
    for (; i < end && (std::isdigit(static_cast<unsigned char>(text[i])) || (text[i] == '.' && !point)); ++i) {
        if (text[i] == '.')
            point = true;
        else
            ++digits;
    }
    if (digits == 0) return false;
    if (i < end && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < end && (text[i] == '+' || text[i] == '-')) ++i;
        size_t expDigits = 0;
        for (; i < end && std::isdigit(static_cast<unsigned char>(text[i])); ++i) ++expDigits;
        if (expDigits == 0) return false;
    }
    return i == end;
}

// Every ".S" becomes "_Z", or every ".s" when there is no ".S", and the result is quoted:
// /d/plots.shp gives /d/plots_Zhp in double quotes.
std::string HexInputArgument(const std::string& inputShapefile) {
    std::string arg = inputShapefile;
    replaceAll(arg, arg.find(".S") != std::string::npos ? ".S" : ".s", "_Z");
    return doubleQuoted(arg);
}

clsCreateHex::clsCreateHex()
    : VectorCommand(kvModulePath_, "CreateHexRegions", "Make Hexagon Regions", EnabledRule::LayerSelected) {}

void clsCreateHex::clickWithoutDialog() {
    KV_PROCEDURE("ICommand_OnClick", TopLevel).run([&] {
        KV_LINE;
        if (!hook()) h::failObjectNotSet();
        KV_LINE;
        CheckAndSetMapUnits(hook());
        KV_LINE;
        // The cast leaves null for a selected layer that is not a feature layer, so it gets the
        // same message as no selection.
        auto layer = std::dynamic_pointer_cast<h::FeatureLayer>(hook()->document()->selectedLayer());
        if (!layer) {
            KV_LINE;
            MsgBox("One layer, and only one, needs to be selected (highlighted).", h::mb::Exclamation,
                   "Cannot create Hexagons");
            return;
        }
        // A prompt whose answer is no number ends the click.
        auto ask = [&](const char* prompt, const char* title, const char* defaultText, std::string* answer) {
            KV_LINE;
            *answer = h::InputBox(prompt, title, defaultText);
            if (IsNumericAnswer(*answer)) return true;
            KV_LINE;
            MsgBox("Numbers are the only valid input", h::mb::OKOnly, "Bad data type");
            return false;
        };
        std::string area, offset;
        // The answers reach the builder's command line as typed, so only text IsNumericAnswer
        // accepts gets there.
        if (!ask("Area of hexagons in hectares?", "Making Hexagons...", "100", &area)) return;
        if (!ask("Offset for making hexagon?  In range 0.0 - 1.0", "Assigning Offset...", "0.5", &offset)) return;
        // The layer's name stands for its shapefile's name. A name that
        // leads to another file (another folder, another shapefile) would
        // have the builder read that one and write beside it: refused.
        KV_LINE;
        // input is the path the builder will read, own the feature class's path; the check
        // compares them.
        std::string input = layer->featureClass()->workspacePath() + "/" + layer->name() + ".shp";
        const std::string own = layer->featureClass()->path();
        if (LeadsElsewhere(layer->name(), input, own)) {
            KV_LINE;
            h::ui().inputRefused(fmt::format(
                "Make Hexagon Regions: the layer \"{}\" does not name its own shapefile {}: its name leads to {}; "
                "nothing is written (the layer's name stands for its shapefile's name)",
                layer->name(), own, input));
            return;
        }
        KV_LINE;
        std::string made = CreateHex(input, area, offset);
        // An empty result means CreateHex has already shown why nothing was made.
        if (made.empty()) return;

        KV_LINE;
        // The output path is split into its folder, opened as a shapefile workspace, and its file
        // name, opened as the feature class.
        auto ws = h::ShapefileWorkspace::open(beforeLastSlash(made));
        KV_LINE;
        auto fc = ws.openFeatureClass(afterLastSlash(made));
        KV_LINE;
        auto hexLayer = std::make_shared<h::FeatureLayer>(fc, fc->name());
        hexLayer->setVisible(true);
        KV_LINE;
        Map()->addLayer(hexLayer);
    });
}

std::string clsCreateHex::CreateHex(const std::string& inputShapefile, const std::string& area,
                                    const std::string& offset) {
    std::string result;
    KV_PROCEDURE("CreateHex", TopLevel).run([&] {
        KV_LINE;
        const std::string builder = App::Path() + "/" + kBuilder;
        if (!h::fs::FileExists(builder)) {
            KV_LINE;
            MsgBox(App::Path() + "/" + kBuilder + " could not be found.  Cannot create hexes.", h::mb::OKOnly,
                   "Missing Component");
            return;
        }
        KV_LINE;
        const std::string inputArg = HexInputArgument(inputShapefile);
        const std::string folder = beforeLastSlash(inputShapefile);
        KV_LINE;
        const std::string output = MakeFileName(folder, "hex", "shp");
        // No folder: MakeFileName has said so; the builder is not started.
        if (output.empty()) return;
        // Only the extension goes: a folder named "x.shp..." stays as it is.
        const std::string outputArg = doubleQuoted(output.substr(0, output.size() - 4));
        KV_LINE;
        // The log is chosen after the output name, in the same folder; the builder writes its
        // result code there.
        const std::string log = MakeFileName(folder, "error", "log");
        if (log.empty()) return;

        KV_LINE;
        // Arguments are builder, input, output without extension, log, area and offset; paths are
        // quoted, the two numbers are not.
        h::Shell().Run(doubleQuoted(builder) + " " + inputArg + " " + outputArg + " " + doubleQuoted(log) + " " + area + " " +
                           offset,
                       1, true);

        KV_LINE;
        if (!h::fs::FileExists(log)) h::fail(h::err::FileNotFound, "Korvane", "File not found: " + log);
        KV_LINE;
        const std::string text = h::fs::ReadAll(log);
        if (text.empty()) {
            // An empty log is no answer; it goes all the same.
            KV_LINE;
            h::fs::DeleteFile(log, true);
            h::fail(kInputPastEndOfFile, "Korvane", "Input past end of file");
        }
        const char code = text[0];
        if (const char* message = ResultMessage(code)) {
            KV_LINE;
            MsgBox(message, h::mb::OKOnly);
        }
        KV_LINE;
        // The log goes whatever the code, shown or not.
        h::fs::DeleteFile(log, true);
        // Only '7' returns the output path; an unknown code returns empty without a message.
        if (code == '7') result = output;
    });
    return result;
}

// Returns folder/base.extension if that name is free, otherwise the first free
// folder/baseN.extension counting from 2; with hex.shp and hex2.shp taken it returns hex3.shp. A
// missing folder is reported and gives an empty string.
std::string clsCreateHex::MakeFileName(const std::string& folder, const std::string& base,
                                       const std::string& extension) {
    std::string result;
    KV_PROCEDURE("MakeFileName", TopLevel).run([&] {
        KV_LINE;
        if (!h::fs::FolderExists(folder)) {
            KV_LINE;
            MsgBox("Folder " + folder + " does not exist.  Cannot build hexes", h::mb::OKOnly);
            return;
        }
        KV_LINE;
        std::string path = folder + "/" + base + "." + extension;
        if (!NameTaken(path)) {
            result = path;
            return;
        }
        // The counter is a 16-bit number: past its top the search fails.
        for (int32_t n = 2;; ++n) {
            KV_LINE;
            // 32767 is the last number tried; the next one fails with Overflow instead of
            // returning.
            if (n > std::numeric_limits<int16_t>::max()) h::fail(h::err::Overflow, "Korvane", "Overflow");
            path = folder + "/" + base + std::to_string(n) + "." + extension;
            if (!NameTaken(path)) {
                result = path;
                return;
            }
        }
    });
    return result;
}

}  // namespace kv
