/*
 * Plays the program that calls the module's save function: it makes up a picture, hands it over
 * through three callbacks and records how they were called. The constructor sets up the records,
 * palette and buffers, and fill then draws the pixels. save publishes the host in activeHost,
 * because the callbacks are static and get no host argument; they answer from that host's fields,
 * which a test can set beforehand to make a step fail. fileChannelRow, fileRow and pixelRgb work
 * out from the same image what a saved file should contain.
 */
#include "save_host.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The host whose save is under way on this thread: hosts on other threads
// save at the same time.
thread_local SaveHost* activeHost = nullptr;


// Deterministic pseudo-random numbers (xorshift).
struct Grain {
    uint32_t x;
    // A xorshift state of 0 would stay 0 for good; the added constant keeps seed 0 from starting
    // there.
    explicit Grain(uint32_t seed) : x(seed * 2654435761u + 0x9E3779B9u) {}
    uint8_t next() {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return static_cast<uint8_t>(x >> 11);
    }
};

// Smooth shading of one channel, 0..255.
double shade(int32_t x, int32_t y, int32_t channel) {
    // The product of sine and cosine lies within -1..1, so the result stays between 27.5 and 227.5
    // and leaves room for the noise that fill adds.
    return 127.5 + 100.0 * std::sin(x / (6.0 + 3 * channel) + y / 9.0) * std::cos(y / (13.0 + channel));
}

}  // namespace

int32_t saveFormBits(SaveForm form) {
    switch (form) {
        case SaveForm::Bitmap: return 1;
        case SaveForm::Grey:
        case SaveForm::Indexed: return 8;
        case SaveForm::Rgb: return 24;
    }
    return 0;
}

int32_t saveFormChannels(SaveForm form) { return form == SaveForm::Rgb ? 3 : 1; }

const char* saveFormName(SaveForm form) {
    switch (form) {
        case SaveForm::Bitmap: return "bitmap";
        case SaveForm::Grey: return "grey";
        case SaveForm::Indexed: return "indexed";
        case SaveForm::Rgb: return "rgb";
    }
    return "?";
}

SaveHost::SaveHost(SaveForm f, int32_t width, int32_t height) : form(f), bitsPerPixel(saveFormBits(f)) {
    // Fields not set below keep the sentinel pattern. In source only height, bitsPerPixel and
    // rowOrder become real; the width, line size and palette are set in prepared alone, so a saver
    // that takes them from source works with wrong values.
    std::memset(&source, HOST_SOURCE_SENTINEL, sizeof source);
    std::memset(&prepared, HOST_PREPARED_SENTINEL, sizeof prepared);
    source.height = height;
    source.bitsPerPixel = bitsPerPixel;
    source.rowOrder = ROW_ORDER_TOP_DOWN;
    prepared.width = width;
    prepared.height = height;
    // A negative width counts as 0 here, while prepared.width keeps the value given.
    prepared.bytesPerLine = static_cast<uint32_t>(fltPaddedRowBytes64(width < 0 ? 0 : width, bitsPerPixel));
    // The image is stepped through by this copy, so a later change to prepared.bytesPerLine does
    // not move its rows.
    imageLine = prepared.bytesPerLine;
    for (int32_t i = 0; i < BITMAP_COLOR_ENTRIES; ++i) {
        const uint8_t v = static_cast<uint8_t>(i);
        RgbQuad& e = prepared.colorTable[i];
        switch (form) {
            case SaveForm::Bitmap: e = i == 0 ? RgbQuad{255, 255, 255, 0} : RgbQuad{0, 0, 0, 0}; break;
            case SaveForm::Grey: e = RgbQuad{v, v, v, 0}; break;
            case SaveForm::Indexed:
                // Each colour field follows its own formula, so mixed-up fields show: entry 1 is
                // 254, 10, 37. The fourth byte is nonzero here, unlike in the other palettes.
                e = RgbQuad{static_cast<uint8_t>(255 - v), static_cast<uint8_t>(v * 7 + 3),
                            static_cast<uint8_t>(v * 37), 0x77};
                break;
            case SaveForm::Rgb: break;
        }
    }
    // A height of 0 or less gives an empty image; fetchRows then refuses every row.
    image.assign(static_cast<size_t>(imageLine) * (height > 0 ? height : 0), 0);
    // Room past a whole line, so that a saver writing past bytesPerLine
    // shows up as changed bytes rather than as a crash.
    rowBuffer.assign(imageLine + 64, 0xEE);
    // fetchRows compares the saver's pointer with handedRowBuffer and copies at most
    // handedRowBytes, so whoever substitutes another buffer has to set both.
    handedRowBuffer = rowBuffer.data();
    handedRowBytes = rowBuffer.size();
}

// Swaps the meaning of the two bitmap indexes without touching the pixels: fileChannelRow then
// inverts its bytes and pixelRgb returns the opposite colour.
void SaveHost::blackFirst() {
    prepared.colorTable[0] = RgbQuad{0, 0, 0, 0};
    prepared.colorTable[1] = RgbQuad{255, 255, 255, 0};
}

// Draws the same picture for the same seed, form and size. Rows are filled in memory order
// whatever rowOrder says, so setting rowOrder afterwards only changes which row counts as the top.
void SaveHost::fill(Content content, uint32_t seed) {
    Grain grain(seed);
    const uint8_t flat = static_cast<uint8_t>(seed * 89 + 17);
    const int32_t width = prepared.width;
    const int32_t channels = saveFormChannels(form);
    for (int32_t y = 0; y < prepared.height; ++y) {
        uint8_t* line = image.data() + static_cast<size_t>(y) * imageLine;
        if (form == SaveForm::Bitmap) {
            for (uint32_t b = 0; b < imageLine; ++b) {
                // Covers the whole line, including the bits past width, so noise reaches the
                // padding as well. For Flat the lowest bit of flat decides: seed 1 gives 106 and
                // clear bits, seed 2 gives 195 and set bits.
                line[b] = content == Content::Noise ? grain.next() : content == Content::Flat && (flat & 1) ? 0xFF : 0;
            }
            if (content == Content::Photo) {
                for (int32_t x = 0; x < width; ++x) {
                    // The noise of -32 to 31 around the threshold dithers the shading into single
                    // bits.
                    const bool set = shade(x, y, 0) + (grain.next() % 64) - 32 > 127.5;
                    // The leftmost pixel is the top bit: x = 10 sets 0x20 in byte 1.
                    if (set) line[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
                }
            }
            continue;
        }
        for (int32_t x = 0; x < width; ++x) {
            for (int32_t c = 0; c < channels; ++c) {
                uint8_t v = flat;
                if (content == Content::Noise) v = grain.next();
                if (content == Content::Photo) {
                    const double s = shade(x, y, c) + (grain.next() % 9) - 4.0;
                    v = static_cast<uint8_t>(s < 0 ? 0 : s > 255 ? 255 : s);
                }
                line[x * channels + c] = v;
            }
        }
    }
}

int32_t SaveHost::channelRowBytes() const {
    return form == SaveForm::Bitmap ? (prepared.width + 7) / 8 : prepared.width;
}

// Gives the bytes expected in the file for one channel, with row counted from the top of the
// picture. For a bottom-up source of height 120, row 0 comes from image row 119.
Bytes SaveHost::fileChannelRow(int32_t row, int32_t channel) const {
    const int32_t imageRow = source.rowOrder == ROW_ORDER_BOTTOM_UP ? prepared.height - 1 - row : row;
    const uint8_t* line = image.data() + static_cast<size_t>(imageRow) * imageLine;
    const int32_t channels = saveFormChannels(form);
    // Bitmap bits are expected with 0 as white. If entry 0 is not white, each byte is inverted
    // whole, bits past the width included.
    const bool invert = form == SaveForm::Bitmap && prepared.colorTable[0].red != 255;
    Bytes out(channelRowBytes());
    for (size_t i = 0; i < out.size(); ++i) {
        const uint8_t v = line[i * channels + channel];
        out[i] = invert ? static_cast<uint8_t>(~v) : v;
    }
    return out;
}

// Interleaves the channel rows again, so two Rgb pixels come out as r0 g0 b0 r1 g1 b1.
Bytes SaveHost::fileRow(int32_t row) const {
    const int32_t channels = saveFormChannels(form);
    Bytes out(static_cast<size_t>(channelRowBytes()) * channels);
    for (int32_t c = 0; c < channels; ++c) {
        const Bytes plane = fileChannelRow(row, c);
        for (size_t i = 0; i < plane.size(); ++i) out[i * channels + c] = plane[i];
    }
    return out;
}

// y is a row of the image in memory, not of the file, and rowOrder plays no part. Rgb pixels are
// copied directly; the other forms go through the palette as it stands now.
void SaveHost::pixelRgb(int32_t x, int32_t y, uint8_t rgb[3]) const {
    const uint8_t* line = image.data() + static_cast<size_t>(y) * imageLine;
    uint8_t index = 0;
    switch (form) {
        case SaveForm::Rgb:
            std::memcpy(rgb, line + 3 * x, 3);
            return;
        case SaveForm::Bitmap: index = (line[x / 8] >> (7 - x % 8)) & 1; break;
        case SaveForm::Grey:
        case SaveForm::Indexed: index = line[x]; break;
    }
    const RgbQuad& e = prepared.colorTable[index];
    rgb[0] = e.red;
    rgb[1] = e.green;
    rgb[2] = e.blue;
}

// The request is rebuilt on each call, while the recorded calls add up over several saves. A save
// must not start inside another on the same thread: the inner one would leave activeHost null for
// the outer one's callbacks.
int32_t SaveHost::save(FltSaveFn saveFn, const char* fileName) {
    std::memset(&request, HOST_REQUEST_SENTINEL, sizeof request);
    request.fileName = fileName;
    request.bitmap = &source;
    request.bitsPerPixel = bitsPerPixel;
    request.flags = HOST_INITIAL_FLAGS;
    request.passValue1 = HOST_PASS_VALUE1;
    request.passValue2 = HOST_PASS_VALUE2;
    request.prepareSource = &SaveHost::prepareSource;
    request.releaseSource = &SaveHost::releaseSource;
    request.fetchRows = &SaveHost::fetchRows;
    activeHost = this;
    const int32_t result = saveFn(&request);
    activeHost = nullptr;
    return result;
}

int32_t FLT_CDECL SaveHost::prepareSource(BitmapRecord* bitmap, BitmapRecord** preparedBitmap, int32_t bitsPerPixel,
                                          uint32_t* flags, uint8_t** rowBuffer, int32_t rowsAtOnce,
                                          uint32_t passValue1, uint32_t passValue2, uint32_t* sourceState) {
    SaveHost& host = *activeHost;
    // Recorded before anything is written, so the entry holds the values the saver passed in as
    // well as their addresses.
    host.prepares.push_back(PrepareCall{bitmap, preparedBitmap, bitsPerPixel, flags, *flags, rowBuffer, rowsAtOnce,
                                        passValue1, passValue2, sourceState, *preparedBitmap, *rowBuffer,
                                        *sourceState});
    // Kept so that fetchRows can change the saver's flags while the save is running.
    host.flagsAddress_ = flags;
    // A result below 1 stands for failure and leaves the saver's three output variables untouched.
    if (host.prepareResult < 1) return host.prepareResult;
    *preparedBitmap = host.handOutPrepared ? &host.prepared : nullptr;
    *rowBuffer = host.handOutRowBuffer ? host.handedRowBuffer : nullptr;
    *sourceState = HOST_SOURCE_STATE;
    return host.prepareResult;
}

int32_t FLT_CDECL SaveHost::releaseSource(BitmapRecord* bitmap, BitmapRecord** preparedBitmap, uint32_t* flags,
                                          uint8_t** rowBuffer, uint32_t* sourceState) {
    SaveHost& host = *activeHost;
    // Notes both the addresses and what they hold now, so a test can compare them with the
    // matching PrepareCall.
    host.releases.push_back(ReleaseCall{bitmap, preparedBitmap, flags, *flags, rowBuffer, sourceState,
                                        *preparedBitmap, *rowBuffer, *sourceState});
    if (host.onRelease) host.onRelease();
    return 77;  // ignored by the saver
}

// Copies one line at most, whatever rowCount asks for. The call is recorded first, so refused and
// failed fetches are in the list too.
int32_t FLT_CDECL SaveHost::fetchRows(BitmapRecord* bitmap, BitmapRecord* preparedBitmap, uint8_t* rowBuffer,
                                      int32_t row, int32_t rowCount, uint32_t flags, uint32_t passValue1,
                                      uint32_t passValue2) {
    SaveHost& host = *activeHost;
    // The list's size before the push is this call's number, counted from 0 and across all saves
    // of the host; failFetchAt is compared with it.
    const int call = static_cast<int>(host.fetches.size());
    host.fetches.push_back(FetchCall{bitmap, preparedBitmap, rowBuffer, row, rowCount, flags, passValue1, passValue2});
    if (call == host.failFetchAt) return host.fetchFailure;
    if (row < 0 || row >= host.prepared.height || rowBuffer != host.handedRowBuffer) return HOST_BAD_ROW;
    // Rows beyond those the image holds (a test of huge heights) leave the
    // buffer as it is.
    const size_t line = host.imageLine;
    // A line of 0 bytes is ruled out before the division that gives the number of rows held.
    if (line > 0 && static_cast<size_t>(row) < host.image.size() / line) {
        std::memcpy(rowBuffer, host.image.data() + static_cast<size_t>(row) * line, std::min(line, host.handedRowBytes));
    }
    // Changes the flags behind the saver's back: the next FetchCall shows whether it passes on the
    // current value or an earlier copy.
    if (host.flagsAddress_) *host.flagsAddress_ += host.flagsStepOnFetch;
    if (host.onFetch) host.onFetch(call);
    return FLT_OK;
}
