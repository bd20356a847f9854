/*
 * Implements the Attribute Modelling form. design lays out the controls and binds each event to a
 * handler. Form_Load restores the query-set library from the map document and picks a feature
 * layer. The other handlers edit the query list, manage the named sets in library_, rename fields
 * or run the model, and the small *State methods recompute the button states after every change to
 * the list, the text boxes or the set box. Each change to library_ is followed by keepLibrary,
 * which writes the library's lines back into the document, and Run first checks the bracketed
 * field names, then plans and writes the values.
 */
#include "vector/Forms/frmAttributeModelling.h"

#include <algorithm>
#include <optional>

#include "host/FileReplace.h"
#include "host/Notice.h"
#include "host/Text.h"
#include "host/Ui.h"
#include "host/map/FeatureLayer.h"
#include "shared/App.h"
#include "shared/ErrorHandling.h"
#include "shared/frmAddField.h"
#include "shared/frmProgress.h"
#include "shared/modMisc.h"
#include "shared/modSimpleInput.h"
#include "vector/Modules/modMisc.h"
#include "vector/Modules/modSimpleInput.h"

KV_MODULE("Forms/frmAttributeModelling");

namespace kv {

namespace h = korvane::host;

namespace {
// The target box's entry for a field not yet made; Run with it chosen opens the add-field dialog
// first.
constexpr const char* kNewField = "<New Field>";
// A first library header equal to this marker makes Import stop before refilling the set box.
constexpr const char* kBadData = "<!-BAD -*- DATA-!>";
// Filter text for the shared common dialog, used by both Import and Export.
constexpr const char* kTextFilter = "Textfile(*.txt)|*.txt";
// The name the library is kept under in the map document.
constexpr const char* kLibraryLines = "frmAttributeModelling.querySets";
}  // namespace

frmAttributeModelling::frmAttributeModelling() : KorvaneForm("frmAttributeModelling", kvModulePath_) {}

void frmAttributeModelling::design() {
    setCaption("Attribute Modelling");
    width = 8040;
    height = 6720;
    borderSizable = false;

    constexpr auto dropDownList = h::ComboStyle::DropDownList;
    h::FormBuilder b = builder();
    h::FormBuilder set = b.in(b.frame("fraAttribSet", "Attribute Set", 120, 120, 3855, 1575));
    auto& imp = set.button("cmdImport", "Import", 360, 360, 1455);
    auto& exp = set.button("cmdExport", "Export", 360, 840, 1455);
    auto& clr = set.button("cmdClear", "Clear", 2040, 840, 1455);

    h::FormBuilder theme = b.in(b.frame("fraFeatureTheme", "Feature Theme", 4080, 120, 3855, 1575));
    theme.label("Label1", "Layer", 360, 525, 420, 195);
    theme.text("txtLayer", 1200, 480, 2415).setEnabled(false);
    theme.label("Label2", "View Field", 360, 900, 735, 195);
    theme.combo("cboViewFields", dropDownList, 1200, 840, 2415);

    h::FormBuilder model = b.in(b.frame("fraAttribModel", "Attribute Model", 120, 1800, 7815, 975));
    auto& critters = model.combo("cboCritterBox", dropDownList, 240, 360, 2055);
    // The set names appear sorted, whatever order library_.headers returns them in.
    critters.sorted = true;
    auto& load = model.button("cmdLoad", "Load", 2760, 360, 1455);
    auto& save = model.button("cmdSave", "Save", 4440, 360, 1455);
    auto& del = model.button("cmdDelete", "Delete", 6120, 360, 1455);

    h::FormBuilder edit = b.in(b.frame("fraEditModel", "Edit Model", 120, 2880, 7815, 3255));
    edit.label("Label6", "Target Field Name", 360, 240, 1695);
    edit.combo("cboTargetField", dropDownList, 600, 480, 3135);
    auto& addField = edit.button("cmdAddNewField", "Add New Field", 4080, 480, 1335);
    auto& rename = edit.button("cmdRenameField", "Rename Field", 5520, 480, 1335);
    edit.label("Label7", "Query List", 360, 960, 1695);
    auto& queries = edit.place<h::ListBox>("lstQueryList", 600, 1200, 5415, 1035);
    auto& addEntry = edit.button("cmdAdd", "Add", 6120, 1200, 1335);
    auto& removeEdit = edit.button("cmdRemoveEdit", "Remove / Edit", 6120, 1620, 1335);
    auto& removeAll = edit.button("cmdRemoveAll", "Remove All", 6120, 2040, 1335);
    edit.label("Label4", "Attribute Value", 360, 2520, 1695);
    auto& value = edit.text("txtAttributeValue", 600, 2760, 1935);
    edit.label("Label3", "<====", 2760, 2760, 975);
    edit.label("Label5", "Query", 3360, 2520, 1695);
    auto& query = edit.text("txtQuery", 3360, 2760, 3855);

    auto& run = b.button("cmdRun", "Run", 4800, 6240, 1455);
    auto& cancel = b.button("cmdCancel", "Cancel", 6480, 6240, 1455);
    // One common dialog serves both Import and Export, and each of them resets its filter and file
    // name before showing it.
    b.add<h::CommonDialog>("cmnDlg");

    imp.onClick = [this] { cmdImport_Click(); };
    exp.onClick = [this] { cmdExport_Click(); };
    clr.onClick = [this] { cmdClear_Click(); };
    critters.onClick = [this] { cboCritterBox_Click(); };
    load.onClick = [this] { cmdLoad_Click(); };
    save.onClick = [this] { cmdSave_Click(); };
    del.onClick = [this] { cmdDelete_Click(); };
    addField.onClick = [this] { cmdAddNewField_Click(); };
    rename.onClick = [this] { cmdRenameField_Click(); };
    queries.onClick = [this] { lstQueryList_Click(); };
    addEntry.onClick = [this] { cmdAdd_Click(); };
    removeEdit.onClick = [this] { cmdRemoveEdit_Click(); };
    removeAll.onClick = [this] { cmdRemoveAll_Click(); };
    value.onChange = [this] { txtAttributeValue_Change(); };
    query.onChange = [this] { txtQuery_Change(); };
    run.onClick = [this] { cmdRun_Click(); };
    cancel.onClick = [this] { cmdCancel_Click(); };
}

// ---- button states ----------------------------------------------------------------

void frmAttributeModelling::addState() {
    get<h::CommandButton>("cmdAdd").setEnabled(!get<h::TextBox>("txtAttributeValue").text().empty() &&
                                               !get<h::TextBox>("txtQuery").text().empty());
}
void frmAttributeModelling::removeEditState() {
    get<h::CommandButton>("cmdRemoveEdit").setEnabled(get<h::ListBox>("lstQueryList").listIndex() >= 0);
}
void frmAttributeModelling::listStates() {
    bool any = get<h::ListBox>("lstQueryList").listCount() > 0;
    for (const char* b : {"cmdRemoveAll", "cmdSave", "cmdRun"}) get<h::CommandButton>(b).setEnabled(any);
}
void frmAttributeModelling::loadState() {
    // Load needs a set name in the box; cboCritterBox_Click re-runs this rule whenever a set is
    // picked.
    get<h::CommandButton>("cmdLoad").setEnabled(!get<h::ComboBox>("cboCritterBox").text().empty());
}
void frmAttributeModelling::deleteState() {
    // Delete needs at least one set in the box, even with none chosen, because it asks which set
    // to delete.
    get<h::CommandButton>("cmdDelete").setEnabled(get<h::ComboBox>("cboCritterBox").listCount() > 0);
}

// ---- loading ----------------------------------------------------------------------

h::FeatureLayerPtr frmAttributeModelling::selectedFeatureLayer() {
    if (!ArcMapHook()) return nullptr;
    // The cast yields null when the selected layer is not a FeatureLayer, and callers treat that
    // as no layer.
    return std::dynamic_pointer_cast<h::FeatureLayer>(ArcMapHook()->document()->selectedLayer());
}

void frmAttributeModelling::refillFieldBoxes(const h::LayerPtr& layer) {
    PopulateFieldListBox(layer, get<h::ComboBox>("cboViewFields"));
    auto& target = get<h::ComboBox>("cboTargetField");
    PopulateFieldListBox(layer, target);
    // Inserted at position 0, so after every refill index 0 is the sentinel and a field added last
    // sits at listCount() - 1.
    target.addItem(kNewField, 0);
}

void frmAttributeModelling::Form_Load() {
    KV_PROCEDURE("Form_Load", TopLevel).run([&] {
        KV_LINE;
        auto& layerBox = get<h::TextBox>("txtLayer");
        layerBox.setText("");
        // An index of -1 clears the list selection, so removeEditState below disables Remove /
        // Edit.
        get<h::ListBox>("lstQueryList").setListIndex(-1);
        get<h::TextBox>("txtAttributeValue").setText("");
        get<h::TextBox>("txtQuery").setText("");
        layerBox.setEnabled(false);
        KV_LINE;
        // The library outlives the window and the command: it is kept with
        // the map document, which every change updates.
        if (ArcMapHook() && ArcMapHook()->document())
            if (const auto* kept = ArcMapHook()->document()->keptLines(kLibraryLines)) library_.replace(*kept);
        KV_LINE;
        h::FeatureLayerPtr layer = selectedFeatureLayer();
        // The search needs the hook, because the layer it finds is written back to the hook's
        // document.
        if (!layer && ArcMapHook()) {
            // Nothing usable selected: the map's first feature layer becomes
            // the selected item of the table of contents.
            KV_LINE;
            h::MapPtr map = Map();
            // Stops at the first layer that casts to a FeatureLayer; a map with none leaves layer
            // null, and the form ends with an empty layer box.
            for (int32_t i = 0; map && i < map->layerCount() && !layer; ++i)
                layer = std::dynamic_pointer_cast<h::FeatureLayer>(map->layer(i));
            if (layer) ArcMapHook()->document()->setSelectedLayer(layer);
        }
        KV_LINE;
        listStates();
        removeEditState();
        addState();
        // Forced off after the state rules, so Load, Save, Delete and Run start disabled even when
        // listStates would enable them.
        for (const char* b : {"cmdLoad", "cmdSave", "cmdDelete", "cmdRun"}) get<h::CommandButton>(b).setEnabled(false);
        if (!layer) return;
        KV_LINE;
        layerBox.setText(layer->name());
        KV_LINE;
        refillFieldBoxes(layer);
        // Index 0 is the sentinel, so a freshly loaded form targets a new field.
        get<h::ComboBox>("cboTargetField").setListIndex(0);
    });
}

// ---- editing the model --------------------------------------------------------------

void frmAttributeModelling::cmdAdd_Click() {
    KV_PROCEDURE("cmdAdd_Click", TopLevel).run([&] {
        KV_LINE;
        auto& value = get<h::TextBox>("txtAttributeValue");
        auto& query = get<h::TextBox>("txtQuery");
        // The value is stored up to the first blank and before a "|": one
        // holding either would not read back as it was typed.
        if (value.text().find_first_of(" |") != std::string::npos) {
            MsgBox("The attribute value must not contain a blank or \"|\".", h::mb::Exclamation, "Invalid Value");
            return;
        }
        KV_LINE;
        // The line format is shared with SplitQueryListEntry, which Remove / Edit uses to take the
        // line apart again.
        get<h::ListBox>("lstQueryList").addItem(QueryListEntry(value.text(), query.text()));
        value.setText("");
        query.setText("");
        KV_LINE;
        // Called after the list grows so that Remove All, Save and Run see the new count.
        listStates();
        removeEditState();
        addState();
    });
}

void frmAttributeModelling::cmdRemoveAll_Click() {
    KV_PROCEDURE("cmdRemoveAll_Click", TopLevel).run([&] {
        KV_LINE;
        get<h::ListBox>("lstQueryList").clear();
        listStates();
        removeEditState();
        addState();
    });
}

void frmAttributeModelling::cmdRemoveEdit_Click() {
    KV_PROCEDURE("cmdRemoveEdit_Click", TopLevel).run([&] {
        KV_LINE;
        auto& list = get<h::ListBox>("lstQueryList");
        int32_t i = list.listIndex();
        if (i < 0) return;
        // The entry moves back into the two boxes and leaves the list; adding it again appends it
        // at the end, not at its old position.
        ModelEntry e = SplitQueryListEntry(list.list(i));
        get<h::TextBox>("txtAttributeValue").setText(e.value);
        get<h::TextBox>("txtQuery").setText(e.query);
        KV_LINE;
        list.removeItem(i);
        listStates();
        removeEditState();
        addState();
    });
}

void frmAttributeModelling::lstQueryList_Click() { removeEditState(); }
void frmAttributeModelling::txtAttributeValue_Change() { addState(); }
void frmAttributeModelling::txtQuery_Change() { addState(); }
void frmAttributeModelling::cboCritterBox_Click() { loadState(); }

void frmAttributeModelling::cmdCancel_Click() {
    KV_PROCEDURE("cmdCancel_Click", TopLevel).run([&] {
        KV_LINE;
        // Only unloads the form; library_ changes were already stored by keepLibrary, while the
        // query list is not kept.
        unload();
    });
}

namespace {
// Works for list and combo boxes alike through ListControl, copying their items in order.
std::vector<std::string> itemsOf(const h::ListControl& list) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < list.listCount(); ++i) out.push_back(list.list(i));
    return out;
}
}  // namespace

std::vector<std::string> frmAttributeModelling::queryListEntries() { return itemsOf(get<h::ListBox>("lstQueryList")); }

// Without a hook or document the change stays only in library_.
void frmAttributeModelling::keepLibrary() {
    if (ArcMapHook() && ArcMapHook()->document())
        ArcMapHook()->document()->setKeptLines(kLibraryLines, library_.lines());
}

h::FeatureLayerPtr frmAttributeModelling::layerForFieldWork() {
    h::FeatureLayerPtr layer = selectedFeatureLayer();
    if (!layer) MsgBox("You need to select a layer first", h::mb::OKOnly, "Missing Information");
    return layer;
}

bool frmAttributeModelling::addFieldThroughDialog(const h::FeatureLayerPtr& layer) {
    auto& target = get<h::ComboBox>("cboTargetField");
    // The item count before the dialog tells whether a field was added; e.g. 6 items before and 7
    // after the refill means one was added, and the last item is chosen.
    int32_t before = target.listCount();
    frmAddField dlg;
    dlg.setLayer(layer);
    ShowForm(dlg, true);
    // Refilled whether or not a field was added, so both boxes match the layer after the dialog.
    refillFieldBoxes(layer);
    bool added = target.listCount() > before;
    // The field just added is the last entry; none added: "<New Field>".
    target.setListIndex(added ? target.listCount() - 1 : 0);
    return added;
}

// ---- fields ---------------------------------------------------------------------------

void frmAttributeModelling::cmdAddNewField_Click() {
    KV_PROCEDURE("cmdAddNewField_Click", TopLevel).run([&] {
        KV_LINE;
        h::FeatureLayerPtr layer = layerForFieldWork();
        if (!layer) return;
        KV_LINE;
        addFieldThroughDialog(layer);
    });
}

void frmAttributeModelling::cmdRenameField_Click() {
    KV_PROCEDURE("cmdRenameField_Click", TopLevel).run([&] {
        KV_LINE;
        h::FeatureLayerPtr layer = layerForFieldWork();
        if (!layer) return;
        KV_LINE;
        std::vector<std::string> names = GetFields(layer);
        std::string old = ListInput("Select field to rename", names, "Rename Field");
        if (old.empty()) return;
        h::FeatureClass& fc = *layer->featureClass();
        int32_t oldIndex = fc.findField(old);
        if (oldIndex < 0) return;
        // Indices below 2 for a feature class, or below 1 otherwise, are refused; e.g. index 1 is
        // refused for a feature class but allowed for a plain table.
        if (oldIndex < (fc.isFeatureClass() ? 2 : 1)) {
            MsgBox("The field " + old + " cannot be renamed.", h::mb::Information, "Rename Field");
            return;
        }
        std::string name;
        KV_LINE;
        // Every ask offers the old name again.
        for (;;) {
            name = h::InputBox("New field name (1-8 characters)", "New Field Name", old);
            // An over-long name is asked for again before any other check runs; a 9-character name
            // never gets past this inner loop.
            while (name.size() > 8) {
                MsgBox("Field name must not be greater than 8 characters", h::mb::Information, "Field name too long");
                name = h::InputBox("New field name (1-8 characters)", "New Field Name", old);
            }
            // An empty answer ends the rename with nothing changed.
            if (name.empty()) return;
            // A leading digit, an invalid name or a name already in use each restart the outer
            // loop with a fresh prompt.
            if (name[0] >= '0' && name[0] <= '9') {
                MsgBox("Field name must not begin with a digit", h::mb::Information, "Invalid Field Name");
                continue;
            }
            if (!h::isValidDbfFieldName(name)) {
                MsgBox("Field name may hold printable ASCII characters only, and no blank",
                       h::mb::Information, "Invalid Field Name");
                continue;
            }
            // dBASE compares field names without regard to case.
            if (fc.findField(name) >= 0) {
                MsgBox("Selected name already exists", h::mb::Information, "Field Name Exists");
                continue;
            }
            break;
        }
        KV_LINE;
        // Asked before anything is changed; the answer only decides whether the old field is
        // dropped at the end.
        bool deleteOld = MsgBox("Delete old field?", h::mb::YesNo | h::mb::Question, "Delete old field") == h::mb::Yes;
        KV_LINE;
        // The new field copies the old definition and changes only its name.
        h::FieldDef def = fc.fields().field(oldIndex);
        def.name = name;
        // The new field, its values and the old field's deletion reach the
        // files together: every value is copied or nothing changes.
        h::EditSession edit(fc);
        fc.addField(def);
        KV_LINE;
        {
            // Both indices are looked up after addField, because adding a field may change the
            // field list.
            int32_t from = fc.findField(old), to = fc.findField(name);
            frmProgress progress;
            h::Cursor c = fc.update(nullptr, true);
            progress.load();
            progress.setMax(static_cast<int32_t>(std::min<int64_t>(fc.rowCount(), INT32_MAX)));
            progress.setValue(0);
            ShowForm(progress, false);
            int64_t done = 0;
            // Each row gets the old field's value copied into the new field and is written back
            // through the cursor.
            while (h::RowPtr r = c.next()) {
                r->setValue(to, r->value(from));
                c.updateRow(*r);
                // The bar stops at INT32_MAX while the copy goes on; e.g. row 2147483648 leaves
                // the bar where it was.
                if (++done <= INT32_MAX) progress.setValue(static_cast<int32_t>(done));
            }
            // Hidden here; the progress form itself is destroyed at the end of this block.
            progress.hide();
        }
        KV_LINE;
        // The old field is dropped only after every value was copied, and inside the same session.
        if (deleteOld) fc.deleteField(old);
        edit.commit();
    });
}

// ---- the query-set library ----------------------------------------------------------------

void frmAttributeModelling::PopulateCritterBox() {
    auto& box = get<h::ComboBox>("cboCritterBox");
    try {
        // An exception from reading the headers leaves the box empty instead of reaching the
        // caller.
        std::vector<std::string> names = library_.headers();
        box.clear();
        for (const std::string& n : names) box.addItem(n);
        box.setListIndex(-1);
        // With no set chosen, Load stays disabled until the user picks one.
        box.setText("");
    } catch (...) {
        box.clear();
    }
}

void frmAttributeModelling::PopulateQueryList() {
    auto& list = get<h::ListBox>("lstQueryList");
    list.clear();
    std::string name = get<h::ComboBox>("cboCritterBox").text();
    // Entry by entry: a line that does not read fails with the entries
    // before it in the list.
    library_.load(name, [&](const std::string& e) { list.addItem(e); });
    list.setListIndex(-1);
}

void frmAttributeModelling::cmdLoad_Click() {
    KV_PROCEDURE("cmdLoad_Click", TopLevel).run([&] {
        KV_LINE;
        if (get<h::ComboBox>("cboCritterBox").text().empty()) return;
        KV_LINE;
        // The buttons follow the list as it is, also after a failed load.
        struct States {
            frmAttributeModelling& f;
            ~States() { f.listStates(); }
        } states{*this};
        PopulateQueryList();
    });
}

void frmAttributeModelling::cmdSave_Click() {
    KV_PROCEDURE("cmdSave_Click", TopLevel).run([&] {
        KV_LINE;
        std::string name = h::InputBox("Name the animal for which you are saving habitat queries", "Save Animal Queries");
        // A name that is empty or all blanks ends the save; e.g. "   " is refused, while " fox" is
        // saved as typed.
        if (name.find_first_not_of(' ') == std::string::npos) return;
        KV_LINE;
        // The entries saved are the list's current ones, in the order shown.
        library_.save(name, queryListEntries());
        keepLibrary();
        // Refilling clears the box's choice, so the loadState that follows disables Load.
        PopulateCritterBox();
        loadState();
        deleteState();
    });
}

void frmAttributeModelling::cmdDelete_Click() {
    KV_PROCEDURE("cmdDelete_Click", TopLevel).run([&] {
        KV_LINE;
        std::vector<std::string> names = itemsOf(get<h::ComboBox>("cboCritterBox"));
        // An empty set box still gives ListInput one empty choice; picking it yields an empty name
        // and ends the delete.
        if (names.empty()) names.emplace_back();
        std::string pick = ListInput("Choose queryset to delete", names, "Choose Queryset");
        if (pick.empty()) return;
        KV_LINE;
        library_.remove(pick);
        keepLibrary();
        PopulateCritterBox();
        deleteState();
        loadState();
    });
}

void frmAttributeModelling::cmdClear_Click() {
    KV_PROCEDURE("cmdClear_Click", TopLevel).run([&] {
        KV_LINE;
        auto& box = get<h::ComboBox>("cboCritterBox");
        // Clears only the box, not library_; the sets come back the next time the box is refilled,
        // for example after a Save.
        box.clear();
        box.setText("");
        get<h::CommandButton>("cmdLoad").setEnabled(false);
        deleteState();
    });
}

void frmAttributeModelling::cmdExport_Click() {
    KV_PROCEDURE("cmdExport_Click", TopLevel).run([&] {
        KV_LINE;
        std::vector<std::string> names = itemsOf(get<h::ComboBox>("cboCritterBox"));
        std::vector<std::string> chosen = MultiChoiceListInput("Choose queryset(s) to save", names, "Choose Queryset(s)");
        if (chosen.empty()) return;
        KV_LINE;
        auto& dlg = get<h::CommonDialog>("cmnDlg");
        dlg.filter = kTextFilter;
        dlg.flags = 2;
        dlg.fileName.clear();
        // A cancelled dialog or a blank file name ends the export.
        if (!dlg.showSave() || dlg.fileName.empty()) return;
        KV_LINE;
        if (!MayReplace(dlg.fileName)) return;
        KV_LINE;
        // Only the chosen sets are written, as the text QuerySetFileText builds from the library's
        // export lines for them.
        h::replaceFileContents(dlg.fileName, QuerySetFileText(library_.exportLines(chosen)), h::NamedBy::User);
    });
}

void frmAttributeModelling::cmdImport_Click() {
    KV_PROCEDURE("cmdImport_Click", TopLevel).run([&] {
        KV_LINE;
        auto& dlg = get<h::CommonDialog>("cmnDlg");
        dlg.filter = kTextFilter;
        dlg.fileName.clear();
        if (!dlg.showOpen() || dlg.fileName.empty()) return;
        KV_LINE;
        // The file is read whole into a new list; the library changes only
        // when that has worked.
        std::vector<std::string> lines = ReadQuerySetFile(dlg.fileName);
        if (lines.empty()) {
            MsgBox("The file " + dlg.fileName + " holds no query sets.  The library is unchanged.", h::mb::Exclamation,
                   "Import Query Sets");
            return;
        }
        KV_LINE;
        // The file's lines replace the whole library rather than merging with it, and keepLibrary
        // stores them in the document at once.
        library_.replace(std::move(lines));
        keepLibrary();
        std::vector<std::string> names = library_.headers();
        // With the bad-data marker as first header, the library has already been replaced and
        // stored, but the set box and buttons stay as they were.
        if (!names.empty() && names.front() == kBadData) return;
        // Such a file replaces the library as any other does; the empty box
        // alone would not say why.
        if (names.empty())
            h::notice::tell(h::escapeControls(dlg.fileName) + " held no query set; the library now holds none.");
        PopulateCritterBox();
        loadState();
        deleteState();
    });
}

// ---- the run ------------------------------------------------------------------------------

// Failures pass up to the Run handler.
bool frmAttributeModelling::CheckFieldExistance() {
    h::FeatureLayerPtr layer = selectedFeatureLayer();
    if (!layer) h::failObjectNotSet();
    for (const std::string& entry : queryListEntries()) {
        // The first "[" of the text left and the first "]" of it, which must follow.
        size_t from = 0, open;
        while ((open = entry.find('[', from)) != std::string::npos) {
            // Searched from `from`, not from `open`, so a "]" left of this "[" counts as out of
            // order; e.g. "a]b[c]" fails with the second message.
            size_t close = entry.find(']', from);
            if (close == std::string::npos)
                h::fail(h::err::InvalidCall, "Korvane", "The entry \"" + entry + "\" has a \"[\" without its \"]\".");
            if (close < open)
                h::fail(h::err::InvalidCall, "Korvane", "The entry \"" + entry + "\" has a \"]\" before its \"[\".");
            // The text between the brackets is used unchanged as a field name; e.g. "[AREA] > 5"
            // checks the field AREA.
            std::string name = entry.substr(open + 1, close - open - 1);
            if (layer->featureClass()->findField(name) < 0) {
                MsgBox("Field \"" + name + "\" could not be found in the selected layer.", h::mb::Exclamation,
                       "Field Missing");
                // The first missing field ends the check after its message, and Run then stops.
                return false;
            }
            // The search resumes past this "]", so each bracketed name in an entry is checked.
            from = close + 1;
        }
    }
    return true;
}

void frmAttributeModelling::cmdRun_Click() {
    KV_PROCEDURE("cmdRun_Click", TopLevel).run([&] {
        KV_LINE;
        h::FeatureLayerPtr layer = layerForFieldWork();
        if (!layer) return;
        auto& target = get<h::ComboBox>("cboTargetField");
        // Empty text means nothing is chosen in the target box.
        if (target.text().empty()) {
            MsgBox("You need to choose a target field first", h::mb::Exclamation, "Missing Information");
            return;
        }
        h::FeatureClass& fc = *layer->featureClass();
        // A field added here for the run reaches the file with the run's
        // values, or not at all: a failed write or a kill takes it with
        // them. A run that stops before its first value keeps it.
        std::optional<h::EditSession> edit;
        if (target.text() == kNewField) {
            KV_LINE;
            // Opened before the dialog so the added field belongs to the session; if the dialog
            // adds nothing, the return drops the session uncommitted.
            edit.emplace(fc);
            if (!addFieldThroughDialog(layer)) return;
        }
        KV_LINE;
        ModelPlan plan;
        try {
            if (!CheckFieldExistance()) {
                if (edit) edit->commit();
                return;
            }
            KV_LINE;
            WaitCursor wait;
            // Planning reads the features before anything is written, and the wait cursor lasts
            // only for this block.
            plan = PlanAttributeModel(fc, &layer->selectionSet(), queryListEntries(), target.text());
        } catch (...) {
            // A failure while planning still commits, so an added field survives, just as with the
            // early return above.
            if (edit) edit->commit();
            throw;
        }
        KV_LINE;
        try {
            WaitCursor wait;
            WriteAttributeModel(fc, plan);
            // Committed only after the write succeeds, so the values and a new field reach the
            // file together.
            if (edit) edit->commit();
        } catch (...) {
            if (edit) {
                // The new field went with the values: the boxes show the fields as they are.
                edit.reset();
                refillFieldBoxes(layer);
                // Index 0 is the sentinel again, since the field the run added is gone.
                target.setListIndex(0);
            }
            throw;
        }
    });
}

}  // namespace kv
