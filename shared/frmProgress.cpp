/*
 * Wraps one progress bar whose maximum and value are set from integers as floats and read back
 * rounded.
 */
#include "shared/frmProgress.h"

#include <cmath>

#include "shared/ErrorHandling.h"

KV_MODULE("Forms/frmProgress");

namespace kv {

namespace h = korvane::host;

void frmProgress::design() {
    setCaption("Processing Progress");
    width = 4800;
    height = 1425;
    h::FormBuilder b = builder();
    b.place<h::ProgressBar>("progBar", 120, 480, 4455, 375);
    b.label("lblProgress", "Process Progess", 120, 120, 4455);
}

void frmProgress::setMax(int32_t max) {
    KV_PROCEDURE("Max", TopLevel).run([&] {
        KV_LINE;
        progBar().setMax(static_cast<float>(max));
    });
}

void frmProgress::setValue(int32_t value) {
    KV_PROCEDURE("Value", TopLevel).run([&] {
        KV_LINE;
        progBar().setValue(static_cast<float>(value));
        KV_LINE;
        // Refreshing after each value lets the form redraw the bar while the caller's work runs.
        refresh();
    });
}

int32_t frmProgress::Value() {
    int32_t result = 0;
    KV_PROCEDURE("Value", TopLevel).run([&] {
        KV_LINE;
        // lround turns the bar's float value back into the nearest integer, with halves going away
        // from zero.
        result = static_cast<int32_t>(std::lround(progBar().value()));
    });
    return result;
}

}  // namespace kv
