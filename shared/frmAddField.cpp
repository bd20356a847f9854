/*
 * Collects a new field's name, type, width and decimal places and hands them to AddField for the
 * target layer. Form_Load fills the type list and the defaults. Choosing a type resets the width
 * and enables only the boxes that apply. The name is checked on leaving its box and again on OK.
 * OK turns the type text into its code and both numbers into 16-bit integers before adding, and
 * the dialog unloads only when AddField succeeds.
 */
#include "shared/frmAddField.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "host/Failure.h"
#include "shared/App.h"
#include "shared/ErrorHandling.h"
#include "shared/modMisc.h"

KV_MODULE("Forms/frmAddField");

namespace kv {

namespace h = korvane::host;

namespace {
struct TypeEntry {
    const char* text;
    int32_t code;
};
// These give the type combo's list order; each code is what AddField receives, Short Integer 0
// through Date 5.
constexpr TypeEntry kTypes[] = {{"Short Integer", 0}, {"Long Integer", 1}, {"Float", 2},
                                {"Double", 3},        {"Text", 4},         {"Date", 5}};

// A text converted to a 16-bit integer as the runtime does: a number in
// range, fractions rounded half to even; anything else fails.
// Only a decimal number: blanks, a sign, digits with one point, an exponent.
// strtod would also take "nan", "inf" and C hexadecimal forms.
bool decimalNumber(const std::string& text) {
    // Accepts " -12.5e3 ", "1." and ".5" but rejects ".", "1e", "1e+" and an all-blank text, since
    // the mantissa needs a digit and an exponent after e needs one too.
    size_t i = 0, n = text.size();
    while (i < n && text[i] == ' ') ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    size_t digits = 0;
    while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
        size_t exp = 0;
        while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++exp;
        if (exp == 0) return false;
    }
    while (i < n && text[i] == ' ') ++i;
    return i == n;
}

int16_t toInteger16(const std::string& text) {
    if (!decimalNumber(text)) h::fail(h::err::TypeMismatch, "Korvane", "Type mismatch");
    const char* s = text.c_str();
    char* end = nullptr;
    double v = std::strtod(s, &end);
    while (end && *end == ' ') ++end;
    // Any character strtod left unconsumed, other than trailing blanks, fails as a type mismatch.
    if (text.find_first_not_of(' ') == std::string::npos || !end || *end != '\0')
        h::fail(h::err::TypeMismatch, "Korvane", "Type mismatch");
    // In the default rounding mode halves go to even: "2.5" gives 2, "-32768.4" gives -32768, and
    // "32767.5" rounds to 32768 and fails as an overflow.
    double r = std::nearbyint(v);
    if (!(r >= -32768 && r <= 32767)) h::fail(h::err::Overflow, "Korvane", "Overflow");
    return static_cast<int16_t>(r);
}
}  // namespace

// Lays out the controls and wires their handlers; positions and sizes are in the builder's units.
void frmAddField::design() {
    setCaption("New Field Definition");
    width = 4350;
    height = 3090;
    h::FormBuilder b = builder();
    b.label("Label1", "Field Name:", 120, 180, 1335);
    b.text("txtFieldName", 1560, 120, 2535, 315).onValidate = [this](bool& cancel) { txtFieldName_Validate(cancel); };
    b.label("Label2", "Type:", 120, 660, 1335);
    b.combo("cboFieldType", h::ComboStyle::DropDownList, 1560, 600, 2535).onClick = [this] { cboFieldType_Click(); };
    b.label("Label3", "Width:", 120, 1140, 1335);
    b.text("txtWidth", 1560, 1080, 975, 315);
    b.label("Label4", "Decimal Places:", 120, 1620, 1335);
    b.text("txtDecimalPlaces", 1560, 1560, 975, 315);
    auto& ok = b.button("cmdOK", "OK", 1680, 2160, 1095);
    ok.isDefault = true;
    ok.onClick = [this] { cmdOK_Click(); };
    auto& cancel = b.button("cmdCancel", "Cancel", 3000, 2160, 1095);
    cancel.isCancel = true;
    // Cancel skips validation, so the dialog can be closed while the name box holds a name
    // nameIsValid rejects.
    cancel.causesValidation = false;
    cancel.onClick = [this] { cmdCancel_Click(); };
}

void frmAddField::Form_Load() {
    KV_PROCEDURE("Form_Load", TopLevel).run([&] {
        KV_LINE;
        auto& type = get<h::ComboBox>("cboFieldType");
        for (auto& t : kTypes) type.addItem(t.text);
        KV_LINE;
        type.setListIndex(0);
        KV_LINE;
        get<h::TextBox>("txtFieldName").setText("");
        // Width and decimals start at 0, as suits the Short Integer selected above.
        get<h::TextBox>("txtWidth").setText("0");
        get<h::TextBox>("txtDecimalPlaces").setText("0");
    });
}

void frmAddField::Form_Activate() {
    KV_PROCEDURE("Form_Activate", TopLevel).run([&] {
        KV_LINE;
        // Without a target layer the dialog reports it and unloads itself as soon as it is shown.
        if (!layer_) {
            KV_LINE;
            MsgBox("Target Layer not specified.  Cannot continue", h::mb::Critical, "Error in Adding Field");
            KV_LINE;
            unload();
        }
    });
}

void frmAddField::cboFieldType_Click() {
    KV_PROCEDURE("cboFieldType_Click", TopLevel).run([&] {
        KV_LINE;
        const std::string t = get<h::ComboBox>("cboFieldType").text();
        auto& width = get<h::TextBox>("txtWidth");
        auto& decimals = get<h::TextBox>("txtDecimalPlaces");
        KV_LINE;
        // Decimal places apply only to Float and Double. Text defaults to a width of 50, Date has
        // no editable width, and other types reset it to 0.
        decimals.setEnabled(t == "Float" || t == "Double");
        if (t == "Date") {
            width.setText("0");
            width.setEnabled(false);
        } else if (t == "Text") {
            width.setText("50");
            width.setEnabled(true);
        } else {
            width.setText("0");
            width.setEnabled(true);
        }
        KV_LINE;
        // The labels follow their boxes' enabled state.
        get<h::Label>("Label3").setEnabled(width.enabled());
        get<h::Label>("Label4").setEnabled(decimals.enabled());
    });
}

bool frmAddField::nameIsValid() {
    const std::string name = get<h::TextBox>("txtFieldName").text();
    // An empty name passes here so the box can be left empty; cmdOK_Click refuses it separately.
    if (name.size() > 8) {
        MsgBox("Fieldname cannot be longer than 8 characters", h::mb::OKOnly);
        return false;
    }
    if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0]))) {
        MsgBox("Fieldname cannot start with a number", h::mb::OKOnly);
        return false;
    }
    return true;
}

void frmAddField::txtFieldName_Validate(bool& cancel) {
    KV_PROCEDURE("txtFieldName_Validate", TopLevel).run([&] {
        KV_LINE;
        // Setting cancel keeps the focus in the name box until the name passes.
        cancel = !nameIsValid();
    });
}

void frmAddField::cmdOK_Click() {
    KV_PROCEDURE("cmdOK_Click", TopLevel).run([&] {
        KV_LINE;
        const std::string name = get<h::TextBox>("txtFieldName").text();
        if (name.empty()) {
            MsgBox("No field name provided", h::mb::OKOnly, "Missing Information");
            return;
        }
        // Enter presses OK without leaving the name box: the rules are checked again.
        KV_LINE;
        if (!nameIsValid()) return;
        KV_LINE;
        const std::string typeText = get<h::ComboBox>("cboFieldType").text();
        int32_t code = -1;
        for (auto& t : kTypes)
            if (typeText == t.text) code = t.code;
        if (code < 0) {
            MsgBox("Invalid field type.  Cannot continue.", h::mb::Critical, "Bad data type");
            return;
        }
        KV_LINE;
        // Decimal places are converted before width, so a bad decimals text fails first; either
        // failure ends the handler before AddField runs.
        int16_t decimals = toInteger16(get<h::TextBox>("txtDecimalPlaces").text());
        KV_LINE;
        int16_t width = toInteger16(get<h::TextBox>("txtWidth").text());
        KV_LINE;
        // After a failed add the dialog stays open, so the values can be corrected.
        if (AddField(layer_, name, width, code, decimals)) {
            KV_LINE;
            unload();
        } else {
            KV_LINE;
            MsgBox("There was an error in adding the field to the table", h::mb::Exclamation, "Field Not Added");
        }
    });
}

void frmAddField::cmdCancel_Click() {
    KV_PROCEDURE("cmdCancel_Click", TopLevel).run([&] {
        KV_LINE;
        unload();
    });
}

}  // namespace kv
