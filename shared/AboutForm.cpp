/*
 * Shows the about box: a read-only multi-line box of credits and an OK button that closes the
 * form. design() lays the controls out with the credits text. Form_Load then rewrites the text to
 * name the running library's version. The load step therefore has to follow design(), since it
 * reads back the text that design() set in txtAbout.
 */
#include "shared/AboutForm.h"

#include "shared/App.h"
#include "shared/ErrorHandling.h"

namespace kv {

namespace h = korvane::host;

const char* const AboutForm::kCredits =
    "Released December 2026.\r\n"
    "Developed for the Korvane host 9.3 and revised for the Korvane host on Linux.\r\n"
    "\r\n"
    "With thanks to the forest ecology and landscape planning groups whose field programmes\r\n"
    "supported this work, and to the analysts who tested its tools on their own maps.\r\n"
    "\r\n"
    "Project team: the Korvane developers.\r\n"
    "\r\n"
    "Please cite as: Korvane: landscape pattern analysis for polygon and raster maps.\r\n"
    "Version 4. Korvane developers, 2026.";

void AboutForm::design() {
    setCaption(texts_.caption);
    width = 6255;
    height = 4590;
    h::FormBuilder b = builder();
    auto& txt = b.text("txtAbout", 120, 120, 5895, 3255);
    txt.multiLine = true;
    txt.locked = true;
    txt.setText(texts_.credits);
    auto& ok = b.button("cmdOK", "OK", 4800, 3600, 1215);
    ok.isDefault = true;
    // Being both default and cancel, the one button answers Enter and Escape alike.
    ok.isCancel = true;
    ok.onClick = [this] { cmdOK_Click(); };
}

void AboutForm::Form_Load() {
    Procedure kvProc_("Form_Load", texts_.modulePath, TopLevel);
    kvProc_.run([&] {
        KV_LINE;
        auto& txt = get<h::TextBox>("txtAbout");
        KV_LINE;
        std::string text = txt.text();
        const std::string from = "Version 4.";
        const std::string to = "Version " + std::to_string(App::Major()) + "." + std::to_string(App::Minor()) + ".";
        KV_LINE;
        // The search resumes past the inserted text, not the old match. With major 4 and minor 1,
        // the new text "Version 4.1." itself starts with "Version 4.", so resuming at the same
        // spot would match again forever.
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
        KV_LINE;
        // The product name and full major.minor.revision version go on a line above the credits.
        txt.setText(std::string(texts_.product) + " " + App::Version() + "\r\n" + text);
    });
}

void AboutForm::cmdOK_Click() {
    Procedure kvProc_("cmdOK_Click", texts_.modulePath, TopLevel);
    kvProc_.run([&] {
        KV_LINE;
        unload();
    });
}

}  // namespace kv
