// How the fuzz targets read their inputs: a few leading bytes choose the
// request, the rest is the file or the row. The seed maker writes inputs in
// the same layouts, so both sides use these functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzzinput {

// The largest bitmap height the fuzz hosts ask for, and the most channel
// rows one load may walk (height x channels): bound the work of one input
// when rows take no bytes.
constexpr int32_t kMaxHeight = 4096;
constexpr int32_t kMaxChannelRows = 1 << 16;
// The most bytes of rows one load hands to the host (height x bytesPerLine).
constexpr uint64_t kMaxImageBytes = 1u << 20;

inline uint32_t be16(const uint8_t* p) { return static_cast<uint32_t>(p[0] << 8 | p[1]); }
inline uint32_t be24(const uint8_t* p) { return static_cast<uint32_t>(p[0] << 16 | p[1] << 8 | p[2]); }
inline uint32_t be32(const uint8_t* p) { return be16(p) << 16 | be16(p + 2); }

// ---- fuzz_load: 9 bytes, then the file ---------------------------------------
//   0     depth: 0 = as a host, from fltInfo of the file; else an entry of
//         kLoadDepths (the valid depths and some the loader must refuse)
//   1..2  height, signed 16-bit (above kMaxHeight taken modulo; lowered so
//         that height x channels stays within kMaxChannelRows)
//   3..5  bytesPerLine: the low 16 bits (up to 64 KiB); with the top bit of
//         byte 3 set, 2 GiB more (a line no kernel block holds)
//   6     the deliverRows call (1-based) that stops the load; 0 none
//   7     the failable kernel call (1-based) that fails; 0 none
//   8     the fault's kind (bits 0-1) and a failing close (bit 2)
constexpr size_t kLoadPrefix = 9;
constexpr int32_t kLoadDepths[] = {1, 4, 8, 16, 24, 32, 0, 2, 12, 48, -1};
constexpr uint8_t kLoadAsHost = 0;

struct LoadParams {
    bool asHost;
    int32_t bitsPerPixel;
    int32_t height;
    uint32_t bytesPerLine;
    uint32_t stopAtRow;
    uint32_t failCall;
    uint8_t faultKind;
};

inline LoadParams parseLoad(const uint8_t* p) {
    LoadParams out{};
    out.asHost = p[0] == kLoadAsHost;
    const size_t nDepths = sizeof kLoadDepths / sizeof kLoadDepths[0];
    out.bitsPerPixel = kLoadDepths[(p[0] + nDepths - 1) % nDepths];
    out.height = static_cast<int16_t>(be16(p + 1));
    if (out.height > kMaxHeight) out.height %= kMaxHeight + 1;
    out.bytesPerLine = be24(p + 3) & 0xFFFFu;
    if (p[3] & 0x80) out.bytesPerLine += 0x80000000u;
    out.stopAtRow = p[6];
    out.failCall = p[7];
    out.faultKind = p[8];
    return out;
}

// The height a fuzz host asks for a file whose header claims `channels`
// (bytes 12 and 13 of the file; 1 when it is shorter), with rows of
// bytesPerLine bytes.
inline int32_t boundedHeight(int32_t height, uint32_t bytesPerLine, const uint8_t* file, size_t size) {
    int32_t channels = size >= 14 ? static_cast<int16_t>(be16(file + 12)) : 1;
    if (channels < 1) channels = 1;
    int32_t most = kMaxChannelRows / channels;
    if (bytesPerLine > 0 && kMaxImageBytes / bytesPerLine < static_cast<uint64_t>(most)) {
        most = static_cast<int32_t>(kMaxImageBytes / bytesPerLine);
    }
    return height > most ? most : height;
}

// A prefix that makes the loader take the file as a host would.
inline std::vector<uint8_t> loadPrefixAsHost(uint8_t stopAtRow = 0, uint8_t failCall = 0, uint8_t faultKind = 0) {
    return {kLoadAsHost, 0, 0, 0, 0, 0, stopAtRow, failCall, faultKind};
}

// A prefix with chosen parameters; depthIndex indexes kLoadDepths.
inline std::vector<uint8_t> loadPrefix(uint8_t depthIndex, int16_t height, uint32_t bytesPerLine,
                                       uint8_t stopAtRow = 0, uint8_t failCall = 0, uint8_t faultKind = 0) {
    const uint16_t h = static_cast<uint16_t>(height);
    return {static_cast<uint8_t>(depthIndex + 1), static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h),
            static_cast<uint8_t>(bytesPerLine >> 16), static_cast<uint8_t>(bytesPerLine >> 8),
            static_cast<uint8_t>(bytesPerLine), stopAtRow, failCall, faultKind};
}

// ---- fuzz_info: 2 bytes, then the file -------------------------------------------
//   0     the failable kernel call (1-based) that fails; 0 none
//   1     the fault's kind (bits 0-1)
constexpr size_t kInfoPrefix = 2;

inline std::vector<uint8_t> infoPrefix(uint8_t failCall = 0, uint8_t faultKind = 0) { return {failCall, faultKind}; }

// ---- fuzz_packbits_decode: 3 bytes, then the packed row --------------------------
//   0     stride - 1 (strides 1 to 64)
//   1..2  target, 16-bit (modulo kMaxDecodeTarget + 1), lowered so that the
//         destination spans at most kMaxDecodeSpan bytes
constexpr size_t kDecodePrefix = 3;
constexpr int32_t kMaxStride = 64;
constexpr int32_t kMaxDecodeTarget = 8191;
constexpr int32_t kMaxDecodeSpan = 1 << 15;

struct DecodeParams {
    int32_t stride;
    int32_t target;
};

inline DecodeParams parseDecode(const uint8_t* p) {
    const int32_t stride = p[0] % kMaxStride + 1;
    int32_t target = static_cast<int32_t>(be16(p + 1)) % (kMaxDecodeTarget + 1);
    const int32_t most = (kMaxDecodeSpan - 1) / stride + 1;
    return DecodeParams{stride, target > most ? most : target};
}

inline std::vector<uint8_t> decodePrefix(int32_t stride, int32_t target) {
    return {static_cast<uint8_t>(stride - 1), static_cast<uint8_t>(target >> 8), static_cast<uint8_t>(target)};
}

// ---- fuzz_packbits_roundtrip: the whole input is one row ---------------------------

// ---- fuzz_save: 13 bytes, then the pixel data ----------------------------------------
//   0     requested depth: kSaveDepths[byte % 4]
//   1     bit 0: source of 24 bits (else 8); bit 1: bottom-up rows;
//         bit 2: source height differs from the prepared one (byte 5);
//         bits 3-4: colour table (kTable*); bit 5: prepareSource fails
//   2..3  prepared width: with byte 2 below 0xFF byte 3 modulo
//         kMaxSaveWidth + 1 (literals and runs on both sides of 128 bytes);
//         else kWideSaveWidth plus byte 3 (up to 32767), rows about as long
//         as a packed row's 16-bit count holds
//   4     prepared height (modulo kMaxSaveHeight + 1; 1 for wide rows)
//   5     source height minus prepared height, signed (bit 2 of byte 1)
//   6     bits 0-2: row buffer bytes beyond the row (0 to 7); bits 3-4: the
//         prepared bytesPerLine (kLine*); bits 5-7: by how much
//   7     each data byte is repeated (byte % 8) + 1 times along a row
//   8     the fetchRows call (1-based) that stops the save; 0 none
//   9     its result (a signed byte; 1 becomes 0)
//   10    the failable kernel call (1-based) that fails; 0 none
//   11    prepareSource's result when it fails (a signed byte; forced below 1)
//   12    the fault's kind (bits 0-1) and a failing close (bit 2)
constexpr size_t kSavePrefix = 13;
constexpr int32_t kSaveDepths[] = {1, 8, 24, 4};
constexpr int32_t kWideSaveWidth = 32512;
constexpr int32_t kMaxSaveHeight = 7;
constexpr int32_t kMaxSaveWidth = 159;

// The prepared bitmap's bytesPerLine against the row buffer handed out.
enum : uint8_t {
    kLineBuffer = 0,   // the buffer's size
    kLineShort = 1,    // 1 to 8 bytes fewer than the row the saver packs
    kLineLong = 2,     // 1 to 7 x 997 + 1 bytes more than the buffer
    kLineGrows = 3,    // the buffer's size, 4096 more after the first fetch
};

enum : uint8_t {
    kSaveSource24 = 1,
    kSaveBottomUp = 2,
    kSaveHeightDiffers = 4,
    kSavePrepareFails = 32,
};
enum : uint8_t {
    kTableGrey = 0,        // entry i = (i, i, i)
    kTableFromData = 1,    // the first 1024 data bytes, cycled
    kTableWhiteFirst = 2,  // from the data, entry 0 red 255
    kTableBlackFirst = 3,  // from the data, entry 0 red 0
};

struct SaveParams {
    int32_t bitsPerPixel;
    int32_t sourceBitsPerPixel;
    bool bottomUp;
    uint8_t table;
    bool prepareFails;
    int32_t prepareResult;
    int32_t width;
    int32_t height;
    int32_t sourceHeight;
    uint32_t padding;
    uint8_t lineMode;
    uint32_t lineAmount;
    uint32_t runLength;
    uint32_t stopAtFetch;
    int32_t stopValue;
    uint32_t failCall;
    uint8_t faultKind;
};

inline SaveParams parseSave(const uint8_t* p) {
    SaveParams out{};
    out.bitsPerPixel = kSaveDepths[p[0] % 4];
    out.sourceBitsPerPixel = (p[1] & kSaveSource24) ? 24 : 8;
    out.bottomUp = (p[1] & kSaveBottomUp) != 0;
    out.table = static_cast<uint8_t>((p[1] >> 3) & 3);
    out.prepareFails = (p[1] & kSavePrepareFails) != 0;
    const bool wide = p[2] == 0xFF;
    out.width = wide ? kWideSaveWidth + p[3] : p[3] % (kMaxSaveWidth + 1);
    out.height = wide ? 1 : p[4] % (kMaxSaveHeight + 1);
    out.sourceHeight = out.height;
    if (p[1] & kSaveHeightDiffers) {
        out.sourceHeight = out.height + static_cast<int8_t>(p[5]);
        if (out.sourceHeight < 0) out.sourceHeight = 0;
        if (out.sourceHeight > kMaxSaveHeight) out.sourceHeight = kMaxSaveHeight;
    }
    out.padding = p[6] % 8u;
    out.lineMode = static_cast<uint8_t>((p[6] >> 3) & 3);
    out.lineAmount = (p[6] >> 5) + 1u;
    out.runLength = p[7] % 8u + 1;
    out.stopAtFetch = p[8];
    out.stopValue = static_cast<int8_t>(p[9]);
    if (out.stopValue == 1) out.stopValue = 0;
    out.failCall = p[10];
    out.prepareResult = static_cast<int8_t>(p[11]);
    if (out.prepareResult >= 1) out.prepareResult = -out.prepareResult;
    out.faultKind = p[12];
    return out;
}

struct SaveChoice {
    uint8_t depthIndex = 2;  // into kSaveDepths
    uint8_t flags = kSaveSource24;
    uint8_t table = kTableGrey;
    uint16_t width = 5;  // as stored: up to kMaxSaveWidth, or 0xFF00 + (width - kWideSaveWidth)
    uint8_t height = 2;
    int8_t heightDelta = 0;
    uint8_t padding = 0;    // byte 6 as stored
    uint8_t runLength = 0;  // stored as repeat - 1
    uint8_t stopAtFetch = 0;
    int8_t stopValue = 0;
    uint8_t failCall = 0;
    int8_t prepareResult = 0;
    uint8_t faultKind = 0;
};

inline std::vector<uint8_t> savePrefix(const SaveChoice& c) {
    return {c.depthIndex,
            static_cast<uint8_t>(c.flags | (c.table & 3) << 3),
            static_cast<uint8_t>(c.width >> 8),
            static_cast<uint8_t>(c.width),
            c.height,
            static_cast<uint8_t>(c.heightDelta),
            c.padding,
            c.runLength,
            c.stopAtFetch,
            static_cast<uint8_t>(c.stopValue),
            c.failCall,
            static_cast<uint8_t>(c.prepareResult),
            c.faultKind};
}

}  // namespace fuzzinput
