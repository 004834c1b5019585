// An independent model of what fltInfo and fltLoad make of a file, written
// from the file layout and the kernel's rules rather than from the module:
// the whole file is in memory, every channel row is found by its absolute
// position, and the kernel's seeks and reads are modelled by their results
// (a seek outside 0 .. 2^31 - 1 fails, a read past the end comes up short).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using ModelBytes = std::vector<uint8_t>;

// The largest block the test kernel hands out; bigger requests fail.
constexpr uint32_t kModelBlockLimit = 64u << 20;

struct InfoModel {
    int32_t result = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t bitsPerPixel = 0;
    uint32_t imageSize = 0;
    bool runLength = false;  // "Run Length" copied
};

InfoModel modelInfo(const ModelBytes& file);

// What the host sets before fltLoad.
struct HostSetup {
    int32_t bitsPerPixel;
    int32_t height;
    uint32_t bytesPerLine;
};

struct LoadModel {
    int32_t result = 0;
    // Every row delivered, bytesPerLine bytes each, as the host sees it.
    std::vector<ModelBytes> rows;
    // The record fields the colour set-up writes (when it was reached).
    bool coloursSet = false;
    uint32_t flagsAdded = 0;
    uint32_t colorCount = 0;
    bool indexedTable = false;
    uint8_t table[256][3] = {};  // red, green, blue of an indexed file
};

LoadModel modelLoad(const ModelBytes& file, const HostSetup& host);
