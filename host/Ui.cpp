/*
 * Puts the host's dialogs (message boxes, input boxes, file dialogs, forms and progress windows)
 * behind the UiDriver given to setUi, or else behind a ScriptDriver printing to standard output.
 * The ScriptDriver prints each dialog as text. It takes the actions that answer dialogs from
 * queued lines and script streams, in the order they were added, and after them from an
 * interactive stream. Only one action is pending at a time: peekAction reads and parses a line
 * into pending_, and popAction consumes it, refusing it when the line had a problem. A refusal of
 * a script line stops the whole script in stopScript, after which boxes take their defaults and
 * dialogs are cancelled.
 */
#include "host/Ui.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "host/Application.h"
#include "host/Failure.h"
#include "host/Forms.h"
#include "host/Notice.h"

namespace korvane::host {

// The buttons of the style's button group, in the order they are printed. An unknown group gives
// just OK.
std::vector<int32_t> MessageBoxInfo::answers() const {
    switch (buttons()) {
        case mb::OKCancel: return {mb::OK, mb::Cancel};
        case mb::AbortRetryIgnore: return {mb::Abort, mb::Retry, mb::Ignore};
        case mb::YesNoCancel: return {mb::Yes, mb::No, mb::Cancel};
        case mb::YesNo: return {mb::Yes, mb::No};
        case mb::RetryCancel: return {mb::Retry, mb::Cancel};
        default: return {mb::OK};
    }
}

int32_t MessageBoxInfo::defaultAnswer() const {
    auto a = answers();
    // Bits 8–11 of the style pick the default button by position, and a position past the last
    // button falls to the last one. With YesNo and position 2, answers() has 2 entries, and min(2,
    // 1) gives No.
    size_t i = static_cast<size_t>((style & 0xF00) >> 8);
    return a[std::min(i, a.size() - 1)];
}

const char* answerName(int32_t a) {
    switch (a) {
        case mb::OK: return "OK";
        case mb::Cancel: return "Cancel";
        case mb::Abort: return "Abort";
        case mb::Retry: return "Retry";
        case mb::Ignore: return "Ignore";
        case mb::Yes: return "Yes";
        case mb::No: return "No";
        default: return "?";
    }
}

const char* iconName(int32_t icon) {
    switch (icon) {
        case mb::Critical: return "critical";
        case mb::Question: return "question";
        case mb::Exclamation: return "exclamation";
        case mb::Information: return "information";
        default: return "";
    }
}

// Tries every code from mb::OK to mb::No against answerName, ignoring case, so "yes" and "YES"
// both give mb::Yes. A word that matches no name gives 0.
int32_t answerFromName(const std::string& s) {
    std::string l = s;
    std::transform(l.begin(), l.end(), l.begin(), ::tolower);
    for (int32_t a = mb::OK; a <= mb::No; ++a) {
        std::string n = answerName(a);
        std::transform(n.begin(), n.end(), n.begin(), ::tolower);
        if (n == l) return a;
    }
    return 0;
}

namespace {
UiDriver* g_driver = nullptr;

UiDriver& defaultDriver() {
    // The default driver is made on first use, so it exists even when ui() runs before any setUi.
    static ScriptDriver d(std::cout);
    return d;
}

void indentLines(std::ostream& out, const std::string& text, const char* indent) {
    // Each escaped line of the text gets the indent in front, so a multi-line text stays inside
    // its box's margin.
    for (const std::string& line : printableLines(text)) out << indent << line << "\n";
}

// A check box or option value: true, false, or nullopt for a word that is neither.
std::optional<bool> flagValue(const std::string& v) {
    std::string l = v;
    std::transform(l.begin(), l.end(), l.begin(), ::tolower);
    for (const char* t : {"1", "true", "yes", "on", "checked"})
        if (l == t) return true;
    for (const char* f : {"0", "false", "no", "off", "unchecked"})
        if (l == f) return false;
    return std::nullopt;
}

// The actions that answer a message box, file dialog or input box.
bool isAnswer(const std::string& verb) {
    return verb == "answer" || verb == "file" || verb == "input" || verb == "cancel";
}

// An entry of a list or combo box by its text, or "#N" (1-based) by its
// position. -1 when there is none; -2 when several entries have the text.
int32_t findEntry(const ListControl& l, const std::string& entry, std::string& several) {
    // A text match is tried first, so an entry whose text is itself "#2" is found by its text
    // before "#2" is read as a position.
    std::vector<int32_t> at;
    for (int32_t i = 0; i < l.listCount(); ++i)
        if (l.list(i) == entry) at.push_back(i);
    if (at.size() == 1) return at[0];
    if (at.size() > 1) {
        several.clear();
        // several lists the 1-based positions of the matches, such as "#2, #5", for the refusal
        // that asks the script to pick one of them.
        for (int32_t i : at) several += fmt::format("{}#{}", several.empty() ? "" : ", ", i + 1);
        return -2;
    }
    // The size limit allows at most eight digits, so stoi cannot overflow. "#0" and any number
    // past listCount fall through to -1.
    if (entry.size() > 1 && entry[0] == '#' && entry.find_first_not_of("0123456789", 1) == std::string::npos &&
        entry.size() < 10) {
        int32_t n = std::stoi(entry.substr(1));
        if (n >= 1 && n <= l.listCount()) return n - 1;
    }
    return -1;
}
}  // namespace

std::vector<std::string> printableLines(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // The <= lets a text that ends in "\n" make one more pass with an empty tail, which is dropped
    // unless no line was made yet. "" gives [""], "a\n" gives ["a"], and "a\n\nb" gives ["a", "",
    // "b"].
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // A CR before the LF is dropped, so CR LF text prints as plain lines rather than showing
        // "\r".
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (end == std::string_view::npos) {
            if (!line.empty() || lines.empty()) lines.push_back(escapeControls(line));
            break;
        }
        lines.push_back(escapeControls(line));
        start = end + 1;
    }
    return lines;
}

UiDriver& ui() { return g_driver ? *g_driver : defaultDriver(); }
// Passing nullptr goes back to the default script driver. The driver passed in is not owned.
void setUi(UiDriver* d) { g_driver = d; }

namespace {
// Documents the host hands to the desktop's opener are shown by the driver.
[[maybe_unused]] const bool documentsShown =
    (notice::setDocumentReceiver([](const std::string& path) { ui().documentOpened(path); }), true);
}  // namespace

int32_t MsgBox(const std::string& text, int32_t style, const std::string& title, AfterBox after) {
    // An empty title takes the application's caption.
    MessageBoxInfo m{text, style, title.empty() ? Application::instance().caption() : title,
                     after};
    return ui().messageBox(m);
}

std::string InputBox(const std::string& prompt, const std::string& title, const std::string& defaultText) {
    auto r = ui().inputBox(prompt, title.empty() ? Application::instance().caption() : title, defaultText);
    // A cancelled box gives an empty string, the same as an empty answer.
    return r ? *r : std::string{};
}

namespace {
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The word that starts at line[i] (blanks skipped first): double quotes
// group, a doubled quote inside stands for one, "\n" inside is a line break.
// i moves past it. nullopt at the end of the line; an unclosed quote sets open.
std::optional<std::string> scanWord(const std::string& line, size_t& i, bool& open) {
    while (i < line.size() && isBlank(line[i])) ++i;
    if (i >= line.size()) return std::nullopt;
    std::string cur;
    bool inQ = false;
    for (; i < line.size(); ++i) {
        char c = line[i];
        if (inQ) {
            if (c == '"') {
                // Inside quotes, a doubled quote stands for one: "a""b" gives a"b.
                if (i + 1 < line.size() && line[i + 1] == '"') {
                    cur += '"';
                    ++i;
                } else {
                    inQ = false;
                }
            } else if (c == '\\' && i + 1 < line.size() && line[i + 1] == 'n') {
                // The two characters \n inside quotes give CR LF. Outside quotes, a backslash is
                // kept as typed.
                cur += "\r\n";
                ++i;
            } else {
                cur += c;
            }
        } else if (c == '"') {
            inQ = true;
        } else if (isBlank(c)) {
            // A blank outside quotes ends the word. i is left on that blank, and the next call
            // skips it.
            break;
        } else {
            cur += c;
        }
    }
    // open only ever becomes true, so an unclosed quote anywhere on the line stays noted across
    // calls. An unclosed quote takes in the rest of the line.
    open = open || inQ;
    return cur;
}

// The rest of the line from line[i] as one value: a value that starts with a
// double quote ends at its closing quote (nothing may follow it), any other
// is the text as it stands, without the blanks at its ends.
std::optional<std::string> restValue(const std::string& line, size_t i, std::string& problem) {
    while (i < line.size() && isBlank(line[i])) ++i;
    if (i >= line.size()) return std::nullopt;
    // An unquoted value keeps its inner blanks and quotes as written: `set Name a "b" c` gives the
    // value a "b" c.
    if (line[i] != '"') {
        size_t end = line.size();
        while (end > i && isBlank(line[end - 1])) --end;
        return line.substr(i, end - i);
    }
    bool open = false;
    size_t j = i;
    // scanWord cannot return nullopt here, because line[i] is a quote.
    std::string value = *scanWord(line, j, open);
    while (j < line.size() && isBlank(line[j])) ++j;
    if (open)
        problem = "the quote that starts the value is not closed";
    else if (j < line.size())
        problem = fmt::format("\"{}\" follows the closing quote of the value (quote the whole value, writing \"\" "
                              "for a quote inside it)", line.substr(j));
    return value;
}

// How many words an action takes after its name (select takes any number).
std::optional<size_t> argumentCount(const std::string& verb) {
    // select, the verbs that take a value, and unknown verbs get no count, so extra words are
    // never reported for them.
    for (const char* v : {"show", "help", "?", "enter", "escape", "close", "cancel"})
        if (verb == v) return 0;
    for (const char* v : {"click", "focus", "check", "uncheck", "form", "answer"})
        if (verb == v) return 1;
    return std::nullopt;
}
}  // namespace

// Uses the same quoting as script lines, but keeps every word and ignores an unclosed quote.
std::vector<std::string> splitScriptLine(const std::string& line) {
    std::vector<std::string> words;
    bool open = false;
    size_t i = 0;
    while (auto w = scanWord(line, i, open)) words.push_back(std::move(*w));
    return words;
}

ScriptLine readScriptLine(const std::string& line) {
    ScriptLine r;
    bool open = false;
    size_t i = 0;
    auto verb = scanWord(line, i, open);
    if (!verb) return r;
    r.words.push_back(*verb);
    // A comment line keeps only its first word, and peekAction then skips it.
    if (!r.words[0].empty() && r.words[0][0] == '#') return r;
    // set, choose and key take a control word and then the rest of the line as one value. file and
    // input take only the value, so `input Hello world` gives "Hello world" without quotes.
    const bool controlAndValue = *verb == "set" || *verb == "choose" || *verb == "key";
    const bool value = *verb == "file" || *verb == "input";
    if (controlAndValue || value) {
        if (controlAndValue)
            if (auto control = scanWord(line, i, open)) r.words.push_back(*control);
        if (auto v = restValue(line, i, r.problem)) r.words.push_back(*v);
    } else {
        while (auto w = scanWord(line, i, open)) r.words.push_back(std::move(*w));
        auto count = argumentCount(*verb);
        // For example, `click OK Cancel` has count 1 but three words, so "Cancel" is named as left
        // over.
        if (count && r.words.size() > *count + 1)
            r.problem = fmt::format("\"{}\" takes {}; \"{}\" is left over", *verb,
                                    *count == 0 ? "nothing after it" : "one word (quote a name with blanks)",
                                    r.words[*count + 1]);
    }
    // An unclosed quote is reported only when no more precise problem was found first.
    if (open && r.problem.empty()) r.problem = "a quote is not closed";
    // No name or value holds a NUL byte: the system would read a file name
    // only up to it.
    if (line.find('\0') != std::string::npos)
        r.problem = "the line holds a NUL byte (\\x00), which no name or value may hold";
    return r;
}

// ---- ScriptDriver -----------------------------------------------------------

ScriptDriver::ScriptDriver(std::ostream& out) : out_(out) {}

void ScriptDriver::addLines(const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    // A new block of queued lines starts after a stream source. Sources are used front first, so
    // lines keep the order in which they were added. Each queued line gets an empty source name
    // and a number counted over all queued lines.
    if (sources_.empty() || sources_.back().in) sources_.emplace_back();
    for (auto& l : lines) sources_.back().lines.push_back({l, "", ++added_});
    scripted_ = true;
}

void ScriptDriver::addScriptFile(const std::string& path) {
    // Binary mode keeps CR bytes, which readLineOf removes itself.
    auto f = std::make_unique<std::ifstream>(path, std::ios::binary);
    if (!*f) fail(err::FileNotFound, "Script", "Cannot read the script " + path);
    addScript(*f, path);
    // The stream is owned by the Source through a unique_ptr, so its address stays fixed while
    // sources_ moves the Source.
    sources_.back().owned = std::move(f);
}

void ScriptDriver::addScript(std::istream& in, const std::string& source) {
    Source s;
    s.in = &in;
    s.name = source;
    sources_.push_back(std::move(s));
    scripted_ = true;
}

namespace {
// One line of `in` ("\n" or "\r\n" ends it), read as far as its end or
// kMaxScriptLine bytes, whichever comes first; nullopt at the end of the
// input. `cut` tells a line longer than that: what follows it is not read.
std::optional<std::string> readLineOf(std::istream& in, bool& cut) {
    cut = false;
    std::streambuf* buf = in.rdbuf();
    if (!buf) return std::nullopt;
    std::string line;
    bool any = false;
    for (;;) {
        // Bytes come straight from the buffer, one at a time, so the length limit is applied while
        // reading and an overlong line is never held whole.
        const int c = buf->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            in.setstate(std::ios::eofbit);
            // A last line without a line end is still returned. Only an end reached before any
            // byte gives nullopt.
            if (!any) return std::nullopt;
            break;
        }
        any = true;
        if (c == '\n') break;
        // A line of the longest length may still end in "\r\n".
        if (c == '\r' && buf->sgetc() == '\n') {
            buf->sbumpc();
            break;
        }
        // The limit is checked before a byte is added, so a line of exactly kMaxScriptLine bytes
        // followed by its end is whole. Only a further byte marks the line cut, and that byte has
        // already been consumed.
        if (line.size() == ScriptDriver::kMaxScriptLine) {
            cut = true;
            return line;
        }
        line += static_cast<char>(c);
    }
    // A CR right before the end of the input, with no LF after it, is dropped here. A lone CR
    // inside a line is kept.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}
}  // namespace

void ScriptDriver::Line::cutShort() {
    // Only the first 60 bytes are kept for the messages that quote the line, and the line's
    // problem then tells why it was cut.
    text = text.substr(0, 60) + "...";
    problem = fmt::format("the line is longer than {} bytes, the most a script line may hold", kMaxScriptLine);
}

bool ScriptDriver::scriptLineReady() {
    // Reads at most one line from a stream source per call. Sources that are used up are dropped
    // from the front.
    while (!sources_.empty()) {
        Source& s = sources_.front();
        if (!s.lines.empty()) return true;
        if (s.in) {
            // Read only now that an action is needed: a script on a pipe that
            // never ends is taken a line at a time, as it is carried out.
            bool cut = false;
            if (auto text = readLineOf(*s.in, cut)) {
                Line l{std::move(*text), s.name, ++s.number};
                if (cut) {
                    l.cutShort();
                    s.in = nullptr;   // the rest of it is no line of the script
                }
                s.lines.push_back(std::move(l));
                return true;
            }
        }
        // A source with no lines left and either no stream or a stream at its end is done.
        sources_.pop_front();
    }
    return false;
}

std::optional<ScriptDriver::Line> ScriptDriver::nextLine(const char* prompt) {
    if (scriptLineReady()) {
        Line l = std::move(sources_.front().lines.front());
        sources_.front().lines.pop_front();
        return l;
    }
    // Without an interactive stream, the end of the scripts is the end of input.
    if (!interactive_) return std::nullopt;
    out_ << prompt << std::flush;
    bool cut = false;
    auto text = readLineOf(*interactive_, cut);
    if (!text) {
        // The end of the interactive stream ends it for good. The newline closes the prompt's
        // line.
        interactive_ = nullptr;
        out_ << "\n";
        return std::nullopt;
    }
    Line l{std::move(*text), "", 0};
    if (cut) {
        // The rest of an overlong line typed at the terminal is passed over.
        for (bool rest = true; rest && readLineOf(*interactive_, rest);) {
        }
        l.cutShort();
    }
    return l;
}

std::optional<std::vector<std::string>> ScriptDriver::peekAction() {
    while (!pending_) {
        std::string prompt = "> ";
        // The prompt names the form an action would go to.
        if (Form* t = target()) prompt = t->name() + "> ";
        // This is asked before nextLine takes the line. True means the line comes from a script,
        // so it is echoed and tied to its origin.
        bool fromScript = scriptLineReady();
        auto l = nextLine(prompt.c_str());
        if (!l) return std::nullopt;
        ScriptLine read = readScriptLine(l->text);
        if (!l->problem.empty()) {
            // A line that could not be read whole is carried out as nothing.
            read.problem = l->problem;
            // A line that was cut keeps its reading problem, and gets at least an empty verb so
            // that popAction reaches the refusal.
            if (read.words.empty()) read.words.emplace_back();
        } else if (read.words.empty() || read.words[0][0] == '#') {
            // Blank lines and comments are skipped without an echo, whether they come from a
            // script or are typed.
            continue;
        }
        // Only script lines are echoed, escaped and behind the prompt sign. Typed lines get no
        // origin, so refusing a typed line never stops a script.
        if (fromScript) out_ << "> " << escapeControls(l->text) << "\n";
        pending_ = std::move(read.words);
        pendingProblem_ = std::move(read.problem);
        pendingOrigin_ = fromScript ? Origin(*l) : std::nullopt;
    }
    return pending_;
}

bool ScriptDriver::popAction() {
    pending_.reset();
    // current_ is the origin of the action now being carried out. refuse and inputBox use it to
    // stop the script at that line.
    current_ = pendingOrigin_;
    pendingOrigin_.reset();
    std::string problem = std::move(pendingProblem_);
    pendingProblem_.clear();
    // A line with a problem is refused here, and the false return tells the caller not to carry it
    // out.
    if (problem.empty()) return true;
    refuse(problem);
    return false;
}

void ScriptDriver::refuse(const std::string& why) {
    out_ << "  (" << escapeControls(why) << ")\n";
    // Only the refusal of a script line stops the script. For a typed line, the reason is only
    // printed.
    if (current_) stopScript(*current_, why);
}

void ScriptDriver::stopScript(const Line& l, const std::string& why) {
    // Only the first script error is kept and printed.
    if (scriptError) return;
    std::string where = l.source.empty() ? fmt::format("script line {}", l.number)
                                         : fmt::format("{} line {}", l.source, l.number);
    scriptError = fmt::format("{} (\"{}\"): {}; the script stops there", where, l.text, why);
    out_ << "  (" << escapeControls(*scriptError) << ")\n";
    // Nothing further is read: the dialogs go on as when the input ends.
    sources_.clear();
    interactive_ = nullptr;
    pending_.reset();
    pendingOrigin_.reset();
    pendingProblem_.clear();
}

void ScriptDriver::finishScript() {
    // Called when a command ends. A script line that is still waiting is refused, because no
    // dialog is left to take it.
    if (!scriptLineReady() && !pending_) return;
    auto action = peekAction();
    // A pending typed line, which has no origin, is left pending.
    if (!action || !pendingOrigin_) return;
    const std::string verb = (*action)[0];
    if (!popAction()) return;
    refuse(isAnswer(verb) ? fmt::format("nothing asks for \"{}\": the command has ended", verb)
                          : "the command has ended, and no dialog is open to carry it out");
}

void ScriptDriver::endProgressLine() {
    // Between 0 and 39 ticks drawn means a progress line is still open. At 40 the line already
    // ended with " - done.".
    if (progressOut && lastPermille_ >= 0 && lastPermille_ < 40) {
        *progressOut << "\n";
        progressOut->flush();
    }
    lastPermille_ = -1;
}

int32_t ScriptDriver::messageBox(const MessageBoxInfo& m) {
    endProgressLine();
    // Every box shown is kept in messages, in order.
    messages.push_back(m);
    const char* icon = iconName(m.icon());
    out_ << fmt::format("Message box \"{}\"{}:\n", escapeControls(m.title), *icon ? fmt::format(" ({})", icon) : "");
    indentLines(out_, m.text, "  | ");
    std::string buttons;
    for (int32_t a : m.answers()) buttons += fmt::format("[{}] ", answerName(a));
    out_ << "  " << buttons << "\n";
    auto answers = m.answers();
    for (;;) {
        auto action = peekAction();
        // Any action other than answer, or the end of input, leaves the box at its default. That
        // action stays pending for whatever asks next.
        if (!action || (*action)[0] != "answer") {
            int32_t d = m.defaultAnswer();
            out_ << "  -> " << answerName(d) << "\n";
            return d;
        }
        // A line with a problem is refused, and the box waits for the next line.
        if (!popAction()) continue;
        // answer without a button name gives 0, which no button has, so it is refused.
        int32_t a = action->size() > 1 ? answerFromName((*action)[1]) : 0;
        if (std::find(answers.begin(), answers.end(), a) != answers.end()) {
            out_ << "  -> " << answerName(a) << "\n";
            return a;
        }
        refuse(fmt::format("the message box has no button \"{}\"", action->size() > 1 ? (*action)[1] : ""));
    }
}

std::optional<std::string> ScriptDriver::inputBox(const std::string& prompt, const std::string& title,
                                                  const std::string& defaultText) {
    endProgressLine();
    auto print = [&] {
        out_ << fmt::format("Input box \"{}\":\n", escapeControls(title));
        indentLines(out_, prompt, "  | ");
        out_ << fmt::format("  default \"{}\"\n", escapeControls(defaultText));
    };
    print();
    // The same box again with only message boxes between: its last answer
    // was refused.
    const bool again = lastInputTitle_ == title;
    lastInputTitle_ = title;
    // The box stays open until a line answers it: `show` prints it again,
    // and any other action cannot be carried out while it is open.
    while (auto action = peekAction()) {
        const std::string verb = (*action)[0];
        if (verb == "input") {
            // An input line with a problem ends the box as cancelled. Other lines with a problem
            // are only passed over by the loop.
            if (!popAction()) return std::nullopt;
            return action->size() > 1 ? (*action)[1] : std::string{};
        }
        if (verb == "cancel") {
            // cancel ends the box even when its line had a problem.
            popAction();
            return std::nullopt;
        }
        if (!popAction()) continue;
        if (verb == "show") {
            print();
            continue;
        }
        refuse(fmt::format("the input box \"{}\" is open: answer it with input TEXT or cancel", title));
    }
    // No line answers the box: it is cancelled as a `cancel` line would
    // cancel it, so the command takes its own way out. Its default would
    // carry out what nobody gave.
    out_ << "  -> cancelled (no line answers it)\n";
    // Only scripted runs record an error, and a purely interactive session never sets scriptError.
    // When the line being carried out is known, the script stops there; otherwise the error names
    // the end of the script.
    if (scripted_ && !scriptError) {
        std::string why = again ? fmt::format("the input box \"{}\" refused the answer and asks again, and no line "
                                              "answers it", title)
                                : fmt::format("the script ends while the input box \"{}\" is open, and no line "
                                              "answers it", title);
        if (current_) stopScript(*current_, why);
        else scriptError = fmt::format("the script ended: {}", why);
    }
    return std::nullopt;
}

std::optional<std::string> ScriptDriver::fileDialog(const CommonDialog& dlg, bool save) {
    endProgressLine();
    // With a file dialog in between, a later input box with the same title is not taken for the
    // same box asked again.
    lastInputTitle_.reset();
    out_ << fmt::format("{} dialog \"{}\" (filter {}), file name \"{}\"\n", save ? "Save" : "Open",
                        escapeControls(dlg.dialogTitle), escapeControls(dlg.filter), escapeControls(dlg.fileName));
    auto action = peekAction();
    // Only the very next action can answer the dialog. Any other action is left pending, and the
    // dialog is cancelled.
    if (action && (*action)[0] == "file") {
        if (popAction()) {
            if (action->size() > 1) return (*action)[1];
            // file without a path is refused, and the dialog is cancelled rather than asked again.
            refuse("\"file\" needs the file's path");
        }
    } else if (action && (*action)[0] == "cancel") {
        popAction();
    }
    out_ << "  -> cancelled\n";
    return std::nullopt;
}

Form* ScriptDriver::target() {
    // The form named by a form action, or the modal form, is used while it is still shown.
    // Otherwise the last form shown is used.
    if (addressed_ && std::find(shown_.begin(), shown_.end(), addressed_) != shown_.end()) return addressed_;
    return shown_.empty() ? nullptr : shown_.back();
}

void ScriptDriver::runModal(Form& f) {
    // The addressed form is saved and restored, so when a nested modal form closes, addressing
    // goes back to the outer form.
    Form* previous = addressed_;
    addressed_ = &f;
    while (f.loaded() && f.visible()) {
        // The target is taken before the line is read, and it is the same form the prompt names.
        Form* t = target();
        auto action = peekAction();
        if (!action) {
            out_ << fmt::format("(no more input: closing {})\n", f.name());
            // A form that refuses to unload is hidden, so that the loop ends.
            if (!f.unload()) f.hide();
            break;
        }
        // The action goes to the target, which may be a form other than f. f is used only when no
        // form is shown.
        if (popAction()) perform(t ? *t : f, *action);
    }
    addressed_ = previous;
}

void ScriptDriver::driveModeless() {
    // Runs until no form is shown or the input ends.
    while (Form* t = target()) {
        auto action = peekAction();
        if (!action) break;
        if (popAction()) perform(*t, *action);
    }
}

void ScriptDriver::drive(Form& f) { runModal(f); }

void ScriptDriver::perform(Form& f, const std::vector<std::string>& w) {
    lastInputTitle_.reset();
    const std::string& verb = w[0];
    auto arg = [&](size_t i) -> const std::string& {
        // A missing word reads as an empty string.
        static const std::string empty;
        return i < w.size() ? w[i] : empty;
    };
    auto control = [&]() -> Control* {
        Control* c = f.find(arg(1));
        if (!c) refuse(fmt::format("{} has no control \"{}\"", f.name(), arg(1)));
        return c;
    };
    auto usable = [&](Control* c) {
        if (c->usable()) return true;
        bool shown = true;
        // A control is reported as not shown when it, or any container around it, is hidden.
        // Otherwise it is reported as disabled.
        for (const Control* k = c; k; k = k->container()) shown = shown && k->visible();
        refuse(fmt::format("{} is {}", c->name(), shown ? "disabled" : "not shown"));
        return false;
    };
    auto reachable = [&](Control* c) {
        if (!usable(c)) return false;
        // A focusable control must take the focus first. When the form keeps the focus elsewhere,
        // the action stops with only a note, not a refusal, so the script goes on.
        if (c->focusable() && !f.focus(*c)) {
            out_ << fmt::format("  (the focus stays in {})\n", f.activeControl() ? f.activeControl()->name() : "");
            return false;
        }
        return true;
    };
    // The entry of a list or combo box that a script names; -1 after a refusal.
    auto entry = [&](ListControl& l, const std::string& v) {
        std::string several;
        int32_t i = findEntry(l, v, several);
        if (i == -2)
            refuse(fmt::format("{} has several entries \"{}\" ({}); choose one by its position, as \"#N\"", l.name(),
                               v, several));
        else if (i < 0)
            refuse(fmt::format("{} has no entry \"{}\"", l.name(), v));
        return i;
    };
    auto flag = [&](Control& c, const std::string& v) {
        auto b = flagValue(v);
        if (!b) refuse(fmt::format("{} takes 1 or 0 (checked or not), not \"{}\"", c.name(), v));
        return b;
    };
    try {
        if (verb == "show") {
            out_ << f.describe();
        } else if (verb == "help" || verb == "?") {
            out_ << "  show | set CONTROL VALUE | choose CONTROL ENTRY | select LIST ENTRY... | click CONTROL\n"
                    "  check/uncheck CONTROL | focus CONTROL | key CONTROL TEXT | enter | escape | close\n"
                    "  form NAME | answer BUTTON (message boxes) | file PATH | input TEXT | cancel\n"
                    "  an entry is named by its text, or by its position as #N\n";
        } else if (verb == "form") {
            // A name that no shown form has clears the addressing, so later actions go to the last
            // form shown.
            addressed_ = nullptr;
            for (Form* s : shown_)
                if (s->name() == arg(1)) addressed_ = s;
            if (!addressed_) refuse(fmt::format("no form \"{}\" is shown", arg(1)));
        } else if (verb == "enter" || verb == "escape") {
            CommandButton* b = verb == "enter" ? f.defaultButton() : f.cancelButton();
            if (!b) return refuse(fmt::format("{} has no {} button", f.name(), verb == "enter" ? "default" : "cancel"));
            if (usable(b)) b->click();   // the focus stays where it is
        } else if (verb == "close") {
            if (!f.unload()) out_ << fmt::format("  ({} stays open)\n", f.name());
        } else if (isAnswer(verb)) {
            refuse(fmt::format("nothing asks for \"{}\": no {} is open", verb,
                               verb == "answer"  ? "message box"
                               : verb == "file"  ? "file dialog"
                               : verb == "input" ? "input box"
                                                 : "file dialog or input box"));
        } else if (verb == "click" || verb == "focus" || verb == "set" || verb == "choose" || verb == "select" ||
                   verb == "key" || verb == "check" || verb == "uncheck") {
            Control* c = control();
            if (!c) return;
            // What the control takes is checked before the focus moves to it.
            auto* k = dynamic_cast<CheckBox*>(c);
            // The type checks all come before reachable(), so a mistyped action moves no focus.
            if ((verb == "check" || verb == "uncheck") && !k)
                return refuse(fmt::format("{} is not a check box", c->name()));
            if (verb == "key" && !dynamic_cast<TextBox*>(c))
                return refuse(fmt::format("{} is not a text box", c->name()));
            if (verb == "select" && !dynamic_cast<ListBox*>(c) && !dynamic_cast<DirListBox*>(c))
                return refuse(fmt::format("{} is not a list box", c->name()));
            // On a check box or option button, set and choose take only a flag word. flag refuses
            // any other word.
            if ((verb == "set" || verb == "choose") && (k || dynamic_cast<OptionButton*>(c)) && !flag(*c, arg(2)))
                return;
            if (!reachable(c)) return;
            // focus has done its work once the control is reachable.
            if (verb == "focus") return;
            if (verb == "click") {
                if (auto* b = dynamic_cast<CommandButton*>(c)) b->click();
                else if (auto* o = dynamic_cast<OptionButton*>(c)) o->setValue(true);
                else if (k) k->setValue(k->checked() ? Unchecked : Checked);
                else c->fireClick();
            } else if (verb == "check" || verb == "uncheck") {
                k->setValue(verb == "check" ? Checked : Unchecked);
            } else if (verb == "key") {
                // Each byte is typed as one key, so a UTF-8 character arrives as several keys.
                for (char ch : arg(2)) static_cast<TextBox*>(c)->typeKey(static_cast<unsigned char>(ch));
            } else if (verb == "select") {
                if (auto* d = dynamic_cast<DirListBox*>(c)) {   // highlight a subfolder by name
                    auto subs = d->subfolders();
                    auto it = std::find(subs.begin(), subs.end(), arg(2));
                    if (it == subs.end()) return refuse(fmt::format("{} has no folder \"{}\"", c->name(), arg(2)));
                    d->setListIndex(static_cast<int32_t>(it - subs.begin()));
                    return;
                }
                auto* l = static_cast<ListBox*>(c);
                std::vector<int32_t> want;
                // Every entry is looked up before anything changes, so one unknown entry leaves
                // the selection as it was.
                for (size_t a = 2; a < w.size(); ++a) {
                    int32_t i = entry(*l, w[a]);
                    if (i < 0) return;
                    want.push_back(i);
                }
                // The selection becomes exactly the named entries: the others are cleared. Only
                // entries whose state differs are set.
                for (int32_t i = 0; i < l->listCount(); ++i) {
                    bool s = std::find(want.begin(), want.end(), i) != want.end();
                    if (l->selected(i) != s) l->setSelected(i, s);
                }
            } else {  // set, choose
                const std::string& v = arg(2);
                if (auto* t = dynamic_cast<TextBox*>(c)) {
                    if (t->locked) refuse(fmt::format("{} is read-only", c->name()));
                    else t->setText(v);
                } else if (k) {
                    // flagValue has a value here, because the word was checked before the focus
                    // moved.
                    k->setValue(*flagValue(v) ? Checked : Unchecked);
                } else if (auto* o = dynamic_cast<OptionButton*>(c)) {
                    o->setValue(*flagValue(v));
                } else if (auto* cb = dynamic_cast<ComboBox*>(c)) {
                    std::string several;
                    int32_t i = findEntry(*cb, v, several);
                    // An entry found by its text or by #N is chosen. An editable combo takes any
                    // other text as typed. A drop-down list, a choose action, or several equal
                    // entries are refused through entry, which finds the same result again.
                    if (i >= 0) cb->setListIndex(i);
                    else if (i == -2 || cb->style == ComboStyle::DropDownList || verb == "choose") entry(*cb, v);
                    else cb->setText(v);
                } else if (auto* l = dynamic_cast<ListBox*>(c)) {
                    int32_t i = entry(*l, v);
                    if (i < 0) return;
                    // In a multi-select list, set adds one entry to the selection, whereas select
                    // replaces the whole selection.
                    if (l->multiSelect != MultiSelect::None) l->setSelected(i, true);
                    else l->setListIndex(i);
                } else if (auto* d = dynamic_cast<DirListBox*>(c)) {
                    d->setPath(v);
                } else if (auto* dr = dynamic_cast<DriveListBox*>(c)) {
                    dr->setDrive(v);
                } else {
                    refuse(fmt::format("{} takes no value", c->name()));
                }
            }
        } else {
            refuse(fmt::format("unknown action \"{}\"", verb));
        }
    } catch (const Failure& e) {
        // A Failure thrown while carrying out the action becomes a refusal carrying its
        // description. For a script line, that refusal stops the script.
        refuse(fmt::format("refused: {}", e.description()));
    }
}

void ScriptDriver::formShown(Form& f, bool modal) {
    lastInputTitle_.reset();
    // A form shown again keeps its place in the list, and target() falls back to the last form in
    // it.
    if (std::find(shown_.begin(), shown_.end(), &f) == shown_.end()) shown_.push_back(&f);
}

void ScriptDriver::formActivated(Form& f) {
    if (!echoForms) return;
    endProgressLine();
    out_ << f.describe();
}

void ScriptDriver::formHidden(Form& f) {
    endProgressLine();
    std::erase(shown_, &f);
    // When the addressed form is hidden, actions go back to the last form shown.
    if (addressed_ == &f) addressed_ = nullptr;
}

void ScriptDriver::controlChanged(Control& c) {
    // Changes are followed only on visible forms, and only when there is a progress stream.
    if (!progressOut || !c.form().visible()) return;
    if (auto* label = dynamic_cast<Label*>(&c)) {
        // The status line of a progress window starts a new progress line.
        auto controls = c.form().controls();
        // A label counts as a status line only on a form with a progress bar, and only when its
        // caption changed.
        bool progressWindow = std::any_of(controls.begin(), controls.end(),
                                          [](Control* k) { return k->type() == ControlType::ProgressBar; });
        if (!progressWindow || label->caption() == lastStatus_) return;
        progressCaption(label->caption());
        return;
    }
    auto* bar = dynamic_cast<ProgressBar*>(&c);
    if (!bar) return;
    float span = bar->max() - bar->min();
    // A bar with no span reads as 0.
    progressShare(span > 0 ? (bar->value() - bar->min()) / span : 0.0);
}

void ScriptDriver::progressCaption(const std::string& caption) {
    if (!progressOut) return;
    lastStatus_ = caption;
    // An open progress line is ended before the caption is printed.
    if (lastPermille_ >= 0 && lastPermille_ < 40) *progressOut << "\n";
    *progressOut << escapeControls(lastStatus_) << "\n";
    lastPermille_ = -1;
}

void ScriptDriver::progressShare(double share) {
    if (!progressOut) return;
    // The share is drawn as 40 ticks, where every fourth tick prints the tens of percent and the
    // others print dots. A share of 0.5 draws ticks 1 to 20: "...10...20...30...40...50".
    int ticks = static_cast<int>(static_cast<float>(share) * 40.0f);
    ticks = std::clamp(ticks, 0, 40);
    if (ticks < lastPermille_) {   // set back: a new phase starts
        if (lastPermille_ < 40) *progressOut << "\n";   // ended early: the line is closed
        lastPermille_ = -1;
        progressOut->flush();
    }
    // A bar at its start draws nothing yet: the stage's caption, often set
    // just after, comes first, and a stage that never moves leaves no "0".
    if (ticks == 0 && lastPermille_ < 0) return;
    for (int t = lastPermille_ + 1; t <= ticks; ++t) {
        if (t % 4 == 0) *progressOut << t / 4 * 10;
        else *progressOut << ".";
        if (t == 40) *progressOut << " - done.\n";
    }
    // Only a line that grew is flushed.
    if (ticks > lastPermille_) {
        lastPermille_ = ticks;
        progressOut->flush();
    }
}

void ScriptDriver::showErrorReport(const std::string& text) {
    endProgressLine();
    // Each report is kept in errorReports, in order.
    errorReports.push_back(text);
    out_ << "Error report:\n";
    indentLines(out_, text, "  ");
}

void ScriptDriver::documentOpened(const std::string& path) {
    endProgressLine();
    // Each opened document is kept in openedDocuments as well as printed.
    openedDocuments.push_back(path);
    out_ << "Opening " << escapeControls(path) << "\n";
}

void ScriptDriver::inputRefused(const std::string& why) {
    // Only the first refusal is kept, and later ones do not replace it.
    if (!refusal) refusal = why;
}

}  // namespace korvane::host
