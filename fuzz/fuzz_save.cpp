// fltSave through host callbacks: the input chooses the depth, the prepared
// bitmap's size, line size and colour table, the row order, the source
// height, where a callback or the kernel fails, and the pixels.
//
// Checked on every input: prepareSource and releaseSource once each, with
// the same slots; fetchRows only in between, with the slot values, the
// current flags and the pass values, and for the rows in the order the save
// walks them; the file closed and every block freed. The row buffer is a
// block of exactly the size the host hands out, so the saver must stay
// inside it whatever bytesPerLine says or becomes; a prepared bitmap whose
// bytesPerLine is short of the row is refused before a file exists; a kernel
// fault that lost bytes, or a failing close, never ends in success. When a
// save of a consistent bitmap succeeds, fltInfo describes the file and
// fltLoad gives back every fetched row (complemented for a 1-bit bitmap
// whose entry 0 is not white); whatever was written is loaded once more for
// robustness.
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_inputs.h"
#include "fuzz_kernel.h"
#include "interface/filter.h"
#include "kernel/kernel_monitor.h"

namespace {

constexpr uint32_t kPass1 = 0x11112222u;
constexpr uint32_t kPass2 = 0x33334444u;
constexpr uint32_t kHostFlags = 0x00010001u;
constexpr uint8_t kHostFill = 0x5A;
constexpr int32_t kPrepared = 3;  // prepareSource's success value
const char* const kFileName = "saved.psd";

struct Host {
    fuzzinput::SaveParams p;
    const uint8_t* pixels;
    size_t pixelCount;
    int32_t channels;
    uint32_t rowBytes;      // bytes of one prepared row that the saver packs
    uint32_t bufferBytes;   // the row buffer handed out
    uint32_t bytesPerLine;  // the prepared bitmap's, as handed out
    bool lineShort;         // bytesPerLine below rowBytes: to be refused
    std::vector<uint8_t> image;  // the source rows, bufferBytes each
    BitmapRecord* source;
    std::unique_ptr<BitmapRecord> prepared;
    std::unique_ptr<uint8_t[]> rowBuffer;
    BitmapRecord** preparedSlot = nullptr;
    uint8_t** rowBufferSlot = nullptr;
    uint32_t* stateSlot = nullptr;
    uint32_t* flags = nullptr;
    uint32_t prepares = 0;
    uint32_t releases = 0;
    uint32_t fetches = 0;
};

Host* host = nullptr;

// The source rows as the host fetches them: row r starts at data byte
// r x 7919 (cycled) and repeats each byte runLength times.
FUZZ_UNINSTRUMENTED void makeImage(Host& h) {
    const int32_t rows = h.p.sourceHeight > h.p.height ? h.p.sourceHeight : h.p.height;
    h.image.resize(static_cast<size_t>(rows) * h.bufferBytes);
    uint8_t* out = h.image.data();
    for (int32_t r = 0; r < rows; ++r) {
        if (h.pixelCount == 0) {
            for (uint32_t i = 0; i < h.bufferBytes; ++i) *out++ = static_cast<uint8_t>(r * 37 + i);
            continue;
        }
        size_t k = static_cast<size_t>(r) * 7919u % h.pixelCount;
        uint32_t repeat = 0;
        for (uint32_t i = 0; i < h.bufferBytes; ++i) {
            *out++ = h.pixels[k];
            if (++repeat == h.p.runLength) {
                repeat = 0;
                if (++k == h.pixelCount) k = 0;
            }
        }
    }
}

// Byte i of source row r.
inline uint8_t pixel(const Host& h, int32_t r, uint32_t i) {
    return h.image[static_cast<size_t>(r) * h.bufferBytes + i];
}

FUZZ_UNINSTRUMENTED void fillColorTable(Host& h, BitmapRecord& b) {
    for (int32_t e = 0; e < BITMAP_COLOR_ENTRIES; ++e) {
        RgbQuad& q = b.colorTable[e];
        if (h.p.table == fuzzinput::kTableGrey || h.pixelCount == 0) {
            q = RgbQuad{static_cast<uint8_t>(e), static_cast<uint8_t>(e), static_cast<uint8_t>(e), 0};
        } else {
            const size_t k = static_cast<size_t>(e) * 4;
            q.blue = h.pixels[k % h.pixelCount];
            q.green = h.pixels[(k + 1) % h.pixelCount];
            q.red = h.pixels[(k + 2) % h.pixelCount];
            q.reserved = h.pixels[(k + 3) % h.pixelCount];
        }
    }
    if (h.p.table == fuzzinput::kTableWhiteFirst) b.colorTable[0].red = 255;
    if (h.p.table == fuzzinput::kTableBlackFirst) b.colorTable[0].red = 0;
}

int32_t FLT_CDECL prepareSource(BitmapRecord* bitmap, BitmapRecord** preparedBitmap, int32_t bitsPerPixel,
                                uint32_t* flags, uint8_t** rowBuffer, int32_t rowsAtOnce, uint32_t passValue1,
                                uint32_t passValue2, uint32_t* sourceState) {
    Host& h = *host;
    if (++h.prepares != 1) fuzzkernel::fail("prepareSource called twice");
    if (bitmap != h.source || bitsPerPixel != h.p.bitsPerPixel || rowsAtOnce != 1 || passValue1 != kPass1 ||
        passValue2 != kPass2 || flags != h.flags || *flags != kHostFlags) {
        fuzzkernel::fail("prepareSource: arguments not as requested");
    }
    h.preparedSlot = preparedBitmap;
    h.rowBufferSlot = rowBuffer;
    h.stateSlot = sourceState;
    if (h.p.prepareFails) return h.p.prepareResult;

    h.prepared.reset(new BitmapRecord);
    std::memset(h.prepared.get(), kHostFill, sizeof(BitmapRecord));
    h.prepared->width = h.p.width;
    h.prepared->height = h.p.height;
    h.prepared->bitsPerPixel = h.p.bitsPerPixel;
    h.prepared->bytesPerLine = h.bytesPerLine;
    fillColorTable(h, *h.prepared);
    h.rowBuffer.reset(new uint8_t[h.bufferBytes]);  // exactly one prepared row
    *preparedBitmap = h.prepared.get();
    *rowBuffer = h.rowBuffer.get();
    *sourceState = 0xC0FFEEu;
    return kPrepared;
}

int32_t FLT_CDECL releaseSource(BitmapRecord* bitmap, BitmapRecord** preparedBitmap, uint32_t* flags,
                                uint8_t** rowBuffer, uint32_t* sourceState) {
    Host& h = *host;
    if (h.prepares != 1 || ++h.releases != 1) fuzzkernel::fail("releaseSource not once after prepareSource");
    if (bitmap != h.source || preparedBitmap != h.preparedSlot || flags != h.flags || rowBuffer != h.rowBufferSlot ||
        sourceState != h.stateSlot) {
        fuzzkernel::fail("releaseSource: not the slots prepareSource filled");
    }
    return 1;
}

FUZZ_UNINSTRUMENTED int32_t FLT_CDECL fetchRows(BitmapRecord* bitmap, BitmapRecord* preparedBitmap, uint8_t* rowBuffer, int32_t row,
                            int32_t rowCount, uint32_t flags, uint32_t passValue1, uint32_t passValue2) {
    Host& h = *host;
    if (h.prepares != 1 || h.releases != 0 || h.p.prepareFails) fuzzkernel::fail("fetchRows outside the job");
    if (bitmap != h.source || preparedBitmap != h.prepared.get() || rowBuffer != h.rowBuffer.get() ||
        rowCount != 1 || flags != *h.flags || passValue1 != kPass1 || passValue2 != kPass2) {
        fuzzkernel::fail("fetchRows: arguments not as handed out");
    }
    if (h.p.sourceHeight <= 0) fuzzkernel::fail("fetchRows for a bitmap without rows");
    // Rows run per channel, in the source's row order.
    const int32_t k = static_cast<int32_t>(h.fetches % static_cast<uint32_t>(h.p.sourceHeight));
    const int32_t want = h.p.bottomUp ? h.p.sourceHeight - 1 - k : k;
    if (row != want || h.fetches >= static_cast<uint32_t>(h.channels * h.p.sourceHeight)) {
        fuzzkernel::fail("fetchRows: rows out of order");
    }
    ++h.fetches;
    // A host that changes the line size once the save runs.
    if (h.p.lineMode == fuzzinput::kLineGrows && h.fetches == 1) preparedBitmap->bytesPerLine += 4096;
    if (h.fetches == h.p.stopAtFetch) return h.p.stopValue;
    if (h.bufferBytes > 0) std::memcpy(rowBuffer, &h.image[static_cast<size_t>(row) * h.bufferBytes], h.bufferBytes);
    return FLT_OK;
}

// The rows fltLoad delivers, checked against the fetched ones.
struct LoadCheck {
    const Host* host;
    int32_t rows;
    bool invert;
};
LoadCheck* loadCheck = nullptr;

FUZZ_UNINSTRUMENTED int32_t FLT_CDECL deliverRows(BitmapRecord*, uint8_t* rowData, int32_t, uint32_t) {
    LoadCheck& lc = *loadCheck;
    const Host& h = *lc.host;
    const int32_t fileRow = lc.rows++;
    const int32_t row = h.p.bottomUp ? h.p.height - 1 - fileRow : fileRow;
    for (uint32_t i = 0; i < h.rowBytes; ++i) {
        const uint8_t want = lc.invert ? static_cast<uint8_t>(~pixel(h, row, i)) : pixel(h, row, i);
        if (rowData[i] != want) fuzzkernel::fail("saved row does not load back");
    }
    return FLT_OK;
}

int32_t loadBack(int32_t bitsPerPixel, int32_t height, uint32_t bytesPerLine, LoadCheck* check,
                 BitmapRecord* bitmap) {
    std::memset(bitmap, kHostFill, sizeof *bitmap);
    bitmap->height = height;
    bitmap->bitsPerPixel = bitsPerPixel;
    bitmap->bytesPerLine = bytesPerLine;
    LoadRequest request{};
    request.fileName = kFileName;
    request.bitmap = bitmap;
    request.deliverRows = deliverRows;
    loadCheck = check;
    const int32_t result = fltLoad(&request);
    loadCheck = nullptr;
    fuzzkernel::expectBalanced("fltLoad of a saved file");
    return result;
}

int32_t FLT_CDECL ignoreRows(BitmapRecord*, uint8_t*, int32_t, uint32_t) { return FLT_OK; }

// A fault that leaves the saver without what it asked for.
bool harmfulFault(const fuzzkernel::FaultReport& f) {
    if (!f.effective) return false;
    return f.service == KERNEL_SERVICE_OPEN || f.service == KERNEL_SERVICE_WRITE || f.service == KERNEL_SERVICE_SEEK ||
           f.service == KERNEL_SERVICE_ALLOC;
}

// A successful save of a consistent bitmap: the file must describe and load.
void checkSavedFile(const Host& h) {
    if (fuzzkernel::writtenFile(kFileName) == nullptr) fuzzkernel::fail("fltSave succeeded without a file");
    ImageInfo info{};
    if (fuzzkernel::hostInfo(kFileName, info) != FLT_OK || info.width != static_cast<uint32_t>(h.p.width) ||
        info.height != static_cast<uint32_t>(h.p.height) || info.bitsPerPixel != h.p.bitsPerPixel) {
        fuzzkernel::fail("fltInfo does not describe a saved file as saved");
    }

    const uint32_t line = fltPaddedRowBytes(static_cast<uint32_t>(h.p.width), static_cast<uint32_t>(h.p.bitsPerPixel));
    const bool invert = h.p.bitsPerPixel == 1 && h.prepared->colorTable[0].red != 255;
    LoadCheck check{&h, 0, invert};
    std::unique_ptr<BitmapRecord> bitmap(new BitmapRecord);
    const int32_t result = loadBack(h.p.bitsPerPixel, h.p.height, line, &check, bitmap.get());
    if (result != FLT_OK || check.rows != h.p.height) fuzzkernel::fail("a saved file does not load");
    if (h.p.bitsPerPixel == 8) {
        const bool grey = (bitmap->flags & BITMAP_FLAG_GREY) != 0;
        bool greyTable = true;
        for (int32_t e = 0; e < BITMAP_COLOR_ENTRIES; ++e) {
            const RgbQuad& q = h.prepared->colorTable[e];
            greyTable = greyTable && q.red == e && q.green == e && q.blue == e;
        }
        if (grey != greyTable) fuzzkernel::fail("8-bit save: greyscale and indexed confused");
        for (int32_t e = 0; !grey && e < BITMAP_COLOR_ENTRIES; ++e) {
            const RgbQuad& want = h.prepared->colorTable[e];
            const RgbQuad& got = bitmap->colorTable[e];
            if (got.red != want.red || got.green != want.green || got.blue != want.blue || got.reserved != 0) {
                fuzzkernel::fail("indexed save: the colour table does not load back");
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < fuzzinput::kSavePrefix) return 0;
    fuzzkernel::Session session;

    Host h{};
    h.p = fuzzinput::parseSave(data);
    h.pixels = data + fuzzinput::kSavePrefix;
    h.pixelCount = size - fuzzinput::kSavePrefix;
    h.channels = h.p.bitsPerPixel == 24 ? 3 : 1;
    h.rowBytes = h.p.bitsPerPixel == 1 ? (static_cast<uint32_t>(h.p.width) + 7) / 8
                                       : static_cast<uint32_t>(h.p.width) * h.channels;
    h.bufferBytes = h.rowBytes + h.p.padding;
    h.bytesPerLine = h.bufferBytes;
    if (h.p.lineMode == fuzzinput::kLineShort && h.rowBytes > 0) {
        // The host's buffer holds what its bytesPerLine says, short of a row.
        h.bytesPerLine = h.rowBytes > h.p.lineAmount ? h.rowBytes - h.p.lineAmount : 0;
        h.bufferBytes = h.bytesPerLine;
        h.lineShort = true;
    } else if (h.p.lineMode == fuzzinput::kLineLong) {
        h.bytesPerLine = h.bufferBytes + 1 + (h.p.lineAmount - 1) * 997;
    }
    makeImage(h);

    std::unique_ptr<BitmapRecord> source(new BitmapRecord);
    std::memset(source.get(), kHostFill, sizeof(BitmapRecord));
    source->bitsPerPixel = h.p.sourceBitsPerPixel;
    source->height = h.p.sourceHeight;
    source->rowOrder = h.p.bottomUp ? ROW_ORDER_BOTTOM_UP : ROW_ORDER_TOP_DOWN;
    h.source = source.get();

    SaveRequest request;
    std::memset(&request, 0, sizeof request);
    request.fileName = kFileName;
    request.bitmap = source.get();
    request.bitsPerPixel = h.p.bitsPerPixel;
    request.flags = kHostFlags;
    request.passValue1 = kPass1;
    request.passValue2 = kPass2;
    request.prepareSource = prepareSource;
    request.releaseSource = releaseSource;
    request.fetchRows = fetchRows;
    h.flags = &request.flags;

    host = &h;
    fuzzkernel::planFault(fuzzkernel::parseFault(static_cast<uint8_t>(h.p.failCall), h.p.faultKind));
    const int32_t result = fltSave(&request);
    const fuzzkernel::FaultReport fault = fuzzkernel::faultReport();
    const bool faulted = fault.injected || fault.closeFailed;
    fuzzkernel::planFault(fuzzkernel::FaultPlan{});
    host = nullptr;

    fuzzkernel::expectBalanced("fltSave");
    const bool validDepth = h.p.bitsPerPixel == 1 || h.p.bitsPerPixel == 8 || h.p.bitsPerPixel == 24;
    if (!validDepth) {
        if (result != FLT_ERR_DEPTH || h.prepares != 0 || fuzzkernel::writtenFile(kFileName)) {
            fuzzkernel::fail("fltSave: an unsupported depth was not refused at once");
        }
        return 0;
    }
    if (h.prepares != 1 || h.releases != 1) fuzzkernel::fail("fltSave: prepareSource and releaseSource not paired");
    if (h.p.prepareFails) {
        if (result != h.p.prepareResult || h.fetches != 0) fuzzkernel::fail("fltSave: prepareSource failure lost");
        return 0;
    }
    const bool bit24 = h.p.sourceBitsPerPixel == 24 && h.p.bitsPerPixel == 24;
    if (((request.flags & SAVE_FLAG_24_TO_24) != 0) != bit24 || (request.flags & ~SAVE_FLAG_24_TO_24) != kHostFlags) {
        fuzzkernel::fail("fltSave: flags not as the depths say");
    }
    const uint32_t allRows = static_cast<uint32_t>(h.channels * h.p.sourceHeight);
    if (result == FLT_OK && !faulted && h.fetches != allRows) fuzzkernel::fail("fltSave: succeeded with rows missing");
    if (h.p.stopAtFetch >= 1 && h.p.stopAtFetch <= h.fetches && result != h.p.stopValue) {
        fuzzkernel::fail("fltSave: the stopping value of fetchRows was not returned");
    }

    // With no row to fetch the result is prepareSource's.
    const bool succeeded = result == FLT_OK || (h.p.sourceHeight == 0 && result == kPrepared);
    if (h.lineShort && (succeeded || h.fetches != 0 || fuzzkernel::writtenFile(kFileName) != nullptr)) {
        fuzzkernel::fail("fltSave: a bytesPerLine short of the row was not refused before the file");
    }
    if (succeeded && (fault.closeFailed || harmfulFault(fault))) {
        fuzzkernel::fail("fltSave reported success after a kernel fault");
    }
    if (succeeded && !faulted && h.p.sourceHeight == h.p.height) {
        checkSavedFile(h);
    } else if (fuzzkernel::writtenFile(kFileName) != nullptr) {
        // Whatever is on disk after a failure must still be safe to load.
        std::unique_ptr<BitmapRecord> bitmap(new BitmapRecord);
        std::memset(bitmap.get(), kHostFill, sizeof(BitmapRecord));
        bitmap->height = h.p.height;
        bitmap->bitsPerPixel = h.p.bitsPerPixel;
        bitmap->bytesPerLine = fltPaddedRowBytes(static_cast<uint32_t>(h.p.width), static_cast<uint32_t>(h.p.bitsPerPixel));
        LoadRequest load{};
        load.fileName = kFileName;
        load.bitmap = bitmap.get();
        load.deliverRows = ignoreRows;
        fltLoad(&load);
        fuzzkernel::expectBalanced("fltLoad of a partly saved file");
    }
    return 0;
}
