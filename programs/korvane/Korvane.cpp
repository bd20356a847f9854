#include "programs/korvane/Korvane.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "host/Application.h"
#include "host/Failure.h"
#include "host/FileReplace.h"
#include "host/Interrupt.h"
#include "host/Notice.h"
#include "host/OutputLock.h"
#include "host/Ui.h"
#include "programs/korvane/Commands.h"
#include "programs/korvane/DocumentFile.h"
#include "programs/korvane/DrawCommand.h"
#include "programs/korvane/Session.h"

namespace h = korvane::host;
using namespace korvane::app;

namespace {
// For one run, the host's notices (a wait for another run's turn on an
// output, and its end) go to the run's error stream as korvane's own lines.
class NoticesTo {
public:
    explicit NoticesTo(std::ostream& err)
        : before_(h::notice::setSink([&err](std::string_view text) { err << "korvane: " << text << "\n"; })) {}
    ~NoticesTo() { h::notice::setSink(std::move(before_)); }
    NoticesTo(const NoticesTo&) = delete;
    NoticesTo& operator=(const NoticesTo&) = delete;

private:
    h::notice::Sink before_;
};

std::string defaultDocument() {
    if (const char* d = std::getenv("KORVANE_DOC"); d && *d) return d;
    return "korvane-document.json";
}

// Prints what a command changed in the document: items are compared as a
// multiset, so that a second layer of the same file is listed too.
void printChanges(const std::vector<std::string>& before, const std::vector<std::string>& after, std::ostream& out) {
    for (auto& line : documentChanges(before, after)) out << line << "\n";
}

std::map<std::string, size_t> layerNameCounts(const h::Document& doc) {
    std::map<std::string, size_t> counts;
    for (auto& layer : doc.focusMap()->allLayers()) ++counts[layer->name()];
    return counts;
}

// Warns when the command left a layer name shared by more layers than before:
// a shared name is told once, when it arises, not on every later command.
void warnNewSharedNames(const h::Document& doc, std::map<std::string, size_t> before, const Console& console) {
    std::set<std::string> arisen;
    for (auto& [name, count] : layerNameCounts(doc))
        if (count >= 2 && count > before[name]) arisen.insert(name);
    if (arisen.empty()) return;
    // What was printed so far comes first, also when both streams go to one pipe.
    console.out.flush();
    for (auto& w : sharedNameWarnings(doc, arisen)) console.err << "korvane: warning: " << w << "\n";
}

// Saves the document; a failure leaves the stored one and is reported. The
// save commits the run's work: a signal (or a closed output) that arrives
// while it is under way waits for its end, and once the document is saved
// the run ends as it would have without it, not by the signal.
bool saveDocument(const h::Document& doc, const std::string& path, std::ostream& err) {
    const h::interrupt::CommitSection commit;
    try {
        DocumentFile::save(doc, path);
        h::interrupt::markCommitted();
        return true;
    } catch (const h::Failure& f) {
        err << "korvane: " << h::escapeControls(f.description()) << "\n";
    } catch (const std::exception& e) {
        err << "korvane: the map document " << h::escapeControls(path) << " could not be saved: " << e.what() << "\n";
    }
    return false;
}

// Leaves the host as it found it however the run ends: no UI driver (the
// session's is gone), the application started over, no failed writes
// noted; the next run in this process begins where a new process would.
struct HostStartsOver {
    HostStartsOver() = default;
    HostStartsOver(const HostStartsOver&) = delete;
    HostStartsOver& operator=(const HostStartsOver&) = delete;
    ~HostStartsOver() {
        h::setUi(nullptr);
        h::Application::instance().startOver();
        h::clearFailedWrites();
    }
};
}  // namespace

namespace korvane::app {

int runKorvane(const std::vector<std::string>& args, const Console& console, const std::string& programFolder) {
    h::interrupt::runBegins();
    const HostStartsOver startsOver;
    const NoticesTo notices(console.err);
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    const int argc = static_cast<int>(argv.size());
    CLI::App cli{"korvane: landscape-pattern analysis of polygon and raster maps.\n"
                 "Loads the Korvane libraries, keeps a map document between invocations, shows the\n"
                 "menus and runs their commands; dialogs are driven from a script or the terminal."};
    cli.require_subcommand(1);
    // The options of korvane itself (--doc, --libs, -q) stand before or after
    // the command: a script may put -q last.
    cli.fallthrough();
    cli.set_version_flag("--version", fmt::format("korvane {}.{}.{}", KORVANE_VERSION_MAJOR, KORVANE_VERSION_MINOR,
                                                  KORVANE_VERSION_REVISION));
    cli.footer("korvane's own options (--doc, --libs, -q) stand before or after the command:\n"
               "korvane -q run \"About Korvane\" and korvane run \"About Korvane\" -q are the same line.\n\n"
               "Exit codes: 0 success, 1 bad command line, 2 bad input, 3 command disabled, 4 error report shown,\n"
               "5 a message box stopped the command, 6 the map document could not be saved, 7 an output could not be\n"
               "written (a full disk, a failed write, a file that may not be replaced: what was there is kept).");
    std::string docPath = defaultDocument();
    std::string libFolder = programFolder;
    Options opt;
    cli.add_option("--doc", docPath, "The map document file (default: $KORVANE_DOC or ./korvane-document.json)");
    cli.add_option("--libs", libFolder, "The folder that holds the Korvane libraries")->check(CLI::ExistingDirectory);
    cli.add_flag("-q,--quiet", opt.quiet, "Draw no progress lines");

    auto* menu = cli.add_subcommand("menu", "Print each library's menu as the host draws it");
    auto* run = cli.add_subcommand("run", "Run a command (by caption, name or identifier) and drive its dialogs");
    run->add_option("command", opt.command, "The command, e.g. \"About Korvane\"")->required();
    run->add_option("--script", opt.script, "Drive the dialogs from this script file (- reads standard input)");
    auto* status = cli.add_subcommand("status", "Print the map document's layers, tables and units");
    auto* reset = cli.add_subcommand("new", "Start an empty map document");
    addDataCommands(cli, opt);
    DrawOptions drawOpt;
    auto* draw = addDrawCommand(cli, drawOpt);

    try {
        cli.parse(argc, argv.data());
    } catch (const CLI::ParseError& e) {
        // --help and --version end here with 0; every other problem is a bad command line.
        if (cli.exit(e, console.out, console.err) == 0) return ExitOk;
        if (std::string hint = dashNameHint(cli, argc, argv.data()); !hint.empty()) console.err << hint << "\n";
        return ExitCommandLine;
    }
    // These only read the document: it is never written back.
    const bool readOnly = menu->parsed() || status->parsed() || cli.got_subcommand("show-table") || draw->parsed();

    try {
        // A command that changes the document holds it from its read to its
        // save: commands started at once on one document take turns (a later
        // one says it waits, naming the document), and none loses another's
        // change. The reading commands take no turn.
        std::optional<h::OutputLock> documentTurn;
        if (!readOnly) documentTurn.emplace(docPath);
        if (reset->parsed()) {
            if (!saveDocument(h::Document{}, docPath, console.err)) return ExitNotSaved;
            console.out << "New map document " << h::escapeControls(docPath) << "\n";
            return ExitOk;
        }
        Session session(console, libFolder);
        for (auto& failure : session.libraryFailures)
            console.err << "korvane: a library could not be loaded: " << h::escapeControls(failure) << "\n";
        auto& app = session.app();
        // The commands exist before the document is read, as in the host: the
        // ones that follow the map's layers see it opened.
        session.menus();
        DocumentFile::loadInto(*app.document(), docPath, layerOpener(console.err));
        {
            std::error_code ec;
            const auto absolute = std::filesystem::absolute(docPath, ec);
            if (!ec) app.document()->setFolder(absolute.parent_path().string());
        }
        app.document()->openDocument();
        auto before = documentItems(*app.document());
        const auto namesBefore = layerNameCounts(*app.document());
        session.driver().progressOut = opt.quiet ? nullptr : &console.err;

        int rc = ExitOk;
        if (menu->parsed()) {
            session.printMenus();
        } else if (status->parsed()) {
            auto layers = app.document()->focusMap()->allLayers();
            size_t n = 0;
            for (auto& item : before) {
                if (item.rfind("layer ", 0) == 0) console.out << "#" << ++n << " ";
                console.out << item << "\n";
            }
            printRasterDetails(*app.document(), console.out);
            if (auto sel = app.document()->selectedLayer()) {
                auto at = std::find(layers.begin(), layers.end(), sel) - layers.begin();
                console.out << "selected " << h::escapeControls(sel->name()) << " (#" << at + 1 << ")\n";
            }
        } else if (run->parsed()) {
            rc = runCommand(session, opt);
        } else if (draw->parsed()) {
            rc = runDrawCommand(session, drawOpt);
        } else {
            rc = runDataCommand(cli, session, opt);
        }
        // A write of the command's that failed, seen by whichever layer: the
        // document's own save, next, keeps a code of its own.
        const bool notWritten = !h::failedWrites().empty();
        // A command refused before it did anything (an unknown layer or
        // command, a disabled one) leaves the document byte for byte.
        const bool refused = rc == ExitBadInput || rc == ExitDisabled;
        if (!readOnly && !refused) {
            printChanges(before, documentItems(*app.document()), console.out);
            warnNewSharedNames(*app.document(), namesBefore, console);
            if (!saveDocument(*app.document(), docPath, console.err) && rc == ExitOk && !notWritten) rc = ExitNotSaved;
        }
        auto& driver = session.driver();
        if (rc == ExitOk && driver.refusal) {
            console.err << "korvane: " << h::escapeControls(*driver.refusal) << "\n";
            rc = ExitBadInput;
        }
        if (rc == ExitOk && driver.scriptError) {
            console.err << "korvane: " << h::escapeControls(*driver.scriptError) << "\n";
            rc = ExitBadInput;
        }
        if (rc == ExitOk && !driver.errorReports.empty()) rc = ExitErrorReport;
        if (rc == ExitOk && std::any_of(driver.messages.begin(), driver.messages.end(), isStopMessage))
            rc = ExitStopMessage;
        // A failed write outranks the box, report or script line that told
        // of it: what was asked for is not on the disk.
        if (notWritten && (rc == ExitOk || rc == ExitBadInput || rc == ExitErrorReport || rc == ExitStopMessage))
            rc = ExitNotWritten;
        return rc;
    } catch (const h::Failure& f) {
        console.err << "korvane: " << h::escapeControls(f.description()) << "\n";
        return h::failedWrites().empty() ? ExitBadInput : ExitNotWritten;
    } catch (const std::exception& e) {
        // A library's own exception (a file system error, say) names the path
        // it was given, a writer's temporary too, and no writer told of it.
        console.err << "korvane: " << h::escapeControls(h::withoutTemporaryNames(e.what())) << "\n";
        return h::failedWrites().empty() ? ExitBadInput : ExitNotWritten;
    }
}

}  // namespace korvane::app
