/*
 * Keeps one process-wide Application, reached through instance(), that holds the current document,
 * a component registry and lazily made extensions. Component libraries are opened with dlopen, and
 * the function found under kRegisterSymbol is called on registry_ so the library can register
 * itself. Extensions come from factories kept in a static map filled by registerExtensionClass;
 * findExtensionByCLSID creates each one on first request and caches it in extensions_. startOver
 * resets the document, registry, folders and extensions, but it does not close loaded libraries or
 * clear the factory map.
 */
#include "host/Application.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>

#include "host/Failure.h"
#include "host/Ui.h"

namespace korvane::host {

namespace {
// Counts up by 0x10, so the first handle is 0x10010.
intptr_t nextWindowHandle() {
    static intptr_t next = 0x10000;
    return next += 0x10;
}
}  // namespace

Application::Application() : hwnd_(nextWindowHandle()), document_(std::make_shared<Document>()) {}

Application& Application::instance() {
    static Application app;
    return app;
}

// d must not be null, since openDocument is called on it at once.
void Application::setDocument(DocumentPtr d) {
    document_ = std::move(d);
    document_->openDocument();
}

// Registrations made by already-loaded libraries are dropped with the fresh registry, and cached
// extensions are recreated on their next lookup.
void Application::startOver() {
    caption_ = "Korvane";
    document_ = std::make_shared<Document>();
    registry_ = ComponentRegistry{};
    folders_.clear();
    extensions_.clear();
    modelessAllowed = true;
    mousePointer = Pointer::Default;
    mousePointerChanged = Event<Pointer>{};
}

void Application::setLibraryFolder(const std::string& library, const std::string& folder) {
    folders_[library] = folder;
}

// An unknown library gives an empty string.
std::string Application::libraryFolder(const std::string& library) const {
    auto it = folders_.find(library);
    return it == folders_.end() ? std::string{} : it->second;
}

void Application::loadLibrary(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) fail(err::HostFileNotFound, "Application", std::string("Cannot load ") + path + ": " + dlerror());
    auto reg = reinterpret_cast<RegisterFunction>(dlsym(handle, kRegisterSymbol));
    if (!reg) {
        // The handle is closed before reporting a library without the register function;
        // loadLibraries instead keeps such libraries open and skips them silently.
        dlclose(handle);
        fail(err::HostGeneric, "Application", path + " is not a Korvane component library.");
    }
    reg(registry_);
}

std::vector<std::string> Application::loadLibraries(const std::string& folder, std::vector<std::string>* failures) {
    namespace sfs = std::filesystem;
    std::vector<std::string> paths;
    std::error_code ec;
    // With an error_code, a missing folder yields no entries instead of throwing. Only names of
    // the form lib*.so qualify, so "libx.so.1" is skipped, and sorting fixes the registration
    // order by path.
    for (auto& entry : sfs::directory_iterator(folder, ec)) {
        auto name = entry.path().filename().string();
        if (name.rfind("lib", 0) == 0 && entry.path().extension() == ".so") paths.push_back(entry.path().string());
    }
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> loaded;
    for (auto& p : paths) {
        // RTLD_NOLOAD returns the handle of a library that is already loaded without loading it
        // again; only if that fails is the library opened normally.
        void* handle = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        if (!handle) handle = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = dlerror();
            if (failures) failures->push_back(sfs::path(p).filename().string() + ": " + (why ? why : "cannot be loaded"));
            continue;
        }
        auto reg = reinterpret_cast<RegisterFunction>(dlsym(handle, kRegisterSymbol));
        if (!reg) continue;   // a helper library, not a component library
        reg(registry_);
        loaded.push_back(sfs::path(p).filename().string());
    }
    return loaded;
}

// Returns the folder of the binary that contains address, canonical when possible and absolute
// otherwise, or the working directory when dladdr finds none.
std::string folderOfAddress(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) && info.dli_fname && *info.dli_fname) {
        std::error_code ec;
        auto p = std::filesystem::canonical(info.dli_fname, ec);
        if (ec) p = std::filesystem::absolute(info.dli_fname);
        return p.parent_path().string();
    }
    return std::filesystem::current_path().string();
}

namespace {
std::map<std::string, ExtensionFactory>& extensionClasses() {
    static std::map<std::string, ExtensionFactory> classes;
    return classes;
}
}  // namespace

void registerExtensionClass(const std::string& clsid, ExtensionFactory factory) {
    extensionClasses()[clsid] = std::move(factory);
}

// Repeated calls return the same cached pointer. An unknown clsid gives nullptr and is not cached.
Extension* Application::findExtensionByCLSID(const UID& clsid) {
    auto it = extensions_.find(clsid.value());
    if (it != extensions_.end()) return it->second.get();
    auto cls = extensionClasses().find(clsid.value());
    if (cls == extensionClasses().end()) return nullptr;
    auto ext = cls->second(*this);
    Extension* raw = ext.get();
    extensions_[clsid.value()] = std::move(ext);
    return raw;
}

void ErrorReportViewer::show(bool /*modal*/) { ui().showErrorReport(text_); }

}  // namespace korvane::host
