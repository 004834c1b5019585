/*
 * Computes synthetic pixel rows from coordinates and a seed, writes them out as PSD files, and
 * plays the host's part in calls to fltInfo, fltLoad and fltSave. Pixel values depend on nothing
 * but their arguments, so a row can be generated again instead of being stored. The load and save
 * drivers keep their host state on the stack and publish it through a thread-local pointer, by
 * which the callbacks find it. That pointer has to be set before the filter call and is cleared
 * after it, because the state dies when the driver returns.
 */
#include "bench_images.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "interface/filter.h"
#include "interface/host_records.h"
#include "interface/kernel.h"
#include "writer/packbits_encode.h"

namespace bench {
namespace {

// Unsigned arithmetic wraps modulo 2^32, which the mixing relies on. The shifts fold high bits
// into low ones, and the callers use low bits: photoSample takes the result modulo 7, makeRow bits
// 8 to 15.
uint32_t hash3(uint32_t x, uint32_t y, uint32_t c) {
    uint32_t h = x * 0x9E3779B1u ^ y * 0x85EBCA77u ^ c * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return h;
}

// The first ground row: rows 0 to 999 are sky, a third of a picture 3000 rows high.
constexpr uint32_t kHorizon = 1000;

// Big-endian, as PSD stores its numbers. Bits above the low 16 are dropped, which lets put32 pass
// v whole for its lower half: 4000 becomes 00 00 0F A0.
void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}

}  // namespace

const char* rowKindName(RowKind kind) {
    switch (kind) {
        case RowKind::Flat: return "flat";
        case RowKind::Noisy: return "noisy";
        case RowKind::Photo: return "photo";
    }
    // Reached only with a value that is none of the enumerators.
    return "?";
}

std::vector<uint8_t> makeRow(RowKind kind, size_t length, uint32_t seed) {
    std::vector<uint8_t> row(length);
    for (size_t i = 0; i < length; ++i) {
        const uint32_t x = static_cast<uint32_t>(i);
        switch (kind) {
            // Only the low four bits of the seed count, so the value lies between 0x80 and 0x8F
            // and seed 16 gives the same row as seed 0.
            case RowKind::Flat: row[i] = static_cast<uint8_t>(0x80 + (seed & 0x0F)); break;
            case RowKind::Noisy: row[i] = static_cast<uint8_t>(hash3(x, seed, 7) >> 8); break;
            // A third sky (runs), two thirds textured ground (literals).
            case RowKind::Photo: row[i] = photoSample(x, x < length / 3 ? seed % kHorizon : kHorizon + seed, 0); break;
        }
    }
    return row;
}

// For c from 0 to 2 the sums fit a byte and the casts lose nothing: the sky reaches at most 140 +
// 62 + 24 + 1 = 227, the ground 70 + 63 + 40 + 6 = 179.
uint8_t photoSample(uint32_t x, uint32_t y, uint32_t c) {
    if (y < kHorizon) {
        // Bands of 150 equal pixels that brighten towards the horizon.
        return static_cast<uint8_t>(140 + y / 16 + c * 12 + ((x / 150) & 1));
    }
    // A diagonal ramp that rises by 3 every 16 pixels and wraps after 63. The hashed 0 to 6 added
    // to it breaks up the short runs the ramp alone would give.
    const uint32_t texture = (x * 3 + y * 5) / 16 % 64;
    return static_cast<uint8_t>(70 + texture + c * 20 + hash3(x, y, c) % 7);
}

// The file is closed on every return path by the unique_ptr. After a false return, whatever was
// written so far stays on disk.
bool writePsd(const std::string& path, const ImageSpec& spec) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), std::fclose);
    if (!file) return false;
    // Covers the 26-byte file header, three 4-byte section lengths at 26, 30 and 34, and the
    // compression word at 38. The initialiser zeroes everything not set below, which is what makes
    // the three sections empty and the reserved bytes 6 to 11 zero.
    uint8_t head[40] = {'8', 'B', 'P', 'S'};
    put16(head + 4, 1);
    put16(head + 12, spec.channels);
    put32(head + 14, spec.height);
    put32(head + 18, spec.width);
    put16(head + 22, 8);
    put16(head + 24, spec.channels == 1 ? 1 : 3);
    // Colour-mode data, resources and layers empty; then the compression.
    put16(head + 38, spec.packed ? 1 : 0);
    if (std::fwrite(head, 1, sizeof head, file.get()) != sizeof head) return false;

    std::vector<uint8_t> row(spec.width);
    // The encoder is given no output size, so the buffer has to hold the longest result a row of
    // this width can produce.
    std::vector<uint8_t> packed(static_cast<size_t>(packBitsWorstCase(spec.width)));
    auto makePlaneRow = [&](uint32_t c, uint32_t y) {
        for (uint32_t x = 0; x < spec.width; ++x) row[x] = photoSample(x, y, c);
    };
    if (!spec.packed) {
        for (uint32_t c = 0; c < spec.channels; ++c) {
            for (uint32_t y = 0; y < spec.height; ++y) {
                makePlaneRow(c, y);
                if (std::fwrite(row.data(), 1, row.size(), file.get()) != row.size()) return false;
            }
        }
        // Data still buffered may fail to reach the disk, and the result of fclose is lost in the
        // deleter, so the flush is what reports such an error.
        return std::fflush(file.get()) == 0;
    }
    // Two passes: the byte counts first, then the packed rows.
    for (int pass = 0; pass < 2; ++pass) {
        // PSD puts the counts of all rows of all channels before the first packed row: 3 channels
        // of 3000 rows give an 18000-byte table. Both passes must visit channels and rows in the
        // same order. Each row is generated and encoded twice, and the lengths agree because
        // photoSample is deterministic.
        for (uint32_t c = 0; c < spec.channels; ++c) {
            for (uint32_t y = 0; y < spec.height; ++y) {
                makePlaneRow(c, y);
                const int32_t n = packBitsEncodeRow(row.data(), static_cast<int32_t>(spec.width), packed.data());
                // The count is stored in two bytes, and the limit kept here is the largest signed
                // 16-bit number. A negative result from the encoder ends the write as well.
                if (n < 0 || n > 32767) return false;
                uint8_t count[2];
                put16(count, static_cast<uint32_t>(n));
                const bool ok = pass == 0 ? std::fwrite(count, 1, 2, file.get()) == 2
                                          : std::fwrite(packed.data(), 1, n, file.get()) == static_cast<size_t>(n);
                if (!ok) return false;
            }
        }
    }
    return std::fflush(file.get()) == 0;
}

// ---- loading -------------------------------------------------------------------------

namespace {

struct LoadHost {
    std::vector<uint8_t> hostRow;
    uint32_t rows = 0;
};
// Null except while loadPsd is inside fltLoad. A callback run on another thread would see that
// thread's own null pointer, so rows have to be delivered on the thread that called loadPsd.
thread_local LoadHost* loadHost = nullptr;

// Copies a full padded line, the size loadPsd gave hostRow, so rowData must hold at least that
// many bytes. Each call counts as one row.
int32_t FLT_CDECL deliverRow(BitmapRecord*, uint8_t* rowData, int32_t, uint32_t) {
    LoadHost& h = *loadHost;
    std::memcpy(h.hostRow.data(), rowData, h.hostRow.size());
    ++h.rows;
    return FLT_OK;
}

}  // namespace

LoadOutcome loadPsd(const std::string& path) {
    LoadOutcome out{FLT_ERR_OPEN, 0, 0};
    const int32_t handle = kernelOpen(path.c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    if (handle < 0) return out;
    ImageInfo info{};
    InfoRequest infoRequest{};
    infoRequest.file = handle;
    infoRequest.info = &info;
    out.result = fltInfo(&infoRequest);
    // Closed before the result is looked at, so a failed fltInfo does not leak the handle. fltLoad
    // is given the file name, not this handle.
    kernelClose(handle);
    if (out.result != FLT_OK) return out;

    std::unique_ptr<BitmapRecord> bitmap(new BitmapRecord{});
    bitmap->width = static_cast<int32_t>(info.width);
    bitmap->height = static_cast<int32_t>(info.height);
    bitmap->bitsPerPixel = info.bitsPerPixel;
    bitmap->bytesPerLine = fltPaddedRowBytes(info.width, static_cast<uint32_t>(info.bitsPerPixel));
    LoadHost host;
    // Sized before the load starts, since deliverRow copies as many bytes as this buffer holds.
    host.hostRow.resize(bitmap->bytesPerLine);
    loadHost = &host;
    LoadRequest request{};
    request.fileName = path.c_str();
    request.bitmap = bitmap.get();
    request.deliverRows = deliverRow;
    out.result = fltLoad(&request);
    loadHost = nullptr;
    out.rows = host.rows;
    // Counts bytes without line padding, rounded up to whole bytes: 4000 pixels at 24 bits are
    // 12000 bytes a row, 10 pixels at 1 bit are 2.
    out.pixelBytes = static_cast<uint64_t>(host.rows) * ((static_cast<uint64_t>(info.width) * info.bitsPerPixel + 7) / 8);
    return out;
}

// ---- saving --------------------------------------------------------------------------

SaveSource::SaveSource(uint32_t width_, uint32_t height_, int32_t bitsPerPixel_, uint32_t bankRows)
    : width(width_), height(height_), bitsPerPixel(bitsPerPixel_) {
    rowBytes = bitsPerPixel == 1 ? (width + 7) / 8 : width * static_cast<uint32_t>(bitsPerPixel / 8);
    for (uint32_t i = 0; i < bankRows; ++i) {
        // With 256 bank rows the steps are 11 or 12 picture rows: i = 85 gives y = 996, the last
        // sky row, and i = 86 gives 1007, so 86 rows are sky and 170 ground.
        const uint32_t y = i * 3000 / bankRows;  // sky and ground alike
        std::vector<uint8_t> row(rowBytes, 0);
        for (uint32_t x = 0; x < width; ++x) {
            if (bitsPerPixel == 24) {
                for (uint32_t c = 0; c < 3; ++c) row[x * 3 + c] = photoSample(x, y, c);
            } else if (bitsPerPixel == 8) {
                row[x] = photoSample(x, y, 0);
            } else if (photoSample(x, y, 0) < 128) {
                // Dark pixels become set bits, the leftmost pixel in the highest bit: x = 10 sets
                // 0x20 in byte 1. Sky samples start at 140, so sky rows stay all zero.
                row[x / 8] = static_cast<uint8_t>(row[x / 8] | (0x80 >> (x % 8)));
            }
        }
        bank.push_back(std::move(row));
    }
}

namespace {

// Owns the bitmap and row buffer that prepareSource hands to the filter; they live until savePsd
// returns.
struct SaveHost {
    const SaveSource* source;
    std::unique_ptr<BitmapRecord> prepared;
    std::vector<uint8_t> rowBuffer;
};
thread_local SaveHost* saveHost = nullptr;

int32_t FLT_CDECL prepareSource(BitmapRecord*, BitmapRecord** preparedBitmap, int32_t bitsPerPixel, uint32_t*,
                                uint8_t** rowBuffer, int32_t, uint32_t, uint32_t, uint32_t*) {
    SaveHost& h = *saveHost;
    const SaveSource& s = *h.source;
    h.prepared.reset(new BitmapRecord{});
    h.prepared->width = static_cast<int32_t>(s.width);
    h.prepared->height = static_cast<int32_t>(s.height);
    h.prepared->bitsPerPixel = bitsPerPixel;
    h.prepared->bytesPerLine = fltPaddedRowBytes(s.width, static_cast<uint32_t>(bitsPerPixel));
    for (int32_t e = 0; e < BITMAP_COLOR_ENTRIES; ++e) {
        // At 1 bit, entry 0 is white and the others black, which matches the set bits SaveSource
        // writes for dark pixels. At other depths entry e is the grey of value e.
        const uint8_t v = static_cast<uint8_t>(bitsPerPixel == 1 ? (e == 0 ? 255 : 0) : e);
        h.prepared->colorTable[e] = RgbQuad{v, v, v, 0};
    }
    h.rowBuffer.assign(h.prepared->bytesPerLine, 0);
    *preparedBitmap = h.prepared.get();
    *rowBuffer = h.rowBuffer.data();
    return FLT_OK;
}

// Nothing to free here, because SaveHost still owns what prepareSource handed out.
int32_t FLT_CDECL releaseSource(BitmapRecord*, BitmapRecord**, uint32_t*, uint8_t**, uint32_t*) { return FLT_OK; }

int32_t FLT_CDECL fetchRows(BitmapRecord*, BitmapRecord*, uint8_t* rowBuffer, int32_t row, int32_t, uint32_t,
                            uint32_t, uint32_t) {
    const SaveSource& s = *saveHost->source;
    // Rows past the bank start again from its beginning: row 300 of a 256-row bank is bank row 44.
    // The bank must hold at least one row, or the modulo divides by zero.
    const std::vector<uint8_t>& bankRow = s.bank[static_cast<uint32_t>(row) % s.bank.size()];
    std::memcpy(rowBuffer, bankRow.data(), bankRow.size());
    return FLT_OK;
}

}  // namespace

int32_t savePsd(const std::string& path, const SaveSource& source) {
    BitmapRecord bitmap{};
    bitmap.width = static_cast<int32_t>(source.width);
    bitmap.height = static_cast<int32_t>(source.height);
    bitmap.bitsPerPixel = source.bitsPerPixel;
    bitmap.rowOrder = ROW_ORDER_TOP_DOWN;
    SaveHost host{&source, nullptr, {}};
    saveHost = &host;
    std::unique_ptr<SaveRequest> request(new SaveRequest{});
    request->fileName = path.c_str();
    request->bitmap = &bitmap;
    // The same depth the bank rows were built with, so that the bytes fetchRows copies match the
    // format asked for.
    request->bitsPerPixel = source.bitsPerPixel;
    request->prepareSource = prepareSource;
    request->releaseSource = releaseSource;
    request->fetchRows = fetchRows;
    const int32_t result = fltSave(request.get());
    saveHost = nullptr;
    return result;
}

// ---- files and memory ------------------------------------------------------------------

uint64_t fileSize(const std::string& path) {
    // The overload with an error code reports failure without throwing, so a missing file gives 0,
    // the same as an empty one.
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<uint64_t>(size);
}

std::string makeTempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one. mkdtemp replaces the six X in place, so it
    // needs this writable string, which then holds the real path.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/psdbench.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return pattern;
}

void removeTempDir(const std::string& dir) {
    std::error_code error;
    // Errors are dropped, so files that cannot be deleted are left behind without an exception.
    std::filesystem::remove_all(dir, error);
}

long peakRssKiB() {
    // The kernel keeps a high-water mark that does not fall when memory is freed, so a phase can
    // be told apart only if it raises the peak. Linux gives ru_maxrss in KiB, hence no conversion.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace bench
