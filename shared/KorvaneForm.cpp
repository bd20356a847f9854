/*
 * Returns the focused map of the hook's document, failing as an unset object when no hook has been
 * given.
 */
#include "shared/KorvaneForm.h"

#include "shared/ErrorHandling.h"

namespace kv {

korvane::host::MapPtr KorvaneForm::Map() {
    korvane::host::MapPtr result;
    Procedure kvProc_("Map", module_, TopLevel);
    kvProc_.run([&] {
        KV_LINE;
        if (!hook_) korvane::host::failObjectNotSet();
        KV_LINE;
        result = hook_->document()->focusMap();
    });
    return result;
}

}  // namespace kv
