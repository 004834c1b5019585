/*
 * Converts pixel rows between layouts and works out which picture format can carry them.
 * convertRow copies a row whose kind already matches and otherwise rebuilds it pixel by pixel
 * through colourAt and greyAt, which hide the source layout. Its buffers, like the memory
 * allocatePicture sets aside, are measured by rowBytesFor. On the format side, a name or path
 * becomes a Container, and resolveContainer then replaces the general Pnm by a concrete kind that
 * containerHolds accepts for the pixels.
 */
#include "picture.h"

#include <cctype>
#include <cstring>

#if defined(PSDHOST_WITH_PNG)
#include "png_runtime.h"
#endif

const char* pixelKindName(PixelKind kind) {
    switch (kind) {
        case PixelKind::Bilevel: return "1-bit bilevel";
        case PixelKind::Grey: return "8-bit greyscale";
        case PixelKind::Palette: return "8-bit indexed";
        case PixelKind::Rgb: return "24-bit RGB";
        case PixelKind::RgbAlpha: return "32-bit RGB with alpha";
    }
    return "?";
}

size_t rowBytesFor(PixelKind kind, uint32_t width) {
    switch (kind) {
        // Widening before the arithmetic keeps large widths from wrapping at 32 bits where size_t
        // is wider. Width 9 gives 16 / 8 = 2 bytes.
        case PixelKind::Bilevel: return (static_cast<size_t>(width) + 7) / 8;
        case PixelKind::Grey:
        case PixelKind::Palette: return width;
        case PixelKind::Rgb: return static_cast<size_t>(width) * 3;
        case PixelKind::RgbAlpha: return static_cast<size_t>(width) * 4;
    }
    return 0;
}

namespace {

// The leftmost pixel is the top bit: x = 10 reads byte 1, shifted right by 7 - 2 = 5.
bool bitSet(const uint8_t* row, uint32_t x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; }

// Pixel x of a row as red, green and blue.
inline void colourAt(const PictureFormat& f, const uint8_t* in, uint32_t x, uint8_t* rgb) {
    switch (f.kind) {
        case PixelKind::Bilevel: rgb[0] = rgb[1] = rgb[2] = bitSet(in, x) ? 0 : 255; return;
        case PixelKind::Grey: rgb[0] = rgb[1] = rgb[2] = in[x]; return;
        case PixelKind::Palette: {
            // A byte index cannot leave the 256 entries, so no check is needed; paletteSize is not
            // consulted, and entries never filled in are black.
            const Rgb8& e = f.palette[in[x]];
            rgb[0] = e.red, rgb[1] = e.green, rgb[2] = e.blue;
            return;
        }
        case PixelKind::Rgb: std::memcpy(rgb, in + 3 * static_cast<size_t>(x), 3); return;
        // Copies the colour as stored; alpha is skipped, not blended in.
        case PixelKind::RgbAlpha: std::memcpy(rgb, in + 4 * static_cast<size_t>(x), 3); return;
    }
}

// Grey bytes are returned directly; other kinds go through their colour and its weighted level.
inline uint8_t greyAt(const PictureFormat& f, const uint8_t* in, uint32_t x) {
    if (f.kind == PixelKind::Grey) return in[x];
    uint8_t rgb[3] = {0, 0, 0};
    colourAt(f, in, x, rgb);
    return greyLevel(rgb[0], rgb[1], rgb[2]);
}

}  // namespace

// The caller provides at least rowBytesFor bytes on both sides, and the buffers must not overlap.
// Only the width, kind and palette of from are used.
void convertRow(const PictureFormat& from, const uint8_t* in, PixelKind to, uint8_t* out) {
    const uint32_t w = from.width;
    if (from.kind == to) {
        std::memcpy(out, in, rowBytesFor(to, w));
        return;
    }
    switch (to) {
        case PixelKind::Bilevel:
            // The loop only sets bits for black pixels, so the row must start cleared; this also
            // leaves the unused bits of the last byte at zero.
            std::memset(out, 0, rowBytesFor(to, w));
            for (uint32_t x = 0; x < w; ++x) {
                // Level 127 turns black and 128 stays white. Pixel 10 sets 0x80 >> 2 = 0x20 in
                // byte 1.
                if (greyAt(from, in, x) < 128) out[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
            }
            return;
        case PixelKind::Grey:
        // Palette rows meant for Palette were already copied above, so under the header's rule
        // this loop serves Grey.
        case PixelKind::Palette:
            for (uint32_t x = 0; x < w; ++x) out[x] = greyAt(from, in, x);
            return;
        case PixelKind::Rgb:
            for (uint32_t x = 0; x < w; ++x) colourAt(from, in, x, out + 3 * static_cast<size_t>(x));
            return;
        case PixelKind::RgbAlpha:
            for (uint32_t x = 0; x < w; ++x) {
                // Fills the first three bytes of the pixel; the next line adds the opaque alpha.
                colourAt(from, in, x, out + 4 * static_cast<size_t>(x));
                out[4 * static_cast<size_t>(x) + 3] = 255;
            }
            return;
    }
}

Container containerForName(const std::string& word) {
    std::string name = word;
    // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned
    // char.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "png") return Container::Png;
    if (name == "pbm") return Container::Pbm;
    if (name == "pgm") return Container::Pgm;
    if (name == "ppm") return Container::Ppm;
    if (name == "pam") return Container::Pam;
    if (name == "pnm") return Container::Pnm;
    return Container::Unknown;
}

Container containerForPath(const std::string& path) {
    const size_t dot = path.find_last_of('.');
    const size_t slash = path.find_last_of("/\\");
    // A dot before the last separator belongs to a directory: "out.d/picture" has no extension,
    // while "out.d/picture.PNG" gives Png.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return Container::Unknown;
    return containerForName(path.substr(dot + 1));
}

const char* containerName(Container container) {
    switch (container) {
        case Container::Png: return "PNG";
        case Container::Pbm: return "PBM";
        case Container::Pgm: return "PGM";
        case Container::Ppm: return "PPM";
        case Container::Pam: return "PAM";
        case Container::Pnm: return "PNM";
        case Container::Unknown: break;
    }
    return "unknown";
}

const char* containerExtension(Container container) {
    switch (container) {
        case Container::Png: return "png";
        case Container::Pbm: return "pbm";
        case Container::Pgm: return "pgm";
        case Container::Ppm: return "ppm";
        case Container::Pam: return "pam";
        case Container::Pnm: return "pnm";
        case Container::Unknown: break;
    }
    return "";
}

bool containerHolds(Container container, PixelKind kind) {
    switch (container) {
        case Container::Pbm: return kind == PixelKind::Bilevel;
        case Container::Pgm: return kind == PixelKind::Bilevel || kind == PixelKind::Grey;
        // Bilevel, grey and palette pixels can all be written out as full colour, so only alpha
        // would be lost.
        case Container::Ppm: return kind != PixelKind::RgbAlpha;
        case Container::Pam:
        case Container::Pnm:
        case Container::Png: return true;
        case Container::Unknown: break;
    }
    return false;
}

Container resolveContainer(Container container, PixelKind kind) {
    if (container != Container::Pnm) return container;
    switch (kind) {
        case PixelKind::Bilevel: return Container::Pbm;
        case PixelKind::Grey: return Container::Pgm;
        // Indexed pictures go to PPM because PGM would lose their colours.
        case PixelKind::Palette:
        case PixelKind::Rgb: return Container::Ppm;
        case PixelKind::RgbAlpha: return Container::Pam;
    }
    return Container::Pam;
}

bool pngSupported() {
#if defined(PSDHOST_WITH_PNG)
    // Being built with PNG is not enough: the runtime must also be available when the program
    // runs.
    return pngRuntime() != nullptr;
#else
    return false;
#endif
}

void allocatePicture(Picture& picture) {
    // Rounds the row up to a multiple of 4: five RGB pixels take 15 bytes and get a stride of 16.
    // The format must be set before the call.
    picture.stride = (rowBytesFor(picture.format.kind, picture.format.width) + 3) / 4 * 4;
    // assign also clears pixels left from earlier use. Zero bytes mean white in a bilevel picture
    // but black in a grey or RGB one.
    picture.pixels.assign(picture.stride * picture.format.height, 0);
}
