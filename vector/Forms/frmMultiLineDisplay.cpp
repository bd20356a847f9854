/*
 * Shows text in a resizable window: a multiline box above and to the left of a Close button, both
 * placed by Form_Resize from the window's size. Close, and the cancel key through isCancel, unload
 * the window.
 */
#include "vector/Forms/frmMultiLineDisplay.h"

#include <algorithm>

#include "shared/ErrorHandling.h"

KV_MODULE("Forms/frmMultiLineDisplay");

namespace kv {

namespace h = korvane::host;

void frmMultiLineDisplay::design() {
    setCaption("multiLineDisplay");
    borderSizable = true;
    width = 7230;
    height = 5520;
    // Form_Resize places both controls.
    h::FormBuilder b = builder();
    b.add<h::TextBox>("txtDisplay").multiLine = true;
    auto& close = b.button("cmdClose", "Close", 0, 0, 1095);
    close.isCancel = true;
    close.onClick = [this] { cmdClose_Click(); };
    Form_Resize();
}

void frmMultiLineDisplay::Form_Resize() {
    KV_PROCEDURE("Form_Resize", TopLevel).run([&] {
        KV_LINE;
        auto& close = get<h::CommandButton>("cmdClose");
        auto& txt = get<h::TextBox>("txtDisplay");
        KV_LINE;
        close.top = height - 555 - close.height;
        close.left = width - 285 - close.width;
        KV_LINE;
        txt.top = 150;
        txt.left = 120;
        // A window made smaller than its margins leaves the box empty rather
        // than of negative size.
        txt.height = std::max(0, height - 150 - 555);
        // At the designed 7230 by 5520, Close sits at left 5850 (7230 - 285 - 1095), and the box
        // is 5535 wide and 4815 high.
        txt.width = std::max(0, close.left - txt.left - 195);
    });
}

void frmMultiLineDisplay::cmdClose_Click() {
    KV_PROCEDURE("cmdClose_Click", TopLevel).run([&] {
        KV_LINE;
        unload();
    });
}

}  // namespace kv
