// A host for fltSave, for the saver tests and the peer writer: a source
// bitmap, the image already in the prepared form, and the three callbacks,
// which record every call and can be told to fail.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "interface/filter.h"

using Bytes = std::vector<uint8_t>;

// The four forms of file that fltSave writes.
enum class SaveForm { Bitmap, Grey, Indexed, Rgb };

int32_t saveFormBits(SaveForm form);  // the requested bitsPerPixel: 1, 8, 8, 24
int32_t saveFormChannels(SaveForm form);
const char* saveFormName(SaveForm form);
// Names the form in test output.
inline void PrintTo(SaveForm form, std::ostream* os) { *os << saveFormName(form); }

// Image content: one value, pseudo-random bytes, or smooth shading with a
// little grain (dithered for 1 bit).
enum class Content { Flat, Noise, Photo };

struct PrepareCall {
    BitmapRecord* bitmap;
    BitmapRecord** preparedSlot;
    int32_t bitsPerPixel;
    uint32_t* flagsAddress;
    uint32_t flags;
    uint8_t** rowSlot;
    int32_t rowsAtOnce;
    uint32_t passValue1;
    uint32_t passValue2;
    uint32_t* stateSlot;
    // The slots as the saver handed them over.
    BitmapRecord* preparedOnEntry;
    uint8_t* rowBufferOnEntry;
    uint32_t stateOnEntry;
};

struct FetchCall {
    BitmapRecord* bitmap;
    BitmapRecord* prepared;
    uint8_t* rowBuffer;
    int32_t row;
    int32_t rowCount;
    uint32_t flags;
    uint32_t passValue1;
    uint32_t passValue2;
};

struct ReleaseCall {
    BitmapRecord* bitmap;
    BitmapRecord** preparedSlot;
    uint32_t* flagsAddress;
    uint32_t flags;
    uint8_t** rowSlot;
    uint32_t* stateSlot;
    BitmapRecord* prepared;
    uint8_t* rowBuffer;
    uint32_t state;
};

// What the host fills the bytes of its records with that the saver does not
// read: non-zero, every 32-bit word negative.
constexpr uint8_t HOST_SOURCE_SENTINEL = 0xA5;
constexpr uint8_t HOST_PREPARED_SENTINEL = 0xB6;
constexpr uint8_t HOST_REQUEST_SENTINEL = 0xC3;

constexpr uint32_t HOST_PASS_VALUE1 = 0x13572468u;
constexpr uint32_t HOST_PASS_VALUE2 = 0x0BADF00Du;
constexpr uint32_t HOST_INITIAL_FLAGS = 0x00010001u;
constexpr uint32_t HOST_SOURCE_STATE = 0x5151A0A0u;
// fetchRows result for a row index outside the image.
constexpr int32_t HOST_BAD_ROW = -999;

class SaveHost {
public:
    // An image of width x height pixels in the form's depth, all zero; the
    // colour table is the form's (bitmap: entry 0 white, entry 1 black; grey:
    // the ramp; indexed: a table of colours that is no grey ramp).
    SaveHost(SaveForm form, int32_t width, int32_t height);

    void fill(Content content, uint32_t seed);
    // 1 bit: entry 0 black and entry 1 white, so rows are stored inverted.
    void blackFirst();

    // Calls fltSave with a request for this host; fileName may be null.
    int32_t save(FltSaveFn saveFn, const char* fileName);
    int32_t save(FltSaveFn saveFn, const std::string& fileName) { return save(saveFn, fileName.c_str()); }

    // Bytes of row `row` of channel `channel` as the file should hold them:
    // file row 0 is image row 0, or the last image row for ROW_ORDER_BOTTOM_UP.
    Bytes fileChannelRow(int32_t row, int32_t channel) const;
    // A file row with its channels interleaved byte by byte, as the loader
    // hands it over.
    Bytes fileRow(int32_t row) const;
    // The colour of a pixel of the image (through the colour table).
    void pixelRgb(int32_t x, int32_t y, uint8_t rgb[3]) const;
    // The colour-table entry whose red, green and blue the indexed file holds.
    const RgbQuad& tableEntry(int32_t i) const { return prepared.colorTable[i]; }

    int32_t channelRowBytes() const;

    SaveForm form;
    int32_t bitsPerPixel;  // the request's
    // The source bitmap holds only what the saver reads (height,
    // bitsPerPixel, rowOrder); the prepared bitmap its width, height,
    // bytesPerLine and colour table. Every other byte is a sentinel.
    BitmapRecord source{};
    BitmapRecord prepared{};
    uint32_t imageLine = 0;  // bytes of one row of `image`: bytesPerLine as made
    Bytes image;             // prepared.height rows of imageLine bytes
    Bytes rowBuffer;
    // The row buffer that prepareSource hands out: rowBuffer's bytes unless
    // a test points it elsewhere (a guarded block). fetchRows copies at
    // most handedRowBytes bytes of an image row into it.
    uint8_t* handedRowBuffer = nullptr;
    size_t handedRowBytes = 0;
    SaveRequest request{};

    // Behaviour of the callbacks.
    int32_t prepareResult = 1;
    bool handOutPrepared = true;
    bool handOutRowBuffer = true;
    int failFetchAt = -1;      // 0-based fetchRows call that fails
    int32_t fetchFailure = 0;  // and its result
    uint32_t flagsStepOnFetch = 0;  // added to the request's flags by each fetch
    std::function<void(int call)> onFetch;  // after each fetch that fills the buffer
    std::function<void()> onRelease;

    // What the callbacks saw.
    std::vector<PrepareCall> prepares;
    std::vector<FetchCall> fetches;
    std::vector<ReleaseCall> releases;

    static int32_t FLT_CDECL prepareSource(BitmapRecord* bitmap, BitmapRecord** preparedBitmap, int32_t bitsPerPixel,
                                           uint32_t* flags, uint8_t** rowBuffer, int32_t rowsAtOnce,
                                           uint32_t passValue1, uint32_t passValue2, uint32_t* sourceState);
    static int32_t FLT_CDECL releaseSource(BitmapRecord* bitmap, BitmapRecord** preparedBitmap, uint32_t* flags,
                                           uint8_t** rowBuffer, uint32_t* sourceState);
    static int32_t FLT_CDECL fetchRows(BitmapRecord* bitmap, BitmapRecord* preparedBitmap, uint8_t* rowBuffer,
                                       int32_t row, int32_t rowCount, uint32_t flags, uint32_t passValue1,
                                       uint32_t passValue2);

private:
    uint32_t* flagsAddress_ = nullptr;
};
