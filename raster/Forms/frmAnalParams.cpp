/*
 * Builds the Set Fragstats Parameters dialog and keeps its four texts restorable. Form_Load
 * snapshots the boxes and clears canUnload_, Cancel writes that snapshot back before hiding, OK
 * only hides, and Form_Unload refuses any unload while canUnload_ is false. AddParameterCopies
 * lays out, on another form, locked copies of these boxes.
 */
#include "raster/Forms/frmAnalParams.h"

#include "host/Forms.h"
#include "shared/ErrorHandling.h"

KV_MODULE("Forms/frmAnalParams");

namespace kv {

namespace h = korvane::host;

// The builder is taken by value and each box is marked locked, so only code can set it. Example:
// with boxOffset 1560, a copy whose label sits at left 120 gets its box at 1680.
void AddParameterCopies(h::FormBuilder in, std::initializer_list<ParameterCopy> copies, int32_t labelWidth,
                        int32_t boxOffset, int32_t boxWidth) {
    for (const ParameterCopy& p : copies) {
        in.label(p.label, p.caption, p.left, p.top, labelWidth);
        in.text(p.box, p.left + boxOffset, p.top, boxWidth).locked = true;
    }
}

void frmAnalParams::design() {
    setCaption("Set Fragstats Parameters");
    width = 5130;   // client area
    height = 2895;
    // Controls in the dialog's order; tab order as the user walks it.
    h::FormBuilder b = builder();
    // MPI Threshold and Boundary Influence start with default texts. Form_Load's snapshot captures
    // them, so Cancel on the first showing puts these defaults back.
    b.label("Label4", "MPI Threshold", 120, 255, 1455);
    b.text("txtMPI", 1680, 240, 1935).setText("1000000");
    b.label("Label2", "Buffer Distance", 120, 735, 1455);
    b.text("txtBufferDistance", 1680, 720, 1935);
    b.label("Label1", "Boundary Influence", 120, 1215, 1455);
    b.text("txtBoundaryInfl", 1680, 1200, 1935).setText("1");
    b.label("Label5", "(0.0 - 1.0)", 3840, 1215, 735);
    b.label("Label3", "CWED file name", 120, 1695, 1455);
    auto& cwed = b.text("txtCWEDFilename", 1680, 1680, 3255);
    auto& ok = b.button("cmdOK", "OK", 1080, 2280, 1215);
    auto& cancel = b.button("cmdCancel", "Cancel", 2760, 2280, 1215);
    auto& dlg = b.add<h::CommonDialog>("cmnDlg");
    dlg.setVisible(false);
    dlg.tabStop = false;
    // The tab order lists txtCWEDFilename before txtBoundaryInfl and txtBufferDistance, so tabbing
    // does not follow the top-to-bottom layout.
    b.tabOrder({"txtMPI", "txtCWEDFilename", "txtBoundaryInfl", "txtBufferDistance", "Label1", "Label2", "Label3",
                "Label4", "Label5", "cmdOK", "cmdCancel", "cmnDlg"});

    ok.onClick = [this] { cmdOK_Click(); };
    cancel.onClick = [this] { cmdCancel_Click(); };
    // Clicking the file-name box itself, not a button, opens the file chooser.
    cwed.onClick = [this] { txtCWEDFilename_Click(); };
}

bool frmAnalParams::CanUnload() {
    bool result = false;
    KV_PROCEDURE("CanUnload", TopLevel).run([&] {
        KV_LINE;
        result = canUnload_;
    });
    return result;
}

void frmAnalParams::setCanUnload(bool can) {
    KV_PROCEDURE("CanUnload", TopLevel).run([&] {
        KV_LINE;
        canUnload_ = can;
    });
}

std::array<std::string, 4> frmAnalParams::texts() {
    return {txtMPI().text(), txtBufferDistance().text(), txtBoundaryInfl().text(), txtCWEDFilename().text()};
}

// The flag must be set before unload(), because Form_Unload checks it and sets cancel = 1 while it
// is false.
void frmAnalParams::unloadWithOwner() {
    setCanUnload(true);
    unload();
}

// The snapshot is taken at load, not at each showing. Because OK never updates it, a later Cancel
// drops edits that an earlier OK accepted.
void frmAnalParams::Form_Load() {
    KV_PROCEDURE("Form_Load", TopLevel).run([&] {
        KV_LINE;
        snapshot_ = texts();
        KV_LINE;
        canUnload_ = false;
    });
}

// The texts stay in the boxes, and the owner copies them after the modal showing ends.
void frmAnalParams::cmdOK_Click() {
    KV_PROCEDURE("cmdOK_Click", TopLevel).run([&] {
        KV_LINE;
        hide();
    });
}

void frmAnalParams::cmdCancel_Click() {
    KV_PROCEDURE("cmdCancel_Click", TopLevel).run([&] {
        KV_LINE;
        // The indexes follow texts(): 0 MPI, 1 buffer distance, 2 boundary influence, 3 CWED file.
        txtMPI().setText(snapshot_[0]);
        txtBufferDistance().setText(snapshot_[1]);
        txtBoundaryInfl().setText(snapshot_[2]);
        txtCWEDFilename().setText(snapshot_[3]);
        KV_LINE;
        hide();
    });
}

void frmAnalParams::Form_Unload(int& cancel) {
    KV_PROCEDURE("Form_Unload", TopLevel).run([&] {
        KV_LINE;
        // While the owner has not allowed it, cancel = 1 keeps the form loaded, so closing it only
        // leaves it hidden-able.
        if (!canUnload_) cancel = 1;
    });
}

void frmAnalParams::txtCWEDFilename_Click() {
    KV_PROCEDURE("txtCWEDFilename_Click", TopLevel).run([&] {
        KV_LINE;
        auto& dlg = get<h::CommonDialog>("cmnDlg");
        // The filter is set on each click because the same dialog object is reused.
        dlg.filter = "CSV File|*.csv";
        KV_LINE;
        // A cancelled choice leaves the box as it was.
        if (dlg.showOpen()) txtCWEDFilename().setText(dlg.fileName);
    });
}

}  // namespace kv
