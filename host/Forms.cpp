/*
 * Implements headless dialog forms whose controls keep their state in memory and report every
 * visible change to the UI driver instead of drawing. A control calls changed() or
 * fireClick()/fireChange(), which goes through Form::controlChanged to ui(). Form::load runs
 * design() to rebuild the controls, gives the form a window handle in a process-wide registry,
 * then runs Form_Load. Most Form accessors call load() first, so touching an unloaded form reloads
 * it with its design-time state. List controls keep items_, data_ and, for list boxes, selected_
 * as parallel vectors indexed alike.
 */
#include "host/Forms.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "host/Failure.h"
#include "host/Ui.h"

namespace korvane::host {

namespace {
// Runtime error numbers of the controls.
constexpr int32_t InvalidPropertyValue = 380;
constexpr int32_t TextReadOnly = 383;
constexpr int32_t CancelSelected = 32755;

// A value as the form prints it: quoted, a line end as \n, every other
// control character escaped.
std::string quoted(const std::string& s) {
    // A CR directly before an LF is dropped and each double quote is doubled before escapeControls
    // runs, so the text a"b is handed on as a""b.
    std::string out = "\"";
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
        if (s[i] == '"') out += '"';
        out += s[i];
    }
    // substr(1) strips the leading quote used as a seed, so escapeControls sees only the value's
    // own characters.
    return "\"" + escapeControls(out.substr(1)) + "\"";
}

// Handles are never zero, since the first one returned is 0x20010 and each later one is 0x10
// higher; a form therefore uses 0 to mean it has no handle.
intptr_t nextHwnd() {
    static intptr_t next = 0x20000;
    return next += 0x10;
}

// Maps the handle of each loaded form to that form; load adds the entry, while unload and the
// destructor remove it.
std::map<intptr_t, Form*>& windows() {
    static std::map<intptr_t, Form*> w;
    return w;
}
}  // namespace

Form* formFromHandle(intptr_t hwnd) {
    auto it = windows().find(hwnd);
    return it == windows().end() ? nullptr : it->second;
}

intptr_t SetWindowLongA(intptr_t hwnd, int32_t index, intptr_t newValue) {
    Form* f = formFromHandle(hwnd);
    // Only the owner index is handled; any other index, or a handle that no loaded form holds,
    // changes nothing and returns 0.
    if (!f || index != GWL_HWNDPARENT) return 0;
    intptr_t old = f->owner();
    f->setOwner(newValue);
    return old;
}

const char* controlTypeName(ControlType t) {
    switch (t) {
        case ControlType::Label: return "Label";
        case ControlType::TextBox: return "TextBox";
        case ControlType::CommandButton: return "Button";
        case ControlType::CheckBox: return "CheckBox";
        case ControlType::OptionButton: return "Option";
        case ControlType::Frame: return "Frame";
        case ControlType::ListBox: return "ListBox";
        case ControlType::ComboBox: return "ComboBox";
        case ControlType::DriveListBox: return "DriveList";
        case ControlType::DirListBox: return "FolderList";
        case ControlType::ProgressBar: return "ProgressBar";
        case ControlType::CommonDialog: return "FileDialog";
    }
    // Reached only for a value outside the listed enumerators.
    return "Control";
}

// ---- Control -------------------------------------------------------------

Control::Control(Form& form, ControlType type, std::string name) : form_(form), type_(type), name_(std::move(name)) {}

void Control::setEnabled(bool e) {
    // An unchanged value skips the repaint notice.
    if (enabled_ == e) return;
    enabled_ = e;
    changed();
}

void Control::setVisible(bool v) {
    if (visible_ == v) return;
    visible_ = v;
    changed();
}

// Walks up the chain of frames, so an enabled control inside a disabled or hidden frame is still
// unusable.
bool Control::usable() const {
    for (const Control* c = this; c; c = c->container())
        if (!c->enabled() || !c->visible()) return false;
    return true;
}

void Control::setFocus() {
    if (!usable() || !focusable())
        fail(5, "Control", "Invalid procedure call or argument");   // cannot take the focus
    // Form::focus's answer is ignored here, so when Validate refuses, the focus stays where it was
    // and no error is raised.
    form_.focus(*this);
}

// Form::controlChanged forwards only while the form is loaded and not inside design(), so settings
// made during layout raise no driver notices.
void Control::changed() { form_.controlChanged(*this); }

void Control::fireClick() {
    // The driver hears of the new state before the handler runs, so a handler that changes the
    // control again produces a second notice.
    changed();
    if (onClick) onClick();
}

void Control::fireChange() {
    changed();
    if (onChange) onChange();
}

void Label::setCaption(std::string c) {
    caption_ = std::move(c);
    changed();   // repaints at once
}
std::string Label::describe() const { return quoted(caption_); }

void TextBox::setText(std::string t) {
    // Truncation comes before the comparison: with maxLength 3, setting "abcd" stores "abc", and
    // if the text already was "abc" no Change fires. A maxLength of 0 means no limit.
    if (maxLength > 0 && static_cast<int32_t>(t.size()) > maxLength) t.resize(static_cast<size_t>(maxLength));
    if (t == text_) return;
    text_ = std::move(t);
    fireChange();
}

void TextBox::typeKey(int keyAscii) {
    // KeyPress receives the code by reference, so the handler may replace the key or set it to 0
    // to swallow it.
    if (onKeyPress) onKeyPress(keyAscii);
    if (keyAscii == 0 || locked) return;
    // Code 8 removes the last character, and codes below 32 other than 8 are dropped. Appending
    // goes through setText, so maxLength and Change apply to typed keys too.
    if (keyAscii == 8) {
        if (!text_.empty()) setText(text_.substr(0, text_.size() - 1));
    } else if (keyAscii >= 32) {
        setText(text_ + static_cast<char>(keyAscii));
    }
}

std::string TextBox::describe() const {
    std::string d;
    // Only a multi-line box whose text really contains a line break uses the block form; any other
    // text prints quoted on one line.
    if (multiLine && text_.find('\n') != std::string::npos) {
        // A multi-line text shows below the control's line, indented.
        d = "(multi-line)";
        for (const std::string& line : printableLines(text_)) d += "\n      | " + line;
    } else {
        d = quoted(text_);
    }
    if (locked) d = "(read-only) " + d;
    return d;
}

void CommandButton::setCaption(std::string c) {
    caption_ = std::move(c);
    changed();
}
std::string CommandButton::describe() const {
    std::string d = "[" + escapeControls(caption_) + "]";
    if (isDefault) d += " (Enter)";
    return d;
}

void CheckBox::setCaption(std::string c) {
    caption_ = std::move(c);
    changed();
}
void CheckBox::setValue(int32_t v) {
    // The value is checked against 0..2 before it is compared, so an out-of-range value fails even
    // when nothing would change.
    if (v < 0 || v > 2) fail(InvalidPropertyValue, "CheckBox", "Invalid property value");
    if (v == value_) return;
    value_ = v;
    fireClick();
}
std::string CheckBox::describe() const {
    const char* box = value_ == Checked ? "[x]" : value_ == Grayed ? "[-]" : "[ ]";
    return fmt::format("{} {}", box, escapeControls(caption_));
}

void OptionButton::setCaption(std::string c) {
    caption_ = std::move(c);
    changed();
}
void OptionButton::setValue(bool v) {
    // Clearing a button raises no Click and leaves the other buttons of the group alone.
    if (!v) {
        if (value_) {
            value_ = false;
            changed();
        }
        return;
    }
    // The group is every option button sharing this control's container; buttons cleared here are
    // only repainted and raise no Click of their own.
    for (Control* c : form().controls()) {
        auto* o = dynamic_cast<OptionButton*>(c);
        if (o && o != this && o->container() == container() && o->value_) {
            o->value_ = false;
            o->changed();
        }
    }
    bool was = value_;
    value_ = true;
    // Click fires only when the button was off; setting an already-selected button again just
    // repaints it.
    if (!was) fireClick();
    else changed();
}
std::string OptionButton::describe() const {
    return fmt::format("({}) {}", value_ ? "o" : " ", escapeControls(caption_));
}

void Frame::setCaption(std::string c) {
    caption_ = std::move(c);
    changed();
}
std::string Frame::describe() const { return quoted(caption_); }

// ---- lists ---------------------------------------------------------------

const std::string& ListControl::list(int32_t i) const {
    if (i < 0 || i >= listCount()) fail(InvalidPropertyValue, name(), "Invalid property array index");
    return items_[static_cast<size_t>(i)];
}

void ListControl::addItem(std::string item) {
    int32_t at = listCount();
    if (sorted) {
        // upper_bound puts a new item after any entries that compare equal ignoring case. For
        // example, adding "banana" to {"apple", "Cherry"} lands at index 1. This holds only if the
        // list is already in that order, which addItem with an explicit index can break.
        auto it = std::upper_bound(items_.begin(), items_.end(), item, [](const std::string& a, const std::string& b) {
            // Sorted lists order without regard to letter case.
            std::string la = a, lb = b;
            std::transform(la.begin(), la.end(), la.begin(), ::tolower);
            std::transform(lb.begin(), lb.end(), lb.begin(), ::tolower);
            return la < lb;
        });
        at = static_cast<int32_t>(it - items_.begin());
    }
    addItem(std::move(item), at);
}

void ListControl::addItem(std::string item, int32_t index) {
    // The index may equal listCount, which appends the item.
    if (index < 0 || index > listCount()) fail(5, name(), "Invalid procedure call or argument");
    items_.insert(items_.begin() + index, std::move(item));
    // data_ stays parallel to items_, and a new entry's ItemData starts at 0.
    data_.insert(data_.begin() + index, 0);
    // Keeps the same entry current: with entry 2 selected, inserting at 1 moves listIndex_ to 3.
    // The value -1 stays -1 because every valid insert index is at least 0.
    if (listIndex_ >= index) ++listIndex_;
    // Runs before the driver is told, so a subclass's parallel vectors, such as ListBox's
    // selected_, are already resized when it repaints.
    onInserted(index);
    changed();
}

void ListControl::removeItem(int32_t i) {
    if (i < 0 || i >= listCount()) fail(5, name(), "Invalid procedure call or argument");
    items_.erase(items_.begin() + i);
    data_.erase(data_.begin() + i);
    // Removing the current entry leaves nothing selected, and removing an entry above it shifts
    // the index down by one.
    if (listIndex_ == i) listIndex_ = -1;
    else if (listIndex_ > i) --listIndex_;
    onRemoved(i);
    changed();
}

void ListControl::clear() {
    // The onRemoved hook is not called here, so a subclass with parallel vectors must override
    // clear, as ListBox does.
    items_.clear();
    data_.clear();
    listIndex_ = -1;
    changed();
}

void ListControl::setListIndex(int32_t i) {
    // -1 deselects, and Click fires even when the index is unchanged.
    if (i < -1 || i >= listCount()) fail(InvalidPropertyValue, name(), "Invalid property value");
    listIndex_ = i;
    fireClick();
}

int32_t ListControl::itemData(int32_t i) const {
    if (i < 0 || i >= listCount()) fail(InvalidPropertyValue, name(), "Invalid property array index");
    return data_[static_cast<size_t>(i)];
}
void ListControl::setItemData(int32_t i, int32_t v) {
    if (i < 0 || i >= listCount()) fail(InvalidPropertyValue, name(), "Invalid property array index");
    data_[static_cast<size_t>(i)] = v;
}

// Compares exactly, including case, and returns the first match.
int32_t ListControl::find(const std::string& text) const {
    for (int32_t i = 0; i < listCount(); ++i)
        if (items_[static_cast<size_t>(i)] == text) return i;
    return -1;
}

bool ListBox::selected(int32_t i) const {
    if (i < 0 || i >= listCount()) fail(InvalidPropertyValue, name(), "Invalid property array index");
    // In single-select mode selected_ is ignored and only the current index counts as selected.
    return multiSelect == MultiSelect::None ? i == listIndex_ : static_cast<bool>(selected_[static_cast<size_t>(i)]);
}

void ListBox::setSelected(int32_t i, bool s) {
    if (i < 0 || i >= listCount()) fail(InvalidPropertyValue, name(), "Invalid property array index");
    if (multiSelect == MultiSelect::None) {
        // Deselecting an entry that is not current does nothing.
        if (s) setListIndex(i);
        else if (listIndex_ == i) setListIndex(-1);
        return;
    }
    selected_[static_cast<size_t>(i)] = s;
    // In multi-select mode, toggling an entry also makes it current and always raises Click.
    listIndex_ = i;
    fireClick();
}

int32_t ListBox::selCount() const {
    if (multiSelect == MultiSelect::None) return listIndex_ >= 0 ? 1 : 0;
    return static_cast<int32_t>(std::count(selected_.begin(), selected_.end(), true));
}

void ListBox::clear() {
    // selected_ is emptied before the base class notifies the driver, so the repaint sees matching
    // empty vectors.
    selected_.clear();
    ListControl::clear();
}

void ListBox::setListIndex(int32_t i) { ListControl::setListIndex(i); }

std::string ListBox::text() const { return listIndex_ >= 0 ? items_[static_cast<size_t>(listIndex_)] : std::string{}; }

// Keeps selected_ the same length as items_; new entries start unselected.
void ListBox::onInserted(int32_t at) { selected_.insert(selected_.begin() + at, false); }
void ListBox::onRemoved(int32_t at) { selected_.erase(selected_.begin() + at); }

std::string ListBox::describe() const {
    std::string d;
    for (int32_t i = 0; i < listCount(); ++i) {
        bool sel = selected(i);
        d += fmt::format("{}{}{}", i ? ", " : "", sel ? "*" : "", quoted(items_[static_cast<size_t>(i)]));
    }
    return "{" + d + "}" + (multiSelect != MultiSelect::None ? " (multi-select)" : "");
}

void ComboBox::setText(std::string t) {
    if (style == ComboStyle::DropDownList) {
        // In a drop-down list, the empty text deselects and repaints without raising Click or
        // Change.
        if (t.empty()) {
            if (listIndex_ != -1 || !text_.empty()) {
                listIndex_ = -1;
                text_.clear();
                changed();
            }
            return;
        }
        int32_t i = find(t);
        // Only the exact text of an entry is accepted (case matters); that entry is then selected
        // through setListIndex, so Click fires rather than Change.
        if (i < 0) fail(TextReadOnly, name(), "'Text' property is read-only");
        setListIndex(i);
        return;
    }
    if (t == text_) return;
    text_ = std::move(t);
    // In the editable styles the current index follows the text: setting "Red" when entry 2 is
    // "Red" makes listIndex 2, and any other text makes it -1.
    listIndex_ = find(text_);
    fireChange();
}

void ComboBox::setListIndex(int32_t i) {
    if (i < -1 || i >= listCount()) fail(InvalidPropertyValue, name(), "Invalid property value");
    listIndex_ = i;
    // Text always mirrors the chosen entry, and -1 empties it.
    text_ = i >= 0 ? items_[static_cast<size_t>(i)] : std::string{};
    fireClick();
}

void ComboBox::clear() {
    ListControl::clear();
    // The base clear sends its notice before the text is emptied.
    text_.clear();
}

std::string ComboBox::describe() const {
    std::string d = quoted(text_) + " of {";
    for (int32_t i = 0; i < listCount(); ++i) d += (i ? ", " : "") + quoted(items_[static_cast<size_t>(i)]);
    return d + "}";
}

void DriveListBox::setDrive(std::string d) {
    // Any string is accepted as the drive without checking it.
    if (d == drive_) return;
    drive_ = std::move(d);
    fireChange();
}
std::string DriveListBox::describe() const { return quoted(drive_); }

void DirListBox::setPath(std::string p) {
    std::error_code ec;
    // A path that is missing, is not a folder or cannot be checked fails with error 76 before
    // anything changes.
    if (!std::filesystem::is_directory(p, ec)) fail(76, name(), "Path not found");
    // The list holds a full path, whatever form the folder was named in.
    std::filesystem::path full = std::filesystem::absolute(p, ec).lexically_normal();
    if (!ec) {
        p = full.string();
        // lexically_normal keeps a trailing separator, so "/tmp/./x/" gives "/tmp/x/" and then
        // "/tmp/x". The root "/" is kept whole. If absolute() failed, the path is kept as the
        // caller typed it.
        if (p.size() > 1 && p.back() == '/') p.pop_back();
    }
    // The comparison uses the normalized form, so naming the open folder another way raises no
    // Change.
    if (p == path_) return;
    path_ = std::move(p);
    listIndex_ = -1;
    fireChange();
}

void DirListBox::setListIndex(int32_t i) {
    // The bound comes from reading the folder on each call. Selecting an entry only repaints and
    // raises no Click.
    if (i < -1 || i >= static_cast<int32_t>(subfolders().size())) fail(380, name(), "Invalid property value");
    listIndex_ = i;
    changed();
}

std::string DirListBox::list(int32_t i) const {
    // -1 returns the open folder without reading the disk.
    if (i == -1) return path_;
    // The folder is read again here, so an index taken earlier can name a different entry if the
    // folder's contents changed in between.
    std::vector<std::string> subs = subfolders();
    if (i < -1 || i >= static_cast<int32_t>(subs.size())) fail(380, name(), "Invalid property value");
    return (std::filesystem::path(path_) / subs[static_cast<size_t>(i)]).string();
}

std::vector<std::string> DirListBox::subfolders() const {
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code form of the iterator gives an empty range when the folder cannot be opened,
    // so the list is empty instead of failing.
    for (auto& e : std::filesystem::directory_iterator(path_, ec))
        if (e.is_directory(ec)) out.push_back(e.path().filename().string());
    // Sorted by byte value, so upper-case names come before lower-case ones.
    std::sort(out.begin(), out.end());
    return out;
}
std::string DirListBox::describe() const {
    return listIndex_ < 0 ? quoted(path_) : quoted(path_) + " highlighted " + quoted(list(listIndex_));
}

void ProgressBar::setMin(float m) {
    // The new minimum is not checked against the maximum or the current value.
    min_ = m;
    changed();
}
void ProgressBar::setMax(float m) {
    if (m < min_) fail(InvalidPropertyValue, name(), "Invalid property value");
    max_ = m;
    // Lowering the maximum pulls the value down to it: with value 80, setMax(50) leaves value 50.
    if (value_ > max_) value_ = max_;
    changed();
}
void ProgressBar::setValue(float v) {
    if (v < min_ || v > max_) fail(InvalidPropertyValue, name(), "Invalid property value");
    value_ = v;
    changed();
}
// {:g} drops trailing zeros, so a value of 50 with maximum 100 prints "50 of 100"; the minimum is
// not shown.
std::string ProgressBar::describe() const { return fmt::format("{:g} of {:g}", value_, max_); }

bool CommonDialog::ask(bool save) {
    auto answer = ui().fileDialog(*this, save);
    // An empty optional from the driver means the user cancelled; fileName is left as it was.
    if (!answer) {
        if (cancelError) fail(CancelSelected, "CommonDialog", "Cancel was selected.");
        return false;
    }
    // The chooser hands back a full path, whatever form the name was typed
    // in: a name relative to the current folder would name another file once
    // it is stored and read from elsewhere.
    // Its folder is read as the system reads it (a `..` after a linked
    // folder steps out of the real one), so the name stored is the file the
    // system opens.
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(*answer, ec);
    std::filesystem::path full = absolute;
    if (!ec && absolute.has_filename()) {
        const std::filesystem::path folder = std::filesystem::weakly_canonical(absolute.parent_path(), ec);
        if (!ec) full = folder / absolute.filename();
    }
    // An empty answer, or a failure in absolute() or weakly_canonical(), stores the text exactly
    // as the driver returned it. A name ending in a separator has no filename and keeps its plain
    // absolute form.
    fileName = answer->empty() || ec ? *answer : full.string();
    return true;
}
bool CommonDialog::showOpen() { return ask(false); }
bool CommonDialog::showSave() { return ask(true); }
std::string CommonDialog::describe() const { return quoted(fileName); }

// ---- Form ------------------------------------------------------------------

Form::Form(std::string name) : name_(std::move(name)) {}

Form::~Form() {
    // Tells the driver the form is gone and removes its handle, so formFromHandle never returns a
    // destroyed form.
    if (visible_) ui().formHidden(*this);
    if (hwnd_) windows().erase(hwnd_);
}

void Form::load() {
    // loading_ stops re-entry: builder calls such as tabOrder reach find() and load() while
    // design() is still running.
    if (loaded_ || loading_) return;
    loading_ = true;
    // Starts from nothing so that a reload rebuilds exactly the design-time controls. Position,
    // size and the owner-independent fields are not reset.
    controls_.clear();
    active_ = nullptr;
    caption_.clear();
    design();
    // The handle is given only after design() succeeds, and loaded_ is set before Form_Load so
    // that calls made inside Form_Load do not load the form again.
    hwnd_ = nextHwnd();
    windows()[hwnd_] = this;
    loaded_ = true;
    loading_ = false;
    Form_Load();
}

void Form::show(bool modal) {
    load();
    if (!loaded_) return;   // Form_Load unloaded it
    bool wasVisible = visible_;
    visible_ = true;
    modal_ = modal;
    if (!active_) {
        // The first usable tab stop in tab order takes the focus, but only when no control already
        // has it; this assignment skips Validate and focus events.
        for (Control* c : tabOrder())
            if (c->usable() && c->tabStop) {
                active_ = c;
                break;
            }
    }
    ui().formShown(*this, modal);
    (void)wasVisible;
    Form_Activate();
    // Form_Activate may hide or unload the form, so the driver is told of activation, and the
    // modal loop is entered, only if it is still shown and loaded.
    if (visible_ && loaded_) ui().formActivated(*this);
    if (modal && visible_ && loaded_) ui().runModal(*this);
}

void Form::hide() {
    if (!visible_) return;
    visible_ = false;
    ui().formHidden(*this);
}

bool Form::unload() {
    if (!loaded_) return true;
    int cancel = 0;
    // Unload mode 1 is passed, and any nonzero cancel from either handler stops the unload with
    // the form unchanged.
    Form_QueryUnload(cancel, 1);
    if (cancel) return false;
    Form_Unload(cancel);
    if (cancel) return false;
    // The form is hidden while its controls still exist, so the driver can still reach them. The
    // controls are then destroyed, and any Control pointers held elsewhere become invalid.
    hide();
    loaded_ = false;
    modal_ = false;
    active_ = nullptr;
    controls_.clear();
    owner_ = 0;
    windows().erase(hwnd_);
    hwnd_ = 0;
    return true;
}

intptr_t Form::hWnd() {
    // Asking for the handle of an unloaded form loads it, which runs design() and Form_Load.
    load();
    return hwnd_;
}

const std::string& Form::caption() {
    load();
    return caption_;
}

void Form::setCaption(std::string c) {
    load();
    caption_ = std::move(c);
}

void Form::resize(int32_t w, int32_t h) {
    width = w;
    height = h;
    // The size is stored even when the form is not loaded, but Resize fires only while it is
    // loaded.
    if (loaded_) Form_Resize();
}

Control* Form::find(const std::string& name) {
    load();
    // Names are compared exactly, and the first control with the name wins.
    for (auto& c : controls_)
        if (c->name() == name) return c.get();
    return nullptr;
}

void Form::missingControl(const std::string& name) {
    fail(err::ObjectRequired, name_, fmt::format("The form {} has no control {}.", name_, name));
}

// Returns a snapshot of the pointers, which stay valid until the form is unloaded or reloaded.
std::vector<Control*> Form::controls() {
    load();
    std::vector<Control*> out;
    for (auto& c : controls_) out.push_back(c.get());
    return out;
}

std::vector<Control*> Form::tabOrder() {
    std::vector<Control*> out;
    for (Control* c : controls())
        if (c->focusable()) out.push_back(c);
    // stable_sort keeps control order among controls with equal tab indexes.
    std::stable_sort(out.begin(), out.end(), [](Control* a, Control* b) { return a->tabIndex < b->tabIndex; });
    return out;
}

bool Form::focus(Control& c) {
    if (&c == active_) return true;
    // Validate runs only on the control losing the focus, and only when the target has
    // causesValidation set; a refusal leaves active_ unchanged.
    if (active_ && c.causesValidation && active_->onValidate) {
        bool cancel = false;
        active_->onValidate(cancel);
        if (cancel) return false;
    }
    Control* old = active_;
    // active_ is updated before LostFocus and GotFocus run, so both handlers already see the new
    // active control.
    active_ = &c;
    if (old && old->onLostFocus) old->onLostFocus();
    if (c.onGotFocus) c.onGotFocus();
    return true;
}

CommandButton* Form::defaultButton() {
    for (Control* c : controls())
        if (auto* b = dynamic_cast<CommandButton*>(c); b && b->isDefault) return b;
    return nullptr;
}

CommandButton* Form::cancelButton() {
    for (Control* c : controls())
        if (auto* b = dynamic_cast<CommandButton*>(c); b && b->isCancel) return b;
    return nullptr;
}

void Form::refresh() {
    // A hidden or unloaded form sends nothing.
    if (loaded_ && visible_)
        for (auto& c : controls_) ui().controlChanged(*c);
}

void Form::controlChanged(Control& c) {
    if (loaded_ && !loading_) ui().controlChanged(c);
}

// A null container places controls directly on the form.
FormBuilder Form::builder() { return FormBuilder(*this, nullptr); }

// ---- FormBuilder -------------------------------------------------------------

Frame& FormBuilder::frame(const std::string& name, std::string caption, int32_t l, int32_t t, int32_t w, int32_t h) {
    return captioned<Frame>(name, std::move(caption), l, t, w, h);
}
Label& FormBuilder::label(const std::string& name, std::string caption, int32_t l, int32_t t, int32_t w, int32_t h) {
    return captioned<Label>(name, std::move(caption), l, t, w, h);
}
CheckBox& FormBuilder::check(const std::string& name, std::string caption, int32_t l, int32_t t, int32_t w,
                             int32_t h) {
    return captioned<CheckBox>(name, std::move(caption), l, t, w, h);
}
OptionButton& FormBuilder::option(const std::string& name, std::string caption, int32_t l, int32_t t, int32_t w,
                                  int32_t h) {
    return captioned<OptionButton>(name, std::move(caption), l, t, w, h);
}
CommandButton& FormBuilder::button(const std::string& name, std::string caption, int32_t l, int32_t t, int32_t w,
                                   int32_t h) {
    return captioned<CommandButton>(name, std::move(caption), l, t, w, h);
}
TextBox& FormBuilder::text(const std::string& name, int32_t l, int32_t t, int32_t w, int32_t h) {
    return place<TextBox>(name, l, t, w, h);
}
ComboBox& FormBuilder::combo(const std::string& name, ComboStyle style, int32_t l, int32_t t, int32_t w) {
    // The height is fixed at 315 twips; the style is set after the control is added.
    ComboBox& c = place<ComboBox>(name, l, t, w, 315);   // a combo box's height follows its font
    c.style = style;
    return c;
}

void FormBuilder::tabOrder(std::initializer_list<const char*> names) {
    int32_t tab = 0;
    std::vector<const Control*> named;
    for (const char* name : names) {
        // get() fails through missingControl for an unknown name. Inside design() its load()
        // returns at once because loading_ is set.
        Control& c = form_.get<Control>(name);
        // Named controls take 0, 1, 2 and so on in the order given: with names {"b", "a"}, b gets
        // 0 and a gets 1.
        c.tabIndex = tab++;
        named.push_back(&c);
    }
    for (Control* c : form_.controls())
        if (!c->focusable() && std::find(named.begin(), named.end(), c) == named.end()) c->tabIndex = tab++;
}

std::string Form::describe() {
    std::string out = fmt::format("[{}] {}\n", name_, escapeControls(caption()));
    for (Control* c : controls()) {
        // File dialogs have no on-screen presence, so they are left out.
        if (c->type() == ControlType::CommonDialog) continue;
        std::string flags;
        // Hidden takes precedence, so a hidden control is never also marked disabled; "(disabled)"
        // also covers a control inside a disabled or hidden frame.
        if (!c->visible()) flags += " (hidden)";
        else if (!c->usable()) flags += " (disabled)";
        if (c == active_) flags += " (focus)";
        // The name and type are padded to 22 and 11 columns so the descriptions line up.
        out += fmt::format("  {:<22} {:<11} {}{}\n", c->name(), controlTypeName(c->type()), c->describe(), flags);
    }
    return out;
}

}  // namespace korvane::host
