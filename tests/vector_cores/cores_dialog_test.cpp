// The Create Core Areas command and dialog driven like a user, on a private
// copy of the vector library whose folder holds its own Korvane.ini (or none).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/Application.h"
#include "host/Component.h"
#include "host/Forms.h"
#include "host/Layer.h"
#include "host/Ui.h"
#include "host/map/FeatureLayer.h"
#include "host/table/Workspace.h"

namespace h = korvane::host;
namespace sfs = std::filesystem;

namespace {

// Records each form the UI shows, in order, and then lets the base driver handle it as usual, so
// open() can find the dialog a click produced.
class Recording : public h::ScriptDriver {
public:
    using ScriptDriver::ScriptDriver;
    void formShown(h::Form& f, bool modal) override {
        shown.push_back(&f);
        ScriptDriver::formShown(f, modal);
    }
    // Pointers to forms the session does not own, oldest first; each open() call adds to this
    // list.
    std::vector<h::Form*> shown;
};

// Reads the file in binary mode so the batch line's "\r\n" endings are compared exactly; a file
// that cannot be opened yields an empty string.
std::string readAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A sandbox for one test: a private folder with a copy of the library, an optional Korvane.ini,
// this driver installed as the UI, and the command created from the loaded library. The destructor
// undoes these steps in reverse order.
class Session {
public:
    explicit Session(bool withIni = true) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id plus suite and test name keep folders apart across processes and tests,
        // e.g. "kv-cores-1234-CreateCoresDialog.BatchAppendsTheStoredLineAndCloses".
        dir = (sfs::temp_directory_path() /
               ("kv-cores-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "." + info->name()))
                  .string();
        // Clears whatever an earlier run with the same name left behind, so each test starts from
        // an empty folder.
        sfs::remove_all(dir);
        sfs::create_directories(dir);
        // The library is loaded from this folder, and its Korvane.ini is looked for beside it; the
        // refusal test expects the missing-file message to name "<dir>/Korvane.ini".
        sfs::copy_file(KV_VECTOR_LIBRARY, dir + "/libKorvane93.so");
        if (withIni) {
            std::ofstream ini(dir + "/Korvane.ini", std::ios::binary);
            // The Location entry points at batchFile(), the file the batch button appends to; the
            // lines end in "\r\n" like the batch lines themselves.
            ini << "[KorvaneBatch]\r\nLocation=" << batchFile() << "\r\n";
        }
        driver.echoForms = false;
        h::setUi(&driver);
        // Application is a process-wide singleton, so a fresh document keeps layers from earlier
        // tests off this map.
        app.setDocument(std::make_shared<h::Document>());
        map()->setMapUnits(h::UnitMeters);
        app.modelessAllowed = true;
        app.loadLibrary(dir + "/libKorvane93.so");
        // Created by its registered name; the cast checks that the component really is a command
        // before any test calls it.
        holder = app.registry().create("Korvane.clsCreateCores");
        command = dynamic_cast<h::ICommand*>(holder.get());
        if (!command) throw std::runtime_error("Korvane.clsCreateCores is no command");
        // OnCreate hands the command the application; Enabled and OnClick are only used after
        // this.
        command->OnCreate(&app);
    }
    ~Session() {
        // The component is released first, while the document and the UI it was created with are
        // still in place.
        holder.reset();
        app.setDocument(std::make_shared<h::Document>());
        h::setUi(nullptr);
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of the destructor.
        sfs::remove_all(dir, ec);
    }
    std::string batchFile() const { return dir + "/runs.kv"; }
    h::MapPtr map() const { return app.document()->focusMap(); }

    // A polygon layer with one 10 x 10 square and the field PATCH.
    h::FeatureLayerPtr patches(const std::string& name = "patches") {
        // Fields PATCH (integer) and KIND (string, width 8), in that order; the dialog's ID combo
        // lists them in this order.
        auto fc = h::ShapefileWorkspace::open(dir).createFeatureClass(
            name, {{"PATCH", h::FieldInteger, 0, 9, 0}, {"KIND", h::FieldString, 8, 0, 0}}, h::ShapeType::Polygon);
        auto f = fc->createFeature();
        f->setShape(h::Geometry::fromWkt("POLYGON ((0 0, 10 0, 10 10, 0 10, 0 0))"));
        f->setValue("PATCH", 7);
        f->store();
        fc->flush();
        auto layer = std::make_shared<h::FeatureLayer>(fc, name);
        map()->addLayer(layer);
        return layer;
    }
    // Searches from the newest form back, because the batch test opens the dialog three times in
    // one session and must get the latest one.
    h::Form& open() {
        command->OnClick();
        auto it = std::find_if(driver.shown.rbegin(), driver.shown.rend(),
                               [](h::Form* f) { return f->name() == "frmCores"; });
        // The driver's transcript is included so a failure shows what the click actually did.
        if (it == driver.shown.rend()) throw std::runtime_error("the dialog was not shown:\n" + out.str());
        return **it;
    }
    // Queues script lines and drives the modeless dialog through them before returning.
    void act(const std::vector<std::string>& lines) {
        driver.addLines(lines);
        driver.driveModeless();
    }
    // Joins every message box as "title: text\n", so a test can compare the whole sequence with
    // one string; it is empty when no box was shown.
    std::string messages() const {
        std::string all;
        for (auto& m : driver.messages) all += m.title + ": " + m.text + "\n";
        return all;
    }

    std::string dir;
    std::ostringstream out;
    // The driver writes its transcript to out; out is declared first, so it is constructed before
    // the driver uses it.
    Recording driver{out};
    // A reference to the singleton, shared by every session; the constructor and destructor reset
    // its document for that reason.
    h::Application& app = h::Application::instance();
    std::unique_ptr<h::Component> holder;
    // Points into holder; it is never deleted through this pointer.
    h::ICommand* command = nullptr;
};

bool okEnabled(h::Form& f) { return f.get<h::CommandButton>("cmdOK").enabled(); }

}  // namespace

TEST(CreateCoresCommand, AnswersEnabledAndTheClickThatShowsTheDialog) {
    Session s;
    EXPECT_EQ(s.command->Name(), "Create_cores");
    EXPECT_EQ(s.command->Caption(), "Create core areas");
    EXPECT_FALSE(s.command->Checked());
    EXPECT_EQ(s.command->Tooltip() + s.command->Message() + s.command->HelpFile() + s.command->Category(), "");
    EXPECT_EQ(s.command->HelpContextID() + s.command->Bitmap(), 0);
    EXPECT_FALSE(s.command->Enabled());
    // Any layer enables it, a raster too; its dialog then lists nothing.
    s.map()->addLayer(std::make_shared<h::RegisteredLayer>("dem", "", h::LayerKind::Raster));
    EXPECT_TRUE(s.command->Enabled());

    // Unknown units make OnClick show the "Setting Map Units" message and switch the map to meters
    // before the dialog opens.
    s.map()->setMapUnits(h::UnitUnknown);
    h::Form& f = s.open();
    ASSERT_EQ(s.driver.messages.size(), 1u);
    EXPECT_EQ(s.driver.messages[0].title, "Setting Map Units");
    EXPECT_EQ(s.map()->mapUnits(), h::UnitMeters);
    EXPECT_EQ(f.caption(), "Create Core Areas");
    EXPECT_EQ(f.owner(), s.app.hWnd());
    EXPECT_TRUE(f.visible());
    EXPECT_FALSE(f.modal());
    // Only feature layers are listed, so the raster that enabled the command adds no entry.
    EXPECT_EQ(f.get<h::ListBox>("lstLayers").listCount(), 0);
    EXPECT_TRUE(s.driver.errorReports.empty());
}

TEST(CreateCoresDialog, ListsFeatureLayersAndEnablesOKOnlyWithAllThreeInputs) {
    Session s;
    auto group = std::make_shared<h::GroupLayer>("Group");
    s.map()->addLayer(group);
    s.map()->addLayer(std::make_shared<h::RegisteredLayer>("dem", "", h::LayerKind::Raster));
    s.patches();
    h::Form& f = s.open();

    auto& lst = f.get<h::ListBox>("lstLayers");
    ASSERT_EQ(lst.listCount(), 1);
    EXPECT_EQ(lst.list(0), "patches");
    EXPECT_EQ(f.get<h::CheckBox>("chkDetach").value(), h::Checked);
    EXPECT_EQ(f.get<h::CheckBox>("chkAddLayer").value(), h::Checked);
    EXPECT_TRUE(f.get<h::TextBox>("txtFilenameOut").locked);
    EXPECT_FALSE(okEnabled(f));
    std::vector<std::string> tab;
    // Common dialog controls take no focus from the user, so they are left out of the tab order
    // being checked.
    for (h::Control* c : f.tabOrder())
        if (c->type() != h::ControlType::CommonDialog) tab.push_back(c->name());
    EXPECT_EQ(tab, (std::vector<std::string>{"lstLayers", "cboIdField", "chkDetach", "txtFilenameOut",
                                             "txtBufferSize", "cmdCancel", "cnmdBatch", "cmdOK", "chkAddLayer"}));

    s.act({"set lstLayers patches"});
    EXPECT_EQ(f.get<h::ComboBox>("cboIdField").items(), (std::vector<std::string>{"PATCH", "KIND"}));
    s.act({"set txtBufferSize 2", "set cboIdField PATCH"});
    EXPECT_FALSE(okEnabled(f));   // no output file yet
    // The file chosen last does not re-evaluate the rule.
    s.act({"click txtFilenameOut", "file " + s.dir + "/cores.shp"});
    EXPECT_EQ(f.get<h::TextBox>("txtFilenameOut").text(), s.dir + "/cores.shp");
    EXPECT_FALSE(okEnabled(f));
    // Changing the ID field re-runs the rule; going to KIND and back to PATCH enables OK now that
    // a file is set.
    s.act({"set cboIdField KIND", "set cboIdField PATCH"});
    EXPECT_TRUE(okEnabled(f));
    // One click on the box, one save dialog.
    std::string transcript = s.out.str();
    size_t dialogs = 0;
    // Each search starts one character past the last match, so every occurrence of "Save dialog"
    // is counted once.
    for (size_t at = transcript.find("Save dialog"); at != std::string::npos; at = transcript.find("Save dialog", at + 1))
        ++dialogs;
    EXPECT_EQ(dialogs, 1u) << transcript;

    s.act({"click cmdOK"});
    EXPECT_FALSE(f.loaded());
    EXPECT_TRUE(sfs::exists(s.dir + "/cores.shp"));
    // Group, raster and patches, plus the new cores layer, which is placed on top at index 0.
    ASSERT_EQ(s.map()->layerCount(), 4);
    EXPECT_EQ(s.map()->layer(0)->name(), "cores");
    EXPECT_EQ(s.messages(), "");
    EXPECT_TRUE(s.driver.errorReports.empty());
}

TEST(CreateCoresDialog, TheBufferSizeTakesDigitsPointsEnterAndBackspaceOnly) {
    Session s;
    s.patches();
    h::Form& f = s.open();
    auto& box = f.get<h::TextBox>("txtBufferSize");
    struct Key {
        int key;
        bool kept;
    } keys[] = {{'1', true}, {'9', true}, {'.', true}, {13, true}, {8, true},  {'-', false},
                {'+', false}, {'e', false}, {' ', false}, {3, false}, {22, false}};
    for (const Key& k : keys) {
        int key = k.key;
        // onKeyPress takes the key by reference and sets a rejected key to 0; a kept key stays
        // nonzero.
        box.onKeyPress(key);
        EXPECT_EQ(key != 0, k.kept) << k.key;
    }
    // Typed one key at a time, the '-' and the 'x' are dropped, leaving "12.5".
    s.act({"key txtBufferSize -12.5x"});
    EXPECT_EQ(box.text(), "12.5");
}

// The cases share one session and reopen the dialog each time; each batch click appends one line
// to the same file, so expected grows with each case.
TEST(CreateCoresDialog, BatchAppendsTheStoredLineAndCloses) {
    Session s;
    s.patches();
    sfs::create_directories(s.dir + "/cores");
    struct Case {
        const char* what;
        std::vector<std::string> actions;
        std::string line;
    } cases[] = {
        {"every choice", {"set lstLayers patches", "set cboIdField PATCH", "uncheck chkAddLayer",
                          "set txtBufferSize 12.5", "click txtFilenameOut", "file " + s.dir + "/out.shp"},
         "CreateCores " + s.dir + ", out, patches, PATCH, 12.5, True, False"},
        // A folder named like the file keeps its whole path.
        {"folder named like the file", {"uncheck chkDetach", "set txtBufferSize 50", "click txtFilenameOut",
                                        "file " + s.dir + "/cores/cores.shp"},
         "CreateCores " + s.dir + "/cores, cores, , , 50, False, True"},
        // A name typed without its extension names the same shapefile.
        {"name without .shp", {"set txtBufferSize 0.25", "click txtFilenameOut", "file " + s.dir + "/plain"},
         "CreateCores " + s.dir + ", plain, , , 0.25, True, True"},
    };
    std::string expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        h::Form& f = s.open();
        s.act(c.actions);
        s.act({"click cnmdBatch"});
        EXPECT_FALSE(f.loaded());
        expected += c.line + "\r\n";
        EXPECT_EQ(readAll(s.batchFile()), expected);
    }
    EXPECT_EQ(s.messages(), "");
    EXPECT_TRUE(s.driver.errorReports.empty());
    // The batch button only stores the line; no shapefile is created.
    EXPECT_FALSE(sfs::exists(s.dir + "/out.shp"));   // saved, not run
}

TEST(CreateCoresDialog, RefusalsKeepTheDialogOpenAndWriteNothing) {
    struct Case {
        const char* what;
        bool ini;
        std::string file;     // chosen output
        std::string buffer;   // typed into the box as it is
        std::string message;  // "title: text", or empty when an error report is expected
    };
    const Case cases[] = {
        {"no configuration file", false, "/out.shp", "5", "Missing system file: '@/Korvane.ini' could not be found.  Cannot continue.\n"},
        {"a comma in the name", true, "/a,b.shp", "5",
         "Cannot Continue: The output shapefile name 'a,b' contains \",\", \"[\" or \"]\", which a batch line cannot "
         "hold without changing its meaning.\r\nUse OK to create the core areas now, or rename it before adding it "
         "to the batch.\n"},
        {"two points", true, "/out.shp", "1.2.5", ""},
        {"no output file", true, "", "5", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs its own session, because whether Korvane.ini exists is fixed when the
        // session is constructed.
        Session s(c.ini);
        s.patches();
        h::Form& f = s.open();
        s.act({"set lstLayers patches", "set cboIdField PATCH", "set txtBufferSize " + c.buffer});
        if (!c.file.empty()) s.act({"click txtFilenameOut", "file " + s.dir + c.file});
        s.act({"click cnmdBatch"});
        EXPECT_TRUE(f.loaded());
        EXPECT_FALSE(sfs::exists(s.batchFile()));
        std::string want = c.message;
        // Turns '@' into this session's folder, which is only known at run time.
        if (auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, s.dir);
        EXPECT_EQ(s.messages(), want);
        // An empty message means the refusal is expected as exactly one error report rather than
        // as a message box.
        EXPECT_EQ(s.driver.errorReports.size(), want.empty() ? 1u : 0u);
    }
}

TEST(CreateCoresDialog, AnExistingOutputIsReplacedOnlyAfterTheUserAgrees) {
    Session s;
    s.patches();
    // A one-byte file under the chosen name is enough for the save step to ask before replacing
    // it.
    std::ofstream(s.dir + "/old.shp") << "x";
    h::Form& f = s.open();
    auto& box = f.get<h::TextBox>("txtFilenameOut");
    // Answering No leaves the box empty.
    s.act({"click txtFilenameOut", "file " + s.dir + "/old.shp", "answer No"});
    EXPECT_EQ(box.text(), "");
    ASSERT_EQ(s.driver.messages.size(), 1u);
    EXPECT_EQ(s.driver.messages[0].text, s.dir + "/old.shp already exists.\r\nDo you want to replace it?");
    EXPECT_EQ(s.driver.messages[0].defaultAnswer(), h::mb::No);
    s.act({"click txtBufferSize", "click txtFilenameOut", "file " + s.dir + "/old.shp", "answer Yes"});
    EXPECT_EQ(box.text(), s.dir + "/old.shp");
}
