// Headless forms and the scripted driver: the behaviour the dialogs rely on.
#include <gtest/gtest.h>

#include <sstream>

#include "host/Application.h"
#include "host/Failure.h"
#include "host/Forms.h"
#include "host/Ui.h"

namespace h = korvane::host;

namespace {
// Installs a ScriptDriver that writes to `out` as the host's UI for as long as the object lives,
// so that MsgBox, InputBox and modal show calls go through the driver. Each test makes one before
// any form; echoForms is set before the driver is installed.
struct Ui {
    std::ostringstream out;
    h::ScriptDriver driver{out};
    Ui() {
        driver.echoForms = false;
        h::setUi(&driver);
    }
    // Puts the UI back to none. This runs before `out` and `driver` are destroyed, so no later
    // test reaches a driver whose stream is gone.
    ~Ui() { h::setUi(nullptr); }
};

// A test form whose handlers record what happened. Load and activate counts come from the
// overrides, clicks from cmdOK, and `log` keeps handler events in order ("refused", "check",
// "apply", "cancelled", "distance …") so tests can compare them whole.
class Sample : public h::Form {
public:
    Sample() : h::Form("frmSample") {}
    int loads = 0, activations = 0, clicks = 0;
    // Form_Unload copies this into `cancel`, so setting it makes unload() return false and leaves
    // the form loaded.
    bool refuseUnload = false;
    std::vector<std::string> log;

protected:
    // Builds the controls each time the form loads, so a form reloaded after unload comes back
    // with these values and not with what was set before.
    void design() override {
        setCaption("Sample");
        auto& name = add<h::TextBox>("txtName");
        // Refuses any name longer than 8 characters. "Red Pine" is 8 and passes; "TooLongName" is
        // 11, is refused and logs "refused".
        name.onValidate = [this](bool& cancel) {
            cancel = get<h::TextBox>("txtName").text().size() > 8;
            if (cancel) log.push_back("refused");
        };
        add<h::Frame>("fraA");
        auto& a1 = add<h::OptionButton>("optA1");
        auto& a2 = add<h::OptionButton>("optA2");
        // Both A options share fraA, so choosing one clears the other; optB1 stays on the form and
        // is not affected by them.
        a1.setContainer(&get<h::Frame>("fraA"));
        a2.setContainer(&get<h::Frame>("fraA"));
        add<h::OptionButton>("optB1");
        auto& list = add<h::ComboBox>("cboList");
        // As a drop-down list it takes only these entries. "Jack Pine" contains a blank, which the
        // script tests use for unquoted and quoted values.
        list.style = h::ComboStyle::DropDownList;
        list.addItem("Pine");
        list.addItem("Birch");
        list.addItem("Jack Pine");
        auto& ok = add<h::CommandButton>("cmdOK");
        // As the default button it is what "enter" presses; its click hides the form, which ends a
        // modal show.
        ok.isDefault = true;
        ok.onClick = [this] {
            ++clicks;
            hide();
        };
        auto& check = add<h::CheckBox>("chkX");
        check.onClick = [this] { log.push_back("check"); };
        auto& apply = add<h::CommandButton>("cmdApply");
        // Disabled, so a script line that clicks it is refused; the rules table checks that
        // "apply" never reaches the log.
        apply.setEnabled(false);
        apply.onClick = [this] { log.push_back("apply"); };
        // Hidden, for the rule that a control not shown cannot be set.
        add<h::TextBox>("txtHidden").setVisible(false);
        // Asks until the answer is a distance, as the attribute tools do.
        add<h::CommandButton>("cmdAsk").onClick = [this] {
            // Asks again until the answer does not start with '-'. An empty answer means
            // cancelled. Only the first character is checked, so "-100" brings a message box and a
            // new question, while "70 m" is logged as "distance 70 m".
            for (std::string a = h::InputBox("Distance?", "Mean", "2000");; a = h::InputBox("Distance?", "Mean", "2000")) {
                if (a.empty()) return log.push_back("cancelled");
                if (a[0] != '-') return log.push_back("distance " + a);
                h::MsgBox("The distance must not be negative.", h::mb::Exclamation, "Bad Data Type");
            }
        };
    }
    void Form_Load() override { ++loads; }
    void Form_Activate() override { ++activations; }
    // Saves the name and list texts before the form goes. After unload, get() would reload the
    // form with its design values, so this is the only record of what the script left.
    void Form_Unload(int& cancel) override {
        cancel = refuseUnload;
        unloadedName = get<h::TextBox>("txtName").text();
        unloadedList = get<h::ComboBox>("cboList").text();
    }

public:
    std::string unloadedName, unloadedList;   // as the form was when it unloaded
};
}  // namespace

// The first get() loads the form (loads 1). After unload, get() reloads it with an empty name
// (loads 2). With refuseUnload set, unload() fails and the form stays loaded.
TEST(Forms, UnloadedFormReloadsWithItsDesignStateOnAccess) {
    Ui ui;
    Sample f;
    f.get<h::TextBox>("txtName").setText("changed");
    EXPECT_EQ(f.loads, 1);
    EXPECT_TRUE(f.unload());
    EXPECT_FALSE(f.loaded());
    EXPECT_EQ(f.get<h::TextBox>("txtName").text(), "");
    EXPECT_EQ(f.loads, 2);
    f.refuseUnload = true;
    EXPECT_FALSE(f.unload());
    EXPECT_TRUE(f.loaded());
}

// Setting optA2 clears optA1 because they share fraA; optB1 keeps its value.
TEST(Forms, OptionButtonsAreExclusiveWithinTheirContainer) {
    Ui ui;
    Sample f;
    f.get<h::OptionButton>("optB1").setValue(true);
    f.get<h::OptionButton>("optA1").setValue(true);
    f.get<h::OptionButton>("optA2").setValue(true);
    EXPECT_FALSE(f.get<h::OptionButton>("optA1").value());
    EXPECT_TRUE(f.get<h::OptionButton>("optA2").value());
    EXPECT_TRUE(f.get<h::OptionButton>("optB1").value());   // another container
}

// "Birch" is entry 1. "Oak" is not an entry, so setText throws and the text stays "Birch". An
// empty text leaves no entry chosen (-1).
TEST(Forms, DropDownListTakesOnlyItsEntries) {
    Ui ui;
    Sample f;
    auto& c = f.get<h::ComboBox>("cboList");
    c.setText("Birch");
    EXPECT_EQ(c.listIndex(), 1);
    EXPECT_THROW(c.setText("Oak"), h::Failure);
    EXPECT_EQ(c.text(), "Birch");
    c.setText("");
    EXPECT_EQ(c.listIndex(), -1);
}

TEST(Forms, ProgressBarRefusesValuesOutsideItsRange) {
    Ui ui;
    Sample f;
    auto& bar = f.get<h::CheckBox>("chkX");
    (void)bar;
    // A form of its own holding only a progress bar. With max 10, the value 3 is kept and 11
    // throws.
    struct P : h::Form {
        P() : h::Form("frmP") {}
        void design() override { add<h::ProgressBar>("progBar"); }
    } p;
    auto& pb = p.get<h::ProgressBar>("progBar");
    pb.setMax(10);
    pb.setValue(3);
    EXPECT_EQ(pb.value(), 3.0f);
    EXPECT_THROW(pb.setValue(11), h::Failure);
}

// A dialog laid out by the builder: frames within frames, a label of its own
// height, a tab order that names a label and leaves a text box out.
TEST(FormBuilder, AddsInCallOrderInsideItsFrameWithCaptionsPlacesAndTabOrder) {
    Ui ui;
    struct Built : h::Form {
        Built() : h::Form("frmBuilt") {}
        void design() override {
            h::FormBuilder b = builder();
            b.label("lblName", "Name", 120, 120, 900);
            // in() returns a builder that adds into the given frame, so places are relative to it:
            // optA's top 240 is within fraOuter.
            h::FormBuilder outer = b.in(b.frame("fraOuter", "Outer", 120, 400, 3000, 2000));
            outer.option("optA", "A", 120, 240, 900).setValue(true);
            h::FormBuilder inner = outer.in(outer.frame("fraInner", "Inner", 120, 600, 2000, 900));
            inner.option("optB", "B", 120, 240, 900).setValue(true);
            // The only call given an explicit height (495). The other labels, options and checks
            // get 255, text boxes 285, combos 315 and buttons 375, as the table below expects.
            inner.label("lblTall", "Two\nlines", 120, 520, 900, 495);
            b.text("txtFree", 120, 2500, 900);
            b.combo("cboKind", h::ComboStyle::DropDownList, 1200, 2500, 900);
            b.check("chkKeep", "Keep", 2200, 2500, 900);
            b.button("cmdOK", "OK", 120, 3000, 1095);
            b.place<h::ListBox>("lstItems", 120, 3500, 900, 600);
            b.add<h::CommonDialog>("cmnDlg");
            // Listed names get tab indexes 0 to 6 in the order given. The table below shows what
            // the unlisted ones get.
            b.tabOrder({"cmdOK", "chkKeep", "lblTall", "cboKind", "optB", "optA", "lstItems"});
        }
    } f;

    std::vector<std::string> names;
    // controls() is in call order, with each frame coming before the controls added into it.
    for (h::Control* c : f.controls()) names.push_back(c->name());
    EXPECT_EQ(names, (std::vector<std::string>{"lblName", "fraOuter", "optA", "fraInner", "optB", "lblTall", "txtFree",
                                               "cboKind", "chkKeep", "cmdOK", "lstItems", "cmnDlg"}));

    struct Placed {
        const char* name;
        const char* container;   // "" for the form itself
        int32_t left, top, width, height;
    } placed[] = {
        {"lblName", "", 120, 120, 900, 255},         {"fraOuter", "", 120, 400, 3000, 2000},
        {"optA", "fraOuter", 120, 240, 900, 255},    {"fraInner", "fraOuter", 120, 600, 2000, 900},
        {"optB", "fraInner", 120, 240, 900, 255},    {"lblTall", "fraInner", 120, 520, 900, 495},
        {"txtFree", "", 120, 2500, 900, 285},        {"cboKind", "", 1200, 2500, 900, 315},
        {"chkKeep", "", 2200, 2500, 900, 255},       {"cmdOK", "", 120, 3000, 1095, 375},
        {"lstItems", "", 120, 3500, 900, 600},       {"cmnDlg", "", 0, 0, 0, 0},
    };
    for (const Placed& p : placed) {
        SCOPED_TRACE(p.name);
        h::Control& c = f.get<h::Control>(p.name);
        // A null container means the control sits on the form itself, matched by "" in the table.
        EXPECT_EQ(c.container() ? c.container()->name() : "", p.container);
        EXPECT_EQ(std::vector<int32_t>({c.left, c.top, c.width, c.height}),
                  std::vector<int32_t>({p.left, p.top, p.width, p.height}));
    }
    EXPECT_EQ(f.get<h::Frame>("fraInner").caption(), "Inner");
    EXPECT_EQ(f.get<h::Label>("lblTall").caption(), "Two\nlines");
    EXPECT_EQ(f.get<h::CheckBox>("chkKeep").caption(), "Keep");
    EXPECT_EQ(f.get<h::CommandButton>("cmdOK").caption(), "OK");
    EXPECT_EQ(f.get<h::ComboBox>("cboKind").style, h::ComboStyle::DropDownList);
    // Each option stands in its own frame, so both stay chosen.
    EXPECT_TRUE(f.get<h::OptionButton>("optA").value());
    EXPECT_TRUE(f.get<h::OptionButton>("optB").value());

    // Named first; then the unnamed controls that cannot hold the focus; the
    // unnamed text box keeps its place in control order (a tie that control
    // order breaks).
    struct Tab {
        const char* name;
        int32_t index;
    } tabs[] = {{"cmdOK", 0},   {"chkKeep", 1}, {"lblTall", 2},  {"cboKind", 3},  {"optB", 4},  {"optA", 5},
                {"lstItems", 6}, {"lblName", 7}, {"fraOuter", 8}, {"fraInner", 9}, {"cmnDlg", 10}, {"txtFree", 6}};
    for (const Tab& t : tabs) EXPECT_EQ(f.get<h::Control>(t.name).tabIndex, t.index) << t.name;
    std::vector<std::string> walk;
    for (h::Control* c : f.tabOrder()) walk.push_back(c->name());
    // The walk keeps only controls that can take the focus, so lblTall is left out although it has
    // index 2. txtFree ties lstItems at 6 and comes first because it was added earlier.
    EXPECT_EQ(walk, (std::vector<std::string>{"cmdOK", "chkKeep", "cboKind", "optB", "optA", "txtFree", "lstItems"}));
}

// "answer No" keeps the form open. The second click and "answer Yes" hide it, which ends
// show(true) with two message boxes recorded. "set txtName never" is not read.
TEST(ScriptDriver, DrivesAModalFormAndAnswersMessageBoxes) {
    Ui ui;
    Sample f;
    // Replaces OK's handler, so closing depends on the message box answer and not on the clicks
    // counter.
    f.get<h::CommandButton>("cmdOK").onClick = [&] {
        int a = h::MsgBox("Overwrite?", h::mb::YesNo | h::mb::Question, "Confirm");
        if (a == h::mb::Yes) f.hide();
    };
    ui.driver.addLines({"# a comment", "set txtName \"Red Pine\"", "click chkX", "click cmdOK", "answer No",
                        "click cmdOK", "answer Yes", "set txtName never"});
    f.show(true);
    EXPECT_FALSE(f.visible());
    EXPECT_EQ(f.get<h::TextBox>("txtName").text(), "Red Pine");
    EXPECT_TRUE(f.get<h::CheckBox>("chkX").checked());
    ASSERT_EQ(ui.driver.messages.size(), 2u);
    EXPECT_EQ(ui.driver.messages[0].title, "Confirm");
    EXPECT_FALSE(ui.driver.exhausted());   // the last line was left for whoever comes next
}

// The click on cmdOK is refused because the 11-character name fails validation, which keeps the
// focus. "enter" still presses the default button, giving one click.
TEST(ScriptDriver, ValidationKeepsTheFocusButEnterPressesTheDefaultButton) {
    Ui ui;
    Sample f;
    ui.driver.addLines({"set txtName TooLongName", "click cmdOK", "enter"});
    f.show(true);
    EXPECT_EQ(f.log, std::vector<std::string>{"refused"});
    EXPECT_EQ(f.clicks, 1);   // only Enter reached the button
}

// With no lines at all, the driver closes the modal form (it ends unloaded) and reports "no more
// input" on its output.
TEST(ScriptDriver, ClosesAModalFormWhenTheScriptRunsOut) {
    Ui ui;
    Sample f;
    f.show(true);
    EXPECT_FALSE(f.loaded());
    EXPECT_NE(ui.out.str().find("no more input"), std::string::npos);
}

// Unanswered, YesNoCancel with DefaultButton2 returns No. An empty title is shown as the
// application's caption.
TEST(ScriptDriver, UnansweredMessageBoxTakesItsDefaultButton) {
    Ui ui;
    EXPECT_EQ(h::MsgBox("Continue?", h::mb::YesNoCancel | h::mb::DefaultButton2, "T"), h::mb::No);
    EXPECT_EQ(h::MsgBox("Note", h::mb::OKOnly, ""), h::mb::OK);
    EXPECT_EQ(ui.driver.messages[1].title, h::Application::instance().caption());
}

// Inside quotes a doubled quote stands for one quote, and "" alone gives an empty word.
TEST(ScriptDriver, SplitsScriptLines) {
    EXPECT_EQ(h::splitScriptLine("set txt \"a \"\"b\"\" c\" x"),
              (std::vector<std::string>{"set", "txt", "a \"b\" c", "x"}));
    EXPECT_EQ(h::splitScriptLine("set t \"\""), (std::vector<std::string>{"set", "t", ""}));
}

TEST(PrintableText, ControlCharactersAreEscapedAndTextIsKept) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain text, 1.5 ha", "plain text, 1.5 ha"},
        {"tab\tcr\rlf\nbell\a", "tab\\tcr\\rlf\\nbell\\x07"},
        {"\x1b[2Jclear", "\\x1b[2Jclear"},
        {"del\x7f", "del\\x7f"},
        {"\xc2\x9b" "31m", "\\u009b31m"},              // C1 control (CSI) in UTF-8
        {"lone \x9b byte", "lone \\x9b byte"},         // not UTF-8
        {"cut \xc3", "cut \\xc3"},                     // a sequence cut short
        {"\xc3\xa9pinette \xe2\x80\x94 \xf0\x9f\x8c\xb2", "\xc3\xa9pinette \xe2\x80\x94 \xf0\x9f\x8c\xb2"},
    };
    for (const Case& c : cases) EXPECT_EQ(h::escapeControls(c.in), c.out) << c.out;
    // Lines split on CRLF or LF, and each piece is escaped; an empty text still gives one empty
    // line.
    EXPECT_EQ(h::printableLines("one\r\ntwo\x1b\nthree"), (std::vector<std::string>{"one", "two\\x1b", "three"}));
    EXPECT_EQ(h::printableLines(""), std::vector<std::string>{""});
}

TEST(ScriptDriver, AScriptLineThatCannotRunStopsTheScriptAndNamesIt) {
    Ui ui;
    Sample f;
    ui.driver.addLines({"set chkX 1", "set chkX banana", "click cmdOK"});
    f.show(true);
    ASSERT_TRUE(ui.driver.scriptError.has_value()) << ui.out.str();
    EXPECT_EQ(*ui.driver.scriptError,
              "script line 2 (\"set chkX banana\"): chkX takes 1 or 0 (checked or not), not \"banana\"; the "
              "script stops there");
    EXPECT_EQ(f.log, std::vector<std::string>{"check"});
    EXPECT_EQ(f.clicks, 0);   // the line after it never ran
    EXPECT_FALSE(f.visible());
}

// Each rule of a form script: the lines, the error that stops the script
// (empty: none) and what the form was left with.
TEST(ScriptDriver, ScriptRulesTable) {
    // `name` and `list` are the expected txtName and cboList texts. They are read from the live
    // form, or from what Form_Unload saved if the form ended unloaded.
    struct Case {
        std::vector<std::string> lines;
        std::string error;   // the script error after "script line N (...): ", without "; the script stops there"
        std::string name = {}, list = {};
        std::vector<std::string> log = {};
    } cases[] = {
        // set and choose take the rest of the line; quotes keep their meaning
        {{"set txtName Red Pine"}, "", "Red Pine"},
        {{"set txtName [A] >  1   "}, "", "[A] >  1"},
        {{"set txtName \"Red \"\"Pine\"\"\"   "}, "", "Red \"Pine\""},
        {{"set txtName \"two\\nlines\""}, "", "two\r\nlines"},
        {{"set txtName it's \"quoted\" here"}, "", "it's \"quoted\" here"},
        {{"set txtName \"\""}, "", ""},
        {{"choose cboList Jack Pine"}, "", "", "Jack Pine"},
        {{"choose cboList \"Jack Pine\""}, "", "", "Jack Pine"},
        {{"set txtName \"Red\" Pine"}, "line 1 (\"set txtName \"Red\" Pine\"): \"Pine\" follows the closing quote of "
                                        "the value (quote the whole value, writing \"\" for a quote inside it)"},
        {{"set txtName \"Red Pine"}, "line 1 (\"set txtName \"Red Pine\"): the quote that starts the value is not closed"},
        {{"choose cboList Jack"}, "line 1 (\"choose cboList Jack\"): cboList has no entry \"Jack\""},
        // words left over by an action of fixed words
        {{"click chkX twice"}, "line 1 (\"click chkX twice\"): \"click\" takes one word (quote a name with blanks); "
                               "\"twice\" is left over"},
        {{"show all"}, "line 1 (\"show all\"): \"show\" takes nothing after it; \"all\" is left over"},
        {{"click \"chk X"}, "line 1 (\"click \"chk X\"): a quote is not closed"},
        // controls that cannot be used
        {{"click cmdApply", "click chkX"}, "line 1 (\"click cmdApply\"): cmdApply is disabled"},
        {{"set txtHidden x"}, "line 1 (\"set txtHidden x\"): txtHidden is not shown"},
        {{"check chkX", "uncheck chkX", "check chkX"}, "", "", "", {"check", "check", "check"}},
        // answers that nothing asks for
        {{"answer Yes"}, "line 1 (\"answer Yes\"): nothing asks for \"answer\": no message box is open"},
        {{"file out.dbf"}, "line 1 (\"file out.dbf\"): nothing asks for \"file\": no file dialog is open"},
        {{"input 5"}, "line 1 (\"input 5\"): nothing asks for \"input\": no input box is open"},
        {{"cancel"}, "line 1 (\"cancel\"): nothing asks for \"cancel\": no file dialog or input box is open"},
        {{"click cmdOK", "answer Yes"}, "line 2 (\"answer Yes\"): nothing asks for \"answer\": the command has ended"},
        {{"click cmdOK", "click chkX"},
         "line 2 (\"click chkX\"): the command has ended, and no dialog is open to carry it out"},
        // an input box asked again after a refusal
        {{"click cmdAsk", "input 50"}, "", "", "", {"distance 50"}},
        // an input box that no line answers is cancelled, never given its default
        {{"click cmdAsk"},
         "line 1 (\"click cmdAsk\"): the script ends while the input box \"Mean\" is open, and no line answers it",
         "", "", {"cancelled"}},
        {{"click cmdAsk", "show"},
         "line 2 (\"show\"): the script ends while the input box \"Mean\" is open, and no line answers it",
         "", "", {"cancelled"}},
        {{"click cmdAsk", "show", "input 40"}, "", "", "", {"distance 40"}},
        {{"click cmdAsk", "click chkX", "input 40"},
         "line 2 (\"click chkX\"): the input box \"Mean\" is open: answer it with input TEXT or cancel", "", "",
         {"cancelled"}},
        {{"click cmdAsk", "input -100", "input 70 m"}, "", "", "", {"distance 70 m"}},
        {{"click cmdAsk", "input -100", "answer OK", "cancel"}, "", "", "", {"cancelled"}},
        {{"click cmdAsk", "input -100"},
         "line 2 (\"input -100\"): the input box \"Mean\" refused the answer and asks again, and no line answers it",
         "", "", {"cancelled"}},
    };
    for (const Case& c : cases) {
        Ui ui;
        Sample f;
        ui.driver.addLines(c.lines);
        f.show(true);
        // Called after show returns, so that lines left over or an input box still open are
        // reported as a script error.
        ui.driver.finishScript();
        const std::string context = c.lines[0] + "\n" + ui.out.str();
        if (c.error.empty()) {
            EXPECT_FALSE(ui.driver.scriptError) << *ui.driver.scriptError << "\n" << context;
        } else {
            ASSERT_TRUE(ui.driver.scriptError) << context;
            EXPECT_EQ(*ui.driver.scriptError, "script " + c.error + "; the script stops there") << context;
        }
        const bool loaded = f.loaded();
        EXPECT_EQ(loaded ? f.get<h::TextBox>("txtName").text() : f.unloadedName, c.name) << context;
        EXPECT_EQ(loaded ? f.get<h::ComboBox>("cboList").text() : f.unloadedList, c.list)
            << context;
        // Cases that expect an error but give no log skip the log check, since what ran before the
        // error is not the point of those cases.
        if (!c.log.empty() || c.error.empty()) {
            EXPECT_EQ(f.log, c.log) << context;
        }
        EXPECT_TRUE(std::find(f.log.begin(), f.log.end(), "apply") == f.log.end()) << context;
    }
}

// At the terminal a refused answer is asked again with the same default, and
// the next line typed answers it.
TEST(ScriptDriver, AnInputBoxAskedAgainWaitsForTheTerminal) {
    // The script's "input -1" is refused and the box asks again. With no script lines left, the
    // next answer is read from the terminal: "input 80" is accepted, and "click cmdOK" then closes
    // the form.
    Ui ui;
    Sample f;
    std::istringstream terminal("input 80\nclick cmdOK\n");
    ui.driver.addLines({"click cmdAsk", "input -1"});
    ui.driver.setInteractive(&terminal);
    f.show(true);
    EXPECT_FALSE(ui.driver.scriptError) << ui.out.str();
    EXPECT_EQ(f.log, std::vector<std::string>{"distance 80"});
}

// With neither a script nor a terminal nothing answers: an input box is
// cancelled (its default is never taken for an answer), a message box takes
// its default button, and no script stopped. At the terminal `show` prints
// the open box again and the box waits for its answer.
TEST(ScriptDriver, AnInputBoxThatNothingAnswersIsCancelledAndMessageBoxesTakeTheirDefault) {
    {
        // With no script and no terminal, the input box returns "" and prints "-> cancelled"; it
        // never takes "2000".
        Ui ui;
        EXPECT_EQ(h::InputBox("Distance?", "Mean", "2000"), "");
        EXPECT_EQ(h::MsgBox("Replace it?", h::mb::YesNo | h::mb::DefaultButton2, "Table"), h::mb::No);
        EXPECT_FALSE(ui.driver.scriptError) << *ui.driver.scriptError;
        EXPECT_NE(ui.out.str().find("-> cancelled"), std::string::npos) << ui.out.str();
    }
    {
        Ui ui;
        // "show" prints the box a second time and "click cmdOK" is refused while the box is open.
        // The box keeps waiting until "input 60" answers it.
        std::istringstream terminal("show\nclick cmdOK\ninput 60\n");
        ui.driver.setInteractive(&terminal);
        EXPECT_EQ(h::InputBox("Distance?", "Mean", "2000"), "60");
        EXPECT_FALSE(ui.driver.scriptError) << *ui.driver.scriptError;
        const std::string out = ui.out.str();
        const size_t first = out.find("Input box \"Mean\"");
        ASSERT_NE(first, std::string::npos) << out;
        EXPECT_NE(out.find("Input box \"Mean\"", first + 1), std::string::npos) << out;
        EXPECT_NE(out.find("is open: answer it with input TEXT or cancel"), std::string::npos) << out;
    }
}
