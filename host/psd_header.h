// The few PSD header facts the host's messages need, read by the host
// itself: the header block, the section lengths it steps over, and the
// compression word. Also what the host can load and, if not, why.
#pragma once

#include <cstdint>
#include <string>

#include "picture.h"

struct PsdFacts {
    bool signature = false;    // "8BPS"
    uint16_t version = 0;
    int16_t channels = 0;
    uint32_t rows = 0;
    uint32_t columns = 0;
    int16_t depth = 0;
    uint16_t mode = 0;
    bool hasCompression = false;  // the file reaches its compression word
    uint16_t compression = 0;
};

// Big-endian numbers of the file.
constexpr uint16_t psdBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
constexpr uint32_t psdBe32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

constexpr uint16_t PSD_MODE_BITMAP = 0, PSD_MODE_GREYSCALE = 1, PSD_MODE_INDEXED = 2, PSD_MODE_RGB = 3;

// Reads the facts of a PSD file; false with the system's reason when the
// file cannot be opened, or, when it is shorter than its header block, why
// in terms of the file ("not a PSD file: it is empty").
bool readPsdFacts(const std::string& path, PsdFacts& facts, std::string& error);

// "bitmap", "greyscale", "indexed", "RGB", "CMYK", "multichannel",
// "duotone", "Lab", or "mode N".
std::string psdModeName(uint16_t mode);
// "raw", "PackBits", "ZIP", "ZIP with prediction", or "compression N".
std::string psdCompressionName(uint16_t compression);

// What the module delivers for a file the host loads, and how its rows
// become picture rows.
struct LoadPlan {
    PixelKind kind = PixelKind::Rgb;  // the picture's rows
    bool fourthLeftOut = false;       // four channels, PackBits: byte 3 is not delivered
};

// The plan for a file, or an empty plan and the reason in terms of the
// file ("CMYK colour mode is not one the module loads").
bool planLoad(const PsdFacts& facts, LoadPlan& plan, std::string& why);
