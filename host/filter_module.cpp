/*
 * Finds the filter library, loads it and fills a FilterModule with its three entry points, on
 * Windows and on systems with dlopen. An open either leaves all three pointers set or closes the
 * library again and fails. The same FilterModule then serves symbol lookups until it is closed.
 */
#include "filter_module.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#include <climits>
#include "psdfilter/version.h"
#endif

namespace {

std::string programDirectory() {
#if defined(_WIN32)
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string p(path, n);
    size_t slash = p.find_last_of("\\/");
#else
    char path[PATH_MAX];
    // readlink adds no terminator, so the string is built from the returned length. On failure the
    // path is empty, has no slash, and the folder becomes ".".
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string p(path, n > 0 ? static_cast<size_t>(n) : 0);
    size_t slash = p.find_last_of('/');
#endif
    return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

}  // namespace

std::string filterModuleDefaultPath() {
#if defined(_WIN32)
    return programDirectory() + "\\psdfilter.dll";
#else
    // Beside the program in the build tree; once installed, by the
    // library's soname through the program's run path.
    const std::string beside = programDirectory() + "/libpsdfilter.so";
    // The path beside the program contains a slash, so dlopen takes it as it is; the bare name
    // returned otherwise makes dlopen search.
    if (access(beside.c_str(), F_OK) == 0) return beside;
    return "libpsdfilter.so." + std::to_string(PSDFILTER_VERSION_MAJOR);
#endif
}

bool filterModuleOpen(FilterModule& module, const std::string& path, std::string& error) {
    const std::string file = path.empty() ? filterModuleDefaultPath() : path;
#if defined(_WIN32)
    HMODULE library = LoadLibraryA(file.c_str());
    if (!library) {
        error = "cannot load " + file + " (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    module.library = library;
    module.info = reinterpret_cast<FltInfoFn>(reinterpret_cast<void*>(GetProcAddress(library, MAKEINTRESOURCEA(FLT_ORDINAL_INFO))));
    module.load = reinterpret_cast<FltLoadFn>(reinterpret_cast<void*>(GetProcAddress(library, MAKEINTRESOURCEA(FLT_ORDINAL_LOAD))));
    module.save = reinterpret_cast<FltSaveFn>(reinterpret_cast<void*>(GetProcAddress(library, MAKEINTRESOURCEA(FLT_ORDINAL_SAVE))));
#else
    // RTLD_NOW makes unresolved functions fail here instead of at a later call.
    void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        error = dlerror();
        return false;
    }
    module.library = library;
    module.info = reinterpret_cast<FltInfoFn>(dlsym(library, "fltInfo"));
    module.load = reinterpret_cast<FltLoadFn>(dlsym(library, "fltLoad"));
    module.save = reinterpret_cast<FltSaveFn>(dlsym(library, "fltSave"));
#endif
    if (!module.info || !module.load || !module.save) {
        error = file + " lacks an entry point";
        // Closing also clears the pointers that were found, so the caller gets no half-filled
        // module.
        filterModuleClose(module);
        return false;
    }
    return true;
}

void filterModuleClose(FilterModule& module) {
    if (module.library) {
#if defined(_WIN32)
        FreeLibrary(static_cast<HMODULE>(module.library));
#else
        dlclose(module.library);
#endif
    }
    // With the handle null again, a second close does nothing.
    module = FilterModule{};
}

void* filterModuleSymbol(const FilterModule& module, const char* name) {
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module.library), name));
#else
    return dlsym(module.library, name);
#endif
}
