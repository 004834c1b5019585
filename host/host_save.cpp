// psdhost save: a picture read into the host's source bitmap, handed to
// fltSave through prepareSource, fetchRows and releaseSource.
//
// Conversions, by the depth asked for:
//   1 bit:   bilevel pictures as they are; every other kind through its grey
//            level (299 R + 587 G + 114 B) / 1000, below 128 black.
//   8 bits:  grey pictures with a grey-ramp colour table (a greyscale file);
//            palette pictures with their palette (an indexed file, or a
//            greyscale one when the palette is the grey ramp itself);
//            bilevel pictures as grey 0 and 255; RGB pictures as their grey
//            level.
//   24 bits: every kind as its colours.
#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include "../interface/kernel.h"
#include "host_commands.h"
#include "host_common.h"
#include "host_image.h"

namespace {

// The host's source bitmap: the record and the pixels it describes.
struct SourceBitmap {
    uint32_t serial = 0;
    BitmapRecord record{};
    Picture picture;
    int prepared = 0;
    int released = 0;
    bool fetched = false;
    std::string error;
};

// What prepareSource hands out: a record in the requested depth and a row
// buffer of its bytesPerLine.
struct PreparedSource {
    BitmapRecord record{};
    PixelKind kind = PixelKind::Rgb;
    std::vector<uint8_t> row;
};

int32_t sourceBitsFor(PixelKind kind) {
    switch (kind) {
        case PixelKind::Bilevel: return 1;
        case PixelKind::Grey:
        case PixelKind::Palette: return 8;
        default: return 24;
    }
}

void setEntry(RgbQuad& entry, uint8_t red, uint8_t green, uint8_t blue) { entry = RgbQuad{blue, green, red, 0}; }

void greyRamp(BitmapRecord& record) {
    for (int i = 0; i < BITMAP_COLOR_ENTRIES; ++i) {
        const uint8_t v = static_cast<uint8_t>(i);
        setEntry(record.colorTable[i], v, v, v);
    }
}

// The colour table of a record that describes pixels of `kind`: bilevel
// entry 0 white and entry 1 black (a set bit is black), grey the ramp,
// palette the picture's palette.
void fillColorTable(BitmapRecord& record, const PictureFormat& format, PixelKind kind) {
    switch (kind) {
        case PixelKind::Bilevel:
            setEntry(record.colorTable[0], 255, 255, 255);
            setEntry(record.colorTable[1], 0, 0, 0);
            record.colorCount = 2;
            break;
        case PixelKind::Grey:
            greyRamp(record);
            record.colorCount = 256;
            break;
        case PixelKind::Palette:
            for (int i = 0; i < BITMAP_COLOR_ENTRIES; ++i) {
                const Rgb8& e = format.palette[i];
                setEntry(record.colorTable[i], e.red, e.green, e.blue);
            }
            record.colorCount = 256;
            break;
        default: break;
    }
}

// The kind of the prepared rows for a depth and a source kind.
PixelKind preparedKind(int32_t bits, PixelKind source) {
    if (bits == 1) return PixelKind::Bilevel;
    if (bits == 24) return PixelKind::Rgb;
    return source == PixelKind::Palette ? PixelKind::Palette : PixelKind::Grey;
}

// One source row in the prepared kind.
void convertRow(const Picture& source, uint32_t y, PixelKind kind, uint8_t* out) {
    const PictureFormat& f = source.format;
    const uint8_t* in = source.row(y);
    uint8_t rgba[4];
    for (uint32_t x = 0; x < f.width; ++x) {
        pixelToRgba(f, in, x, rgba);
        const uint8_t grey = f.kind == PixelKind::Grey ? in[x] : greyLevel(rgba[0], rgba[1], rgba[2]);
        switch (kind) {
            case PixelKind::Bilevel: {
                const bool black = f.kind == PixelKind::Bilevel ? ((in[x >> 3] >> (7 - (x & 7))) & 1) : grey < 128;
                if (black) out[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
                break;
            }
            case PixelKind::Palette: out[x] = in[x]; break;
            case PixelKind::Grey: out[x] = grey; break;
            default:
                out[3 * x] = rgba[0];
                out[3 * x + 1] = rgba[1];
                out[3 * x + 2] = rgba[2];
                break;
        }
    }
}

int32_t FLT_CDECL prepareSourceRows(BitmapRecord* bitmap, BitmapRecord** preparedBitmap, int32_t bitsPerPixel,
                                    uint32_t* flags, uint8_t** rowBuffer, int32_t rowsAtOnce, uint32_t passValue1,
                                    uint32_t passValue2, uint32_t* sourceState) {
    (void)flags;
    (void)passValue2;
    // Cleared first, so that releaseSource finds nothing to give back when
    // this call fails.
    *preparedBitmap = nullptr;
    *rowBuffer = nullptr;
    *sourceState = 0;
    SourceBitmap* source = ownerOf<SourceBitmap>(bitmap, passValue1);
    if (source == nullptr) return HOST_RESULT_NOT_PREPARED;
    ++source->prepared;
    if (bitsPerPixel != 1 && bitsPerPixel != 8 && bitsPerPixel != 24) {
        source->error = "prepareSource was asked for " + std::to_string(bitsPerPixel) + " bits per pixel";
        return HOST_RESULT_NOT_PREPARED;
    }
    if (rowsAtOnce != 1) {
        source->error = "prepareSource was asked for " + std::to_string(rowsAtOnce) + " rows at once";
        return HOST_RESULT_NOT_PREPARED;
    }
    const PictureFormat& f = source->picture.format;
    auto prepared = std::make_unique<PreparedSource>();
    prepared->kind = preparedKind(bitsPerPixel, f.kind);
    BitmapRecord& r = prepared->record;
    r.width = static_cast<int32_t>(f.width);
    r.height = static_cast<int32_t>(f.height);
    r.bitsPerPixel = bitsPerPixel;
    r.bytesPerLine = static_cast<uint32_t>(paddedRow(f.width, static_cast<uint64_t>(bitsPerPixel)));
    r.rowOrder = ROW_ORDER_TOP_DOWN;
    fillColorTable(r, f, prepared->kind);
    prepared->row.assign(r.bytesPerLine, 0);
    attachOwner(r, prepared.get(), source->serial);
    *rowBuffer = prepared->row.data();
    *preparedBitmap = &prepared.release()->record;
    *sourceState = 1;
    return FLT_OK;
}

int32_t FLT_CDECL fetchSourceRow(BitmapRecord* bitmap, BitmapRecord* preparedBitmap, uint8_t* rowBuffer, int32_t row,
                                 int32_t rowCount, uint32_t flags, uint32_t passValue1, uint32_t passValue2) {
    (void)flags;
    (void)passValue2;
    SourceBitmap* source = ownerOf<SourceBitmap>(bitmap, passValue1);
    if (source == nullptr) return HOST_RESULT_STOPPED;
    PreparedSource* prepared = ownerOf<PreparedSource>(preparedBitmap, passValue1);
    source->fetched = true;
    if (prepared == nullptr || rowBuffer != prepared->row.data()) {
        source->error = "fetchRows received a record or row buffer that prepareSource did not hand out";
        return HOST_RESULT_STOPPED;
    }
    if (rowCount != 1 || row < 0 || static_cast<uint32_t>(row) >= source->picture.format.height) {
        source->error = "fetchRows was asked for " + std::to_string(rowCount) + " row(s) from row " +
                        std::to_string(row);
        return HOST_RESULT_STOPPED;
    }
    std::fill(prepared->row.begin(), prepared->row.end(), 0);
    convertRow(source->picture, static_cast<uint32_t>(row), prepared->kind, rowBuffer);
    return FLT_OK;
}

int32_t FLT_CDECL releaseSourceRows(BitmapRecord* bitmap, BitmapRecord** preparedBitmap, uint32_t* flags,
                                    uint8_t** rowBuffer, uint32_t* sourceState) {
    (void)flags;
    SourceBitmap* source = ownerOf<SourceBitmap>(bitmap, recordSerial(bitmap));
    PreparedSource* prepared = nullptr;
    if (source == nullptr) return HOST_RESULT_STOPPED;
    ++source->released;
    if (*preparedBitmap != nullptr) prepared = ownerOf<PreparedSource>(*preparedBitmap, source->serial);
    delete prepared;
    *preparedBitmap = nullptr;
    *rowBuffer = nullptr;
    *sourceState = 0;
    return FLT_OK;
}

bool fileExists(const std::string& path) { return static_cast<bool>(std::ifstream(path, std::ios::binary)); }

const char* savedForm(int32_t bits, PixelKind preparedKind, const PictureFormat& format) {
    if (bits == 1) return "bitmap";
    if (bits == 24) return "RGB";
    if (preparedKind == PixelKind::Grey) return "greyscale";
    for (int i = 0; i < 256; ++i) {
        const Rgb8& e = format.palette[i];
        if (e.red != i || e.green != i || e.blue != i) return "indexed";
    }
    return "greyscale";
}

}  // namespace

int hostSave(const FilterModule& module, const std::string& picturePath, const std::string& psdPath, int bits,
             std::ostream& out, std::ostream& err) {
    SourceBitmap source;
    std::string error;
    if (!readPicture(picturePath, source.picture, false, error)) {
        err << "save: " << error << "\n";
        return HOST_EXIT_FAILED;
    }
    const PictureFormat& f = source.picture.format;
    if (f.width > INT32_MAX / 32 || f.height > INT32_MAX) {
        err << "save: " << picturePath << " is too large (" << f.width << " x " << f.height << ")\n";
        return HOST_EXIT_FAILED;
    }
    if (source.picture.alphaDropped) {
        err << "save: note: the alpha channel of " << picturePath << " is left out; a saved PSD file has none\n";
    }
    if (bits == 0) bits = sourceBitsFor(f.kind);

    source.serial = nextJobSerial();
    BitmapRecord& r = source.record;
    r.width = static_cast<int32_t>(f.width);
    r.height = static_cast<int32_t>(f.height);
    r.bitsPerPixel = sourceBitsFor(f.kind);
    r.bytesPerLine = static_cast<uint32_t>(source.picture.stride);
    r.rowOrder = ROW_ORDER_TOP_DOWN;
    fillColorTable(r, f, f.kind);
    attachOwner(r, &source, source.serial);

    const bool existed = fileExists(psdPath);
    auto request = std::make_unique<SaveRequest>();
    request->fileName = psdPath.c_str();
    request->bitmap = &r;
    request->bitsPerPixel = bits;
    request->passValue1 = source.serial;
    request->prepareSource = prepareSourceRows;
    request->releaseSource = releaseSourceRows;
    request->fetchRows = fetchSourceRow;
    int32_t result = module.save(request.get());

    if (result == FLT_OK && source.prepared != source.released) {
        result = HOST_RESULT_STOPPED;
        source.error = "prepareSource was called " + std::to_string(source.prepared) + " time(s), releaseSource " +
                       std::to_string(source.released);
    }
    if (result != FLT_OK) {
        // A file that the failed save created or cut short is removed.
        if (fileExists(psdPath) && (!existed || source.fetched || result == FLT_ERR_WRITE)) {
            std::remove(psdPath.c_str());
        }
        reportResult(err, "save", result, source.error);
        return HOST_EXIT_FAILED;
    }
    out << "saved " << picturePath << " (" << pixelKindName(f.kind) << ") as " << psdPath << ": " << f.width
        << " x " << f.height << ", " << bits << (bits == 1 ? " bit" : " bits") << " per pixel, "
        << savedForm(bits, preparedKind(bits, f.kind), f) << "\n";
    return HOST_EXIT_OK;
}
