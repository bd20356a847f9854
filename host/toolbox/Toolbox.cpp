/*
 * Hosts the toolbox: parameter value conversion and lookup, a dialog laid out from a tool's
 * parameters, the list of tools, and its registration as an application extension. invokeTool
 * shows a ToolDialog built on the focus map. On OK the dialog writes the control values into its
 * copy of the parameters and calls the tool's validate, then execute. It passes a ToolContext
 * whose report callback drives the status label and progress bar, and keeps the output path.
 * invokeTool then opens that shapefile as a feature layer and adds it to the focus map. Field-list
 * controls are refilled from the feature class their dependency names whenever that input changes.
 */
#include "host/toolbox/Toolbox.h"

#include <algorithm>
#include <exception>
#include <new>

#include "host/Application.h"
#include "host/Failure.h"
#include "host/FileReplace.h"
#include "host/Forms.h"
#include "host/Ui.h"
#include "host/map/FeatureLayer.h"
#include "host/toolbox/ToolSupport.h"

namespace korvane::host {

namespace {
// Source named in the failures raised by parameter handling.
constexpr const char* kSource = "Toolbox";
}

// ---- parameters -------------------------------------------------------------

GPValue GPDataType::createValue(const std::string& text) const {
    // Only Boolean and Keyword values are checked against the keyword list; every other kind keeps
    // its text as given.
    if (kind_ != GPDataKind::Boolean && kind_ != GPDataKind::Keyword) return GPValue(text);
    // Letter case is ignored, and the keyword's own spelling is stored, so "all" matching keyword
    // "ALL" stores "ALL".
    for (const std::string& k : keywords_)
        if (tools::upper(k) == tools::upper(text)) return GPValue(k);
    std::string choices;
    for (const std::string& k : keywords_) choices += (choices.empty() ? "" : ", ") + k;
    // The failure lists every allowed keyword, separated by ", ".
    fail(err::HostInvalidArg, kSource, "\"" + text + "\" is not a value of " + name_ + " (" + choices + ").");
}

GPParameter& GPParameterArray::element(int32_t index) {
    // Valid indexes run from 0 to count() - 1.
    if (index < 0 || index >= count()) fail(err::HostInvalidArg, kSource, "The parameter index is out of range.");
    return params_[static_cast<size_t>(index)];
}
const GPParameter& GPParameterArray::element(int32_t index) const {
    // The const overloads reuse the non-const ones, which only look up and return an element.
    return const_cast<GPParameterArray*>(this)->element(index);
}
GPParameter& GPParameterArray::named(const std::string& name) {
    // The first parameter whose name matches exactly is returned.
    for (auto& p : params_)
        if (p.name() == name) return p;
    fail(err::HostInvalidArg, kSource, "There is no parameter " + name + ".");
}
const GPParameter& GPParameterArray::named(const std::string& name) const {
    return const_cast<GPParameterArray*>(this)->named(name);
}

// ---- the tool dialog ---------------------------------------------------------

namespace {

// One control per parameter, named after it, with its display name in a
// label above; OK checks and runs, Cancel closes. While the tool runs the
// status label and the progress bar tell how far it is.
class ToolDialog : public Form {
public:
    ToolDialog(GPTool& tool, GPParameterArray params, MapPtr map)
        : Form(tool.name()), tool_(tool), params_(std::move(params)), map_(std::move(map)) {}

    // The shapefile written, or "" when the tool did not run to its end.
    const std::string& output() const { return output_; }

protected:
    // Lays the controls out top to bottom in twips, each one in the control kind its parameter's
    // data kind calls for.
    void design() override {
        setCaption(tool_.displayName());
        const int32_t left = 120, width = 5400;   // twips
        int32_t top = 120;
        FormBuilder b = builder();
        for (int32_t i = 0; i < params_.count(); ++i) {
            const GPParameter& p = params_.element(i);
            const GPDataKind kind = p.dataType().kind();
            // A Boolean gets no label above it because its check box carries the display name.
            if (kind != GPDataKind::Boolean) {
                b.label("lbl_" + p.name(), p.displayName(), left, top, width);
                top += 285;
            }
            int32_t height = 315;
            switch (kind) {
                case GPDataKind::FeatureLayer: b.combo(p.name(), ComboStyle::DropDownCombo, left, top, width); break;
                case GPDataKind::Keyword: b.combo(p.name(), ComboStyle::DropDownList, left, top, width); break;
                case GPDataKind::MultiFeatureLayer:
                case GPDataKind::FieldList:
                    // Multi-layer and field lists are 1215 twips tall and let several entries be
                    // selected.
                    height = 1215;
                    b.place<ListBox>(p.name(), left, top, width, height).multiSelect = MultiSelect::Simple;
                    break;
                case GPDataKind::Boolean: b.check(p.name(), p.displayName(), left, top, width, height); break;
                default: b.text(p.name(), left, top, width, height); break;
            }
            top += height + 120;
        }
        b.label("lblStatus", "", left, top, width);
        // The bar runs from 0 to 100 to match the percent the report callback sets.
        b.place<ProgressBar>("progBar", left, top + 285, width, 255).setMax(100);
        top += 660;
        // OK ends 1095 twips before the right edge, leaving a 210-twip gap before Cancel, which
        // ends at the right edge.
        auto& ok = b.button("cmdOK", "OK", left + width - 2400, top, 1095);
        ok.isDefault = true;
        ok.onClick = [this] { cmdOK_Click(); };
        auto& cancel = b.button("cmdCancel", "Cancel", left + width - 1095, top, 1095);
        cancel.isCancel = true;
        // Cancel only hides the form, so output_ stays "" and invokeTool adds no layer.
        cancel.onClick = [this] { hide(); };
        // The form size follows the last control placed.
        this->width = left + width + 240;
        this->height = top + 375 + 600;
    }

    void Form_Load() override {
        std::vector<std::string> layers;
        if (map_)
            for (const LayerPtr& l : map_->layers())
                if (l->kind() == LayerKind::Feature) layers.push_back(l->name());
        for (int32_t i = 0; i < params_.count(); ++i) {
            const GPParameter& p = params_.element(i);
            const std::string& v = p.value().text();
            switch (p.dataType().kind()) {
                case GPDataKind::FeatureLayer: {
                    auto& combo = get<ComboBox>(p.name());
                    for (const std::string& l : layers) combo.addItem(l);
                    // The text is set after the items, so a value that is not a layer name, such
                    // as a shapefile path, still shows.
                    combo.setText(v);
                    // Picking from the list and typing both refill the field lists that depend on
                    // this input.
                    combo.onClick = combo.onChange = [this, name = p.name()] { inputChanged(name); };
                    break;
                }
                case GPDataKind::MultiFeatureLayer: {
                    auto& list = get<ListBox>(p.name());
                    for (const std::string& l : layers) list.addItem(l);
                    // Stored entries that are not in the list box select nothing.
                    for (const std::string& item : tools::splitList(v)) {
                        int32_t at = list.find(item);
                        if (at >= 0) list.setSelected(at, true);
                    }
                    // The pick order starts from the stored value; entries no longer selected are
                    // dropped on the first click.
                    chosenOrder_ = tools::splitList(v);
                    list.onClick = [this, &list] { trackOrder(list); };
                    break;
                }
                case GPDataKind::Keyword: {
                    auto& combo = get<ComboBox>(p.name());
                    for (const std::string& k : p.dataType().keywords()) combo.addItem(k);
                    combo.setText(v);
                    break;
                }
                case GPDataKind::Boolean:
                    // The box is checked only when the value equals the first keyword.
                    get<CheckBox>(p.name()).setValue(!p.dataType().keywords().empty() &&
                                                     v == p.dataType().keywords()[0] ? Checked : Unchecked);
                    break;
                case GPDataKind::FieldList: break;   // filled from its input below
                default: get<TextBox>(p.name()).setText(v); break;
            }
        }
        // Field lists are filled in a second pass because fillFields reads the dependency combo's
        // text, which a later parameter may hold.
        for (int32_t i = 0; i < params_.count(); ++i) {
            const GPParameter& p = params_.element(i);
            if (p.dataType().kind() == GPDataKind::FieldList) fillFields(p, tools::splitList(p.value().text()));
        }
    }

private:
    // The selected entries of a multi-select input list in the order the
    // user chose them.
    void trackOrder(ListBox& list) {
        // Entries no longer selected are removed first. Newly selected ones are then appended, so
        // picking B and then A gives "B;A" even though A comes first in the list.
        std::erase_if(chosenOrder_, [&](const std::string& s) {
            int32_t at = list.find(s);
            return at < 0 || !list.selected(at);
        });
        for (int32_t i = 0; i < list.listCount(); ++i)
            if (list.selected(i) && std::find(chosenOrder_.begin(), chosenOrder_.end(), list.list(i)) == chosenOrder_.end())
                chosenOrder_.push_back(list.list(i));
    }

    void inputChanged(const std::string& input) {
        for (int32_t i = 0; i < params_.count(); ++i) {
            const GPParameter& p = params_.element(i);
            // A changed input refills its dependent field lists with nothing selected.
            if (p.dataType().kind() == GPDataKind::FieldList && p.dependency() == input) fillFields(p, {});
        }
    }

    // Lists the attribute fields of the field list's input (none while the
    // input names nothing readable), selecting the given ones.
    void fillFields(const GPParameter& p, const std::vector<std::string>& selected) {
        auto& list = get<ListBox>(p.name());
        list.clear();
        // Only a combo box is accepted as the dependency control; any other control leaves the
        // list empty.
        auto* input = dynamic_cast<ComboBox*>(find(p.dependency()));
        if (!input) return;
        std::string ignored;
        // This context has no report callback; it is used only for resolving the input.
        ToolContext ctx{map_, {}};
        // An input that cannot be resolved leaves the list empty, and its message is not shown.
        auto in = tools::resolveInput(p.dependency(), input->text(), ctx, ignored);
        if (!in) return;
        const Fields& fields = in->fc->fields();
        for (int32_t i = 0; i < fields.count(); ++i) {
            const FieldDef& f = fields.field(i);
            // OID and geometry fields are left out, so only attribute fields are offered.
            if (f.type == FieldOID || f.type == FieldGeometry) continue;
            list.addItem(f.name);
            for (const std::string& s : selected)
                if (sameFieldName(s, f.name)) list.setSelected(list.listCount() - 1, true);
        }
    }

    std::string controlValue(const GPParameter& p) {
        switch (p.dataType().kind()) {
            case GPDataKind::FeatureLayer:
            case GPDataKind::Keyword: return get<ComboBox>(p.name()).text();
            case GPDataKind::MultiFeatureLayer: {
                std::string v;
                // A multi-layer value follows the order the user picked, not the list order.
                for (const std::string& s : chosenOrder_) v += (v.empty() ? "" : ";") + s;
                return v;
            }
            case GPDataKind::FieldList: {
                auto& list = get<ListBox>(p.name());
                std::string v;
                for (int32_t i = 0; i < list.listCount(); ++i)
                    if (list.selected(i)) v += (v.empty() ? "" : ";") + list.list(i);
                return v;
            }
            case GPDataKind::Boolean: {
                const auto& k = p.dataType().keywords();
                // A checked box gives the first keyword and an unchecked one the second; at()
                // throws when a keyword is missing.
                return get<CheckBox>(p.name()).checked() ? k.at(0) : k.at(1);
            }
            default: return get<TextBox>(p.name()).text();
        }
    }

    void cmdOK_Click() {
        const std::string title = tool_.displayName();
        for (int32_t i = 0; i < params_.count(); ++i) {
            GPParameter& p = params_.element(i);
            std::string text = controlValue(p);
            // splitList makes a value of blanks, ';' or '' alone count as empty.
            if (p.required() && tools::splitList(text).empty()) {
                MsgBox(p.displayName() + ": a value is required.", mb::Exclamation, title);
                return;
            }
            p.setValue(p.dataType().createValue(text));
        }
        auto& status = get<Label>("lblStatus");
        auto& bar = get<ProgressBar>("progBar");
        // The callback clamps done to 0..1 and scales it to a percent, so 0.375 shows 37.5. The
        // caption and bar are touched only when they change.
        ToolContext ctx{map_, [&](const std::string& s, double done) {
                            if (s != status.caption()) status.setCaption(s);
                            float v = static_cast<float>(std::clamp(done, 0.0, 1.0) * 100.0);
                            if (v != bar.value()) bar.setValue(v);
                        }};
        std::string refusal;
        // A Failure thrown by validate is shown as a refusal.
        try {
            refusal = tool_.validate(params_, ctx);
        } catch (const Failure& f) {
            refusal = f.description();
        }
        // After a refusal or a missing value the dialog stays open so the user can correct the
        // values.
        if (!refusal.empty()) {
            MsgBox(refusal, mb::Exclamation, title);
            return;
        }
        std::string failure;
        try {
            ctx.report("Executing (" + title + ")...", 0);
            output_ = tool_.execute(params_, ctx);
            // On success the bar is set full and the last caption is kept.
            ctx.report(status.caption(), 1);
        } catch (const Failure& f) {
            failure = f.description();
        } catch (const std::bad_alloc&) {
            failure = "Out of memory.";
        } catch (const std::exception& e) {
            // A library's own exception names the path it was given, a
            // temporary too: the user is told of the file it stands for.
            failure = withoutTemporaryNames(e.what());
        }
        if (!failure.empty()) {
            // The output is cleared on failure, so invokeTool adds no layer.
            output_.clear();
            MsgBox("Failed to execute (" + title + ").\r\n" + failure, mb::Critical, title);
        }
        // After a run, whether it succeeded or failed, the dialog closes.
        hide();
    }

    // The tool is held by reference and the parameters as the dialog's own copy.
    GPTool& tool_;
    GPParameterArray params_;
    MapPtr map_;
    std::vector<std::string> chosenOrder_;
    std::string output_;
};

}  // namespace

// ---- toolbox ----------------------------------------------------------------

Toolbox::Toolbox(Application& app) : app_(app) {}

void Toolbox::addTool(GPToolPtr tool) { tools_.push_back(std::move(tool)); }

// The first tool whose name matches exactly is returned; nullptr when none does.
GPToolPtr Toolbox::getToolByNameString(const std::string& name) const {
    for (const GPToolPtr& t : tools_)
        if (t->name() == name) return t;
    return nullptr;
}

LayerPtr Toolbox::invokeTool(intptr_t parentHwnd, GPTool& tool, const GPParameterArray* params, bool /*modeless*/) {
    MapPtr map = app_.document()->focusMap();
    // The dialog works on a copy of the given parameters, or of the tool's own parameter info when
    // none are given.
    ToolDialog dialog(tool, params ? *params : tool.parameterInfo(), map);
    if (parentHwnd) dialog.setOwner(parentHwnd);
    dialog.show(true);
    std::string output = dialog.output();
    dialog.unload();
    // An empty output means Cancel, a refusal or a failed run, and gives nullptr.
    if (output.empty()) return nullptr;
    FeatureLayerPtr layer;
    try {
        // If the written shapefile cannot be opened as a layer, the user is told and nothing is
        // added to the map.
        layer = openFeatureLayer(output);
    } catch (const Failure& f) {
        MsgBox("Cannot add " + output + " to the map.\r\n" + f.description(), mb::Critical, tool.displayName());
        return nullptr;
    }
    map->addLayer(layer);
    return layer;
}

ToolboxExtension::ToolboxExtension(Application& app) : toolbox_(app) {
    // Both tools are added to the toolbox when the extension is constructed, Dissolve first.
    toolbox_.addTool(makeDissolveTool());
    toolbox_.addTool(makeIntersectTool());
}

namespace {
// The lambda runs during static initialization, which registers the extension's factory before any
// application asks for it.
const bool kRegistered = [] {
    registerExtensionClass(kToolboxExtensionId,
                           [](Application& app) { return std::make_shared<ToolboxExtension>(app); });
    return true;
}();
}  // namespace

}  // namespace korvane::host
