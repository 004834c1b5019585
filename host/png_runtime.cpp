/*
 * Opens zlib and libpng by hand and fills one table of function pointers from them. The Loaded
 * constructor does the work inside a function-local static, so a failed load is remembered with
 * its reason and not tried again. pngRuntime hands out the table or null, and pngRuntimeLoaded
 * turns null into a message.
 */
#include "png_runtime.h"

#include <dlfcn.h>

// Two levels, so that an argument that is itself a macro is expanded before # quotes it; one level
// would quote the macro's own name.
#define PSDHOST_STRING_OF(x) #x
#define PSDHOST_STRING(x) PSDHOST_STRING_OF(x)

namespace {

// The libraries by the names they are linked by (their sonames).
constexpr const char* ZLIB_NAME = "libz.so.1";
constexpr const char* LIBPNG_NAME = "libpng" PSDHOST_STRING(PNG_LIBPNG_VER_DLLNUM) ".so." PSDHOST_STRING(PNG_LIBPNG_VER_SONUM);

template <typename Pointer>
bool take(void* library, const char* name, Pointer& to, std::string& why) {
    to = reinterpret_cast<Pointer>(::dlsym(library, name));
    if (to == nullptr && why.empty()) why = std::string(name) + " is not in its library";
    return to != nullptr;
}

struct Loaded {
    PngRuntime functions;
    bool ok = false;
    std::string why;

    Loaded() {
        // Kept loaded to the end: their functions are called until then.
        void* zlib = ::dlopen(ZLIB_NAME, RTLD_NOW | RTLD_LOCAL);
        void* libpng = zlib != nullptr ? ::dlopen(LIBPNG_NAME, RTLD_NOW | RTLD_LOCAL) : nullptr;
        if (libpng == nullptr) {
            // When zlib fails, libpng is not tried, so this reason belongs to the library named in
            // the message.
            const char* reason = ::dlerror();
            why = std::string("cannot load ") + (zlib == nullptr ? ZLIB_NAME : LIBPNG_NAME) +
                  (reason != nullptr ? std::string(": ") + reason : std::string());
            return;
        }
        bool all = true;
// take stands before && so that it runs for each name even after a miss; why keeps the first one.
#define PSDHOST_TAKE(library, name) all = take(library, PSDHOST_STRING(name), functions.name, why) && all;
#define PSDHOST_TAKE_LIBPNG(name) PSDHOST_TAKE(libpng, name)
#define PSDHOST_TAKE_ZLIB(name) PSDHOST_TAKE(zlib, name)
        PSDHOST_LIBPNG_FUNCTIONS(PSDHOST_TAKE_LIBPNG)
        PSDHOST_ZLIB_FUNCTIONS(PSDHOST_TAKE_ZLIB)
#undef PSDHOST_TAKE_ZLIB
#undef PSDHOST_TAKE_LIBPNG
#undef PSDHOST_TAKE
        ok = all;
    }
};

}  // namespace

const PngRuntime* pngRuntime(std::string* why) {
    static const Loaded loaded;
    if (!loaded.ok && why != nullptr) *why = loaded.why;
    return loaded.ok ? &loaded.functions : nullptr;
}

bool pngRuntimeLoaded(std::string& error) {
    std::string why;
    if (pngRuntime(&why) != nullptr) return true;
    error = "PNG needs the system's libpng and zlib: " + why;
    return false;
}
