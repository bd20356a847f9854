#pragma once
// A dialog of the libraries: a headless form that may be handed the host
// application (its ArcMapHook).
#include "host/Application.h"
#include "host/Failure.h"
#include "host/Forms.h"

namespace kv {

class KorvaneForm : public korvane::host::Form {
public:
    // modulePath: the module the dialog's own failures are reported under
    // (its Map property's among them).
    explicit KorvaneForm(std::string name, const char* modulePath = "") : Form(std::move(name)), module_(modulePath) {}
    korvane::host::Application* ArcMapHook() const { return hook_; }
    virtual void setArcMapHook(korvane::host::Application* hook) { hook_ = hook; }

    // The focused map of the hook's document; reported under the dialog's
    // module (and nothing) when no hook was given.
    korvane::host::MapPtr Map();

private:
    const char* module_;
    korvane::host::Application* hook_ = nullptr;
};

}  // namespace kv
