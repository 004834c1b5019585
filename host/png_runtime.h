// libpng and zlib, loaded when the first PNG is read or written instead of
// at every start of psdhost: linked in, the two (and the maths library
// that libpng brings) cost every command some 0.15 ms of start-up here,
// PNG or not. The headers are the build's; the functions come from the
// system's shared libraries, found by their names at the first call.
#pragma once

#include <png.h>
#include <zlib.h>

#include <string>

// The functions the host calls, by their names in the libraries (some of
// zlib's names are macros for others: the pointer takes the name that the
// header's macro gives, which is the library's symbol).
#define PSDHOST_LIBPNG_FUNCTIONS(X)                                                                              \
    X(png_create_read_struct)                                                                                   \
    X(png_create_info_struct) X(png_destroy_read_struct) X(png_get_error_ptr) X(png_set_longjmp_fn)             \
    X(png_longjmp) X(png_init_io) X(png_read_info) X(png_get_image_width) X(png_get_image_height)               \
    X(png_get_color_type) X(png_get_bit_depth) X(png_get_interlace_type) X(png_get_PLTE) X(png_set_packing)    \
    X(png_set_expand_gray_1_2_4_to_8) X(png_set_scale_16) X(png_set_gray_to_rgb) X(png_set_strip_alpha)         \
    X(png_set_interlace_handling) X(png_read_update_info) X(png_get_rowbytes) X(png_read_row)
#define PSDHOST_ZLIB_FUNCTIONS(X)                                                                                \
    X(deflateInit2_) X(deflateReset) X(deflate) X(deflateEnd) X(adler32) X(adler32_z) X(adler32_combine)         \
    X(crc32_z)

#define PSDHOST_RUNTIME_POINTER(name) decltype(&::name) name = nullptr;
struct PngRuntime {
    PSDHOST_LIBPNG_FUNCTIONS(PSDHOST_RUNTIME_POINTER)
    PSDHOST_ZLIB_FUNCTIONS(PSDHOST_RUNTIME_POINTER)
};
#undef PSDHOST_RUNTIME_POINTER

// The libraries' functions, loaded at the first call (once, whichever
// thread calls); null when the system cannot load them all, with the
// reason in `why` when asked.
const PngRuntime* pngRuntime(std::string* why = nullptr);

// Whether the libraries are loaded; else false with "PNG needs the
// system's libpng and zlib: REASON" in `error`.
bool pngRuntimeLoaded(std::string& error);

// The jump buffer of a libpng read, as png_jmpbuf gives it.
#define PSDHOST_PNG_JMPBUF(runtime, png) (*(runtime).png_set_longjmp_fn((png), longjmp, sizeof(jmp_buf)))
