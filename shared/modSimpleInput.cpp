/*
 * Two list dialogs share one layout: a dropdown for a single choice and a list with extended
 * multi-selection. ShowListDialog loads a dialog, fills its list, shows it modally and hands back
 * the list control once the user closes it. ListInput reads a single answer from the dropdown. The
 * OK and Cancel buttons only hide the dialog, so its controls can still be read after the modal
 * show returns. The multi-select dialog records Cancel in cancelled_.
 */
#include "shared/modSimpleInput.h"
#include <functional>

#include "host/Failure.h"
#include "shared/ErrorHandling.h"
#include "shared/modMisc.h"

namespace kv {

namespace h = korvane::host;

// A list dialog reads its entries with a 16-bit index.
static void checkListSize(size_t n) {
    // 32767 is the largest index a signed 16-bit value holds, so a longer list fails with Overflow
    // before any entry is added.
    if (n > 32767) h::fail(h::err::Overflow, "Korvane", "Overflow");
}

namespace {
// The layout both list dialogs share: the description, the list (of the
// dialog's kind) and OK and Cancel.
template <class List>
List& designListDialog(KorvaneForm& f, h::FormBuilder b, std::function<void()> ok, std::function<void()> cancel) {
    f.width = 4680;
    f.height = 3195;
    b.label("lblDescription", "", 120, 120, 4335, 495);
    // ShowListDialog finds the list by the name "lstDataSet", whichever control type it is.
    auto& list = b.place<List>("lstDataSet", 120, 720, 4335, 1575);
    auto& okb = b.button("OKButton", "OK", 2040, 2400, 1095);
    okb.isDefault = true;
    okb.onClick = std::move(ok);
    auto& cb = b.button("CancelButton", "Cancel", 3360, 2400, 1095);
    cb.isCancel = true;
    cb.onClick = std::move(cancel);
    return list;
}
}  // namespace

// ---- frmDropdownInputBox ----------------------------------------------------

void frmDropdownInputBox::design() {
    designListDialog<h::ComboBox>(*this, builder(), [this] { OKButton_Click(); }, [this] { CancelButton_Click(); });
}

void frmDropdownInputBox::Form_Load() {
    KV_MODULE("Forms/frmDropdownInputBox");
    KV_PROCEDURE("Form_Load", TopLevel).run([&] {
        KV_LINE;
        setCaption("");
    });
}

void frmDropdownInputBox::OKButton_Click() {
    KV_MODULE("Forms/frmDropdownInputBox");
    KV_PROCEDURE("OKButton_Click", TopLevel).run([&] {
        KV_LINE;
        hide();
    });
}

void frmDropdownInputBox::CancelButton_Click() {
    KV_MODULE("Forms/frmDropdownInputBox");
    KV_PROCEDURE("CancelButton_Click", TopLevel).run([&] {
        KV_LINE;
        // Cancel clears the dropdown's text before hiding.
        get<h::ComboBox>("lstDataSet").setText("");
        KV_LINE;
        hide();
    });
}

// ---- frmMultiSelectBox --------------------------------------------------------

void frmMultiSelectBox::design() {
    auto& list =
        designListDialog<h::ListBox>(*this, builder(), [this] { OKButton_Click(); }, [this] { CancelButton_Click(); });
    // Extended selection lets the user pick several entries with Shift and Ctrl.
    list.multiSelect = h::MultiSelect::Extended;
}

void frmMultiSelectBox::Form_Load() {
    KV_MODULE("Forms/frmMultiSelectBox");
    KV_PROCEDURE("Form_Load", TopLevel).run([&] {
        KV_LINE;
        // Resetting here means a dialog that is loaded again does not keep an earlier Cancel.
        cancelled_ = false;
        KV_LINE;
        setCaption("");
    });
}

void frmMultiSelectBox::OKButton_Click() {
    KV_MODULE("Forms/frmMultiSelectBox");
    KV_PROCEDURE("OKButton_Click", TopLevel).run([&] {
        KV_LINE;
        cancelled_ = false;
        KV_LINE;
        hide();
    });
}

void frmMultiSelectBox::CancelButton_Click() {
    KV_MODULE("Forms/frmMultiSelectBox");
    KV_PROCEDURE("CancelButton_Click", TopLevel).run([&] {
        KV_LINE;
        cancelled_ = true;
        KV_LINE;
        hide();
    });
}

// ---- ListInput ---------------------------------------------------------------

h::ListControl* ShowListDialog(KorvaneForm& dlg, const std::string& prompt, const std::vector<std::string>& items,
                               const std::string& title) {
    // The dialog is loaded first so that its controls exist before they are looked up and filled.
    dlg.load();
    auto& list = dlg.get<h::ListControl>("lstDataSet");
    list.clear();
    checkListSize(items.size());
    for (auto& item : items) list.addItem(item);
    dlg.setCaption(title);
    dlg.get<h::Label>("lblDescription").setCaption(prompt);
    // Only the dropdown has editable text, and it is cleared so nothing typed earlier shows.
    if (auto* combo = dynamic_cast<h::ComboBox*>(&list)) combo->setText("");
    ShowForm(dlg, true);
    // A dialog that is no longer loaded once the modal show returns gives null, which callers
    // treat as no answer.
    if (!dlg.loaded()) return nullptr;
    return &dlg.get<h::ListControl>("lstDataSet");
}

std::string ListInput(const std::string& prompt, const std::vector<std::string>& items, const std::string& title) {
    KV_MODULE("Modules/modSimpleInput");
    std::string result;
    KV_PROCEDURE("ListInput", TopLevel).run([&] {
        KV_LINE;
        frmDropdownInputBox dlg;
        KV_LINE;
        // The cast is null when the dialog gave null, and the result then stays empty.
        auto* chosen = dynamic_cast<h::ComboBox*>(ShowListDialog(dlg, prompt, items, title));
        KV_LINE;
        // The entry at the selected index; with none selected, the text typed.
        if (chosen) result = chosen->listIndex() >= 0 ? chosen->list(chosen->listIndex()) : chosen->text();
    });
    return result;
}

}  // namespace kv
