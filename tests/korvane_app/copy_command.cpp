// A component library of one menu with one command, "Copy Into Place",
// that puts a copy of source.bin of the current folder in place as copy.bin
// the way a library's own code may: through a replacement of the host, the
// bytes copied by the standard library's own call, whose error (a
// std::filesystem::filesystem_error) names the temporary it was given.
#include <filesystem>
#include <memory>

#include "host/Component.h"
#include "host/FileReplace.h"

namespace {

namespace h = korvane::host;
namespace fs = std::filesystem;

class CopyCommand : public h::Component, public h::ICommand {
public:
    bool Enabled() override { return true; }
    bool Checked() override { return false; }
    std::string Name() override { return "copyIntoPlace"; }
    std::string Caption() override { return "Copy Into Place"; }
    std::string Tooltip() override { return {}; }
    std::string Message() override { return {}; }
    std::string HelpFile() override { return {}; }
    int32_t HelpContextID() override { return 0; }
    int32_t Bitmap() override { return 0; }
    std::string Category() override { return "Test"; }
    void OnCreate(h::Application*) override {}
    void OnClick() override {
        h::FileReplacement copy({fs::absolute("copy.bin")});
        fs::copy_file("source.bin", copy.temporary(0));
        copy.commit();
    }
};

class CopyMenu : public h::Component, public h::IMenuDef, public h::IRootLevelMenu {
public:
    int32_t ItemCount() override { return 1; }
    void GetItemInfo(int32_t, h::IItemDef& item) override { item.setID("KvTest.CopyCommand"); }
    std::string Name() override { return "KvTest.CopyMenu"; }
    std::string Caption() override { return "Copying"; }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) void korvane_register_components(h::ComponentRegistry& r) {
    r.add("KvTest.CopyMenu", "libkv_copy_command", [] { return std::make_unique<CopyMenu>(); });
    r.add("KvTest.CopyCommand", "libkv_copy_command", [] { return std::make_unique<CopyCommand>(); });
}
