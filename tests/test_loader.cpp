// fltLoad: gates, kernel call pattern, record fields by colour mode, rows on
// both paths, every failure exit with its clean-up, and odd headers.
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <cstring>
#include <functional>

#include "interface/kernel.h"
#include "test_kernel.h"
#include "test_support.h"

namespace {

constexpr uint32_t USER_DATA = 0x5EED1234u;
constexpr uint8_t SENTINEL = 0xA5;
constexpr uint32_t PACKED_ROW_BUFFER = 32767;

enum Mode : uint16_t { BITMAP = 0, GREY = 1, INDEXED = 2, RGB = 3, CMYK = 4, MULTICHANNEL = 7, DUOTONE = 8, LAB = 9 };

// ---- receiving rows ------------------------------------------------------------

struct Collector {
    BitmapRecord* bitmap = nullptr;
    const TestKernel* kernel = nullptr;
    std::vector<int32_t> returns;  // what delivery i returns; 1 beyond the list
    std::function<void(BitmapRecord&, size_t)> onRow;
    std::vector<Bytes> rows;  // the first bytesPerLine bytes of every row delivered
    std::vector<size_t> kernelCallsAtRow;
    BitmapRecord atFirstRow;
    const uint8_t* rowData = nullptr;
    bool argumentsAsPassed = true;
};

Collector* activeCollector = nullptr;

int32_t FLT_CDECL collectRow(BitmapRecord* bitmap, uint8_t* rowData, int32_t rowCount, uint32_t userData) {
    Collector& c = *activeCollector;
    if (bitmap != c.bitmap || rowCount != 1 || userData != USER_DATA ||
        (c.rowData != nullptr && rowData != c.rowData)) {
        c.argumentsAsPassed = false;
    }
    if (c.rows.empty()) {
        c.atFirstRow = *bitmap;
        c.rowData = rowData;
    }
    c.rows.emplace_back(rowData, rowData + bitmap->bytesPerLine);
    if (c.kernel != nullptr) c.kernelCallsAtRow.push_back(c.kernel->calls().size());
    const size_t index = c.rows.size() - 1;
    if (c.onRow) c.onRow(*bitmap, index);
    return index < c.returns.size() ? c.returns[index] : FLT_OK;
}

// One load into a sentinel-filled bitmap record; gives back the palette
// object the load stored.
struct LoadRun {
    BitmapRecord bitmap;
    Collector rows;
    int32_t result = -1000;

    LoadRun(int32_t height, int32_t bitsPerPixel, uint32_t bytesPerLine)
        : bitmap(makeBitmap(height, bitsPerPixel, bytesPerLine, SENTINEL)), paletteBefore_(bitmap.palette) {}
    ~LoadRun() {
        if (bitmap.palette != paletteBefore_) kernelPaletteRelease(bitmap.palette);
    }
    LoadRun(const LoadRun&) = delete;
    LoadRun& operator=(const LoadRun&) = delete;

    int32_t load(const std::string& path, const TestKernel* kernel = nullptr) {
        return loadNamed(path.c_str(), kernel);
    }
    int32_t loadNamed(const char* name, const TestKernel* kernel = nullptr) {
        rows.bitmap = &bitmap;
        rows.kernel = kernel;
        activeCollector = &rows;
        LoadRequest request{name, &bitmap, collectRow, USER_DATA};
        result = filterModule().load(&request);
        activeCollector = nullptr;
        EXPECT_TRUE(rows.argumentsAsPassed) << "deliverRows got other arguments than the request's";
        return result;
    }

private:
    KernelPalette paletteBefore_;
};

bool sameBytes(const void* a, const void* b, size_t n, size_t* firstDifference = nullptr) {
    const uint8_t* x = static_cast<const uint8_t*>(a);
    const uint8_t* y = static_cast<const uint8_t*>(b);
    for (size_t i = 0; i < n; ++i) {
        if (x[i] != y[i]) {
            if (firstDifference) *firstDifference = i;
            return false;
        }
    }
    return true;
}

#define EXPECT_RECORD_EQ(actual, expected)                                                   \
    do {                                                                                     \
        size_t at = 0;                                                                       \
        EXPECT_TRUE(sameBytes(&(actual), &(expected), sizeof(BitmapRecord), &at))            \
            << "records differ first at byte " << at;                                        \
    } while (0)

// ---- files ---------------------------------------------------------------------

struct Files {
    TempDir dir;
    int next = 0;
    std::string put(const Bytes& bytes) {
        const std::string path = dir.path("f" + std::to_string(next++) + ".psd");
        writeFile(path, bytes);
        return path;
    }
    std::string put(const PsdFile& file) { return put(buildPsd(file)); }
};

struct Image {
    uint16_t mode = RGB;
    uint16_t channels = 3;
    uint32_t rows = 3;
    uint32_t columns = 5;
    uint16_t depth = 8;
    uint16_t compression = 0;
};

// A file of the image's header numbers around the given image data.
PsdFile psdFile(const Image& im, Bytes imageData) {
    PsdFile f;
    f.mode = im.mode;
    f.channels = im.channels;
    f.rows = im.rows;
    f.columns = im.columns;
    f.depth = im.depth;
    f.compression = im.compression;
    f.imageData = std::move(imageData);
    return f;
}

// A file of noise planes, and what it holds.
struct Built {
    PsdFile file;
    std::vector<Bytes> planes;
    size_t rowBytes = 0;
    bool packed() const { return file.compression != 0; }
    // The row buffer must hold this much for every channel byte to show.
    uint32_t spreadBytes() const { return static_cast<uint32_t>(planes.size() * rowBytes); }
};

Built build(const Image& im, uint32_t seed = 1) {
    Built b;
    b.rowBytes = channelRowBytes(im.depth, im.columns);
    for (uint32_t c = 0; c < im.channels; ++c) b.planes.push_back(noiseBytes(im.rows * b.rowBytes, seed * 97 + c));
    b.file = psdFile(im, im.compression != 0 ? packBitsImageData(b.planes, im.rows, b.rowBytes)
                                             : rawImageData(b.planes));
    if (im.mode == INDEXED) b.file.colorData = noiseBytes(768, seed + 1000);
    return b;
}

// The rows the host should see: the first bytesPerLine bytes of the row
// buffer, channel c of row r at bytes c, c + channels, ...; the fourth
// channel is not read on the run-length path; bytes never written are 0.
std::vector<Bytes> expectedRows(const Built& b, size_t count, size_t bytesPerLine) {
    const size_t channels = b.planes.size();
    Bytes buffer(std::max(bytesPerLine, channels * b.rowBytes), 0);
    std::vector<Bytes> out;
    for (size_t r = 0; r < count; ++r) {
        for (size_t c = 0; c < channels; ++c) {
            if (b.packed() && c == 3) continue;
            for (size_t i = 0; i < b.rowBytes; ++i) buffer[c + i * channels] = b.planes[c][r * b.rowBytes + i];
        }
        out.emplace_back(buffer.begin(), buffer.begin() + bytesPerLine);
    }
    return out;
}

// A row that holds every byte of the spread.
uint32_t roomyLine(const Built& b, int32_t bitsPerPixel) {
    return std::max(paddedRowBytes(b.file.columns, bitsPerPixel), b.spreadBytes());
}

std::vector<RecordedCall> callsOf(const TestKernel& kernel, int32_t service) {
    std::vector<RecordedCall> out;
    for (const RecordedCall& c : kernel.calls())
        if (c.service == service) out.push_back(c);
    return out;
}

// ---- gates before the file is read ------------------------------------------------

// The depth is tested before anything else: with a null name, no kernel call
// and an untouched record.
TEST(LoaderGates, DepthBeforeName) {
    struct Case {
        int32_t bitsPerPixel;
        int32_t result;
    };
    const Case cases[] = {{0, FLT_ERR_DEPTH},   {-1, FLT_ERR_DEPTH},  {2, FLT_ERR_DEPTH},       {3, FLT_ERR_DEPTH},
                          {12, FLT_ERR_DEPTH},  {48, FLT_ERR_DEPTH},  {INT32_MIN, FLT_ERR_DEPTH}, {1, FLT_ERR_NONAME},
                          {4, FLT_ERR_NONAME},  {8, FLT_ERR_NONAME},  {16, FLT_ERR_NONAME},     {24, FLT_ERR_NONAME},
                          {32, FLT_ERR_NONAME}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bitsPerPixel);
        LoadRun run(2, c.bitsPerPixel, 8);
        const BitmapRecord before = run.bitmap;
        TestKernel kernel;
        EXPECT_EQ(run.loadNamed(nullptr), c.result);
        EXPECT_TRUE(kernel.calls().empty());
        EXPECT_RECORD_EQ(run.bitmap, before);
    }
}

// A file that cannot be opened, or that ends before its compression word:
// the record stays untouched, kernelLoadFinished is not called, and an
// opened file is closed.
TEST(LoaderGates, FileUnopenedOrCutShortBeforeImageData) {
    Files files;
    {
        LoadRun run(2, 24, 16);
        const BitmapRecord before = run.bitmap;
        TestKernel kernel;
        EXPECT_EQ(run.load(files.dir.path("absent.psd")), FLT_ERR_OPEN);
        EXPECT_EQ(kernel.services(), std::vector<int32_t>{KERNEL_SERVICE_OPEN});
        EXPECT_RECORD_EQ(run.bitmap, before);
    }
    PsdFile f = build(Image{}).file;
    f.resources = Bytes(6, 1);
    const Bytes whole = buildPsd(f);
    // Cut inside the header block, each section length and the compression word.
    for (size_t size : {0, 29, 33, 43, 45}) {
        SCOPED_TRACE(size);
        LoadRun run(2, 24, 16);
        const BitmapRecord before = run.bitmap;
        TestKernel kernel;
        EXPECT_EQ(run.load(files.put(Bytes(whole.begin(), whole.begin() + size))), FLT_ERR_READ);
        EXPECT_RECORD_EQ(run.bitmap, before);
        EXPECT_EQ(kernel.services().back(), KERNEL_SERVICE_CLOSE);
        EXPECT_EQ(kernel.count(KERNEL_SERVICE_LOAD_FINISHED), 0);
        EXPECT_TRUE(kernel.balanced());
    }
}

// Neither the signature nor the version is looked at.
TEST(LoaderGates, SignatureAndVersionIgnored) {
    Files files;
    Built b = build(Image{});
    std::memcpy(b.file.signature, "XYZW", 4);
    b.file.version = 7;
    LoadRun run(3, 24, roomyLine(b, 24));
    EXPECT_EQ(run.load(files.put(b.file)), FLT_OK);
    EXPECT_EQ(run.rows.rows, expectedRows(b, 3, run.bitmap.bytesPerLine));
}

// ---- kernel call pattern -------------------------------------------------------------

struct Call {
    int32_t service;
    intptr_t a1;  // ANY: not compared
    intptr_t a2;
};
constexpr intptr_t ANY = INTPTR_MIN;

void expectCalls(const std::vector<RecordedCall>& calls, const std::vector<Call>& expected) {
    ASSERT_EQ(calls.size(), expected.size());
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "call " << i << " " << TestKernel::serviceName(calls[i].service));
        EXPECT_EQ(calls[i].service, expected[i].service);
        if (expected[i].a1 != ANY) {
            EXPECT_EQ(calls[i].args[1], expected[i].a1);
        }
        if (expected[i].a2 != ANY) {
            EXPECT_EQ(calls[i].args[2], expected[i].a2);
        }
    }
}

// The calls up to the rows: open read-only, the header block, each section
// skip as a relative seek, the compression word, the position of the image
// data.
std::vector<Call> prologueCalls(intptr_t colorData, intptr_t resources, intptr_t layers) {
    std::vector<Call> calls = {{KERNEL_SERVICE_OPEN, KERNEL_OPEN_READ, KERNEL_PERMISSION_READ},
                               {KERNEL_SERVICE_READ, ANY, 30}};
    if (colorData) calls.push_back({KERNEL_SERVICE_SEEK, colorData, KERNEL_SEEK_CUR});
    calls.push_back({KERNEL_SERVICE_READ, ANY, 4});
    if (resources) calls.push_back({KERNEL_SERVICE_SEEK, resources, KERNEL_SEEK_CUR});
    calls.push_back({KERNEL_SERVICE_READ, ANY, 4});
    if (layers) calls.push_back({KERNEL_SERVICE_SEEK, layers, KERNEL_SEEK_CUR});
    calls.push_back({KERNEL_SERVICE_READ, ANY, 2});
    calls.push_back({KERNEL_SERVICE_SEEK, 0, KERNEL_SEEK_CUR});
    return calls;
}

const std::vector<Call> CLEANUP_CALLS = {{KERNEL_SERVICE_CLOSE, ANY, ANY},
                                         {KERNEL_SERVICE_LOAD_FINISHED, ANY, ANY},
                                         {KERNEL_SERVICE_FREE, ANY, ANY},
                                         {KERNEL_SERVICE_FREE, ANY, ANY}};

// Every call goes to the one handle, the record and the two blocks; blocks
// are freed first buffer first.
void expectHandlesAndBlocks(const TestKernel& kernel, const BitmapRecord* bitmap, const std::string& path) {
    const std::vector<RecordedCall>& calls = kernel.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].fileName, path);
    const intptr_t handle = calls[0].result;
    std::vector<intptr_t> blocks, freed;
    for (const RecordedCall& c : calls) {
        switch (c.service) {
            case KERNEL_SERVICE_READ:
            case KERNEL_SERVICE_SEEK:
            case KERNEL_SERVICE_CLOSE: EXPECT_EQ(c.args[0], handle); break;
            case KERNEL_SERVICE_LOAD_FINISHED: EXPECT_EQ(c.args[0], reinterpret_cast<intptr_t>(bitmap)); break;
            case KERNEL_SERVICE_ALLOC: blocks.push_back(c.result); break;
            case KERNEL_SERVICE_FREE: freed.push_back(c.args[0]); break;
            default: break;
        }
    }
    EXPECT_EQ(freed, blocks);
    EXPECT_TRUE(kernel.balanced());
}

// Loads a two-row file at 24 bits and compares every kernel call, up to
// the clean-up, with `expected`: imageDataStart, the two block sizes (first
// buffer, row buffer), the handle and blocks used throughout, the rows.
void expectLoadCalls(const Built& b, const std::string& path, std::vector<Call> expected, intptr_t start,
                     intptr_t firstBuffer, uint32_t bytesPerLine) {
    expected.insert(expected.end(), CLEANUP_CALLS.begin(), CLEANUP_CALLS.end());
    LoadRun run(2, 24, bytesPerLine);
    TestKernel kernel;
    EXPECT_EQ(run.load(path), FLT_OK);
    expectCalls(kernel.calls(), expected);
    expectHandlesAndBlocks(kernel, &run.bitmap, path);
    const std::vector<RecordedCall> seeks = callsOf(kernel, KERNEL_SERVICE_SEEK);
    const auto dataStart = std::find_if(seeks.begin(), seeks.end(), [](const RecordedCall& c) {
        return c.args[1] == 0 && c.args[2] == KERNEL_SEEK_CUR;
    });
    ASSERT_NE(dataStart, seeks.end());
    EXPECT_EQ(dataStart->result, start);
    const std::vector<RecordedCall> allocs = callsOf(kernel, KERNEL_SERVICE_ALLOC);
    ASSERT_EQ(allocs.size(), 2u);
    EXPECT_EQ(allocs[0].args[0], firstBuffer);
    EXPECT_EQ(allocs[1].args[0], static_cast<intptr_t>(bytesPerLine));
    EXPECT_EQ(run.rows.rows, expectedRows(b, 2, bytesPerLine));
}

// Run-length: the packed-row buffer, the row buffer, the pre-pass over the
// counts of every channel but the last, then per row and channel a count
// and its packed row, each reached by an absolute seek.
TEST(LoaderCallPattern, RunLength) {
    Files files;
    Built b = build(Image{RGB, 3, 2, 3, 8, 1});
    b.file.colorData = Bytes(6, 9);
    b.file.resources = Bytes(5, 1);
    b.file.layers = Bytes(7, 2);
    const std::string path = files.put(b.file);
    const intptr_t start = 30 + 6 + 4 + 5 + 4 + 7 + 2;
    std::vector<std::vector<size_t>> n(3);
    for (size_t c = 0; c < 3; ++c)
        for (size_t r = 0; r < 2; ++r)
            n[c].push_back(packRowReference(b.planes[c].data() + r * b.rowBytes, b.rowBytes).size());

    std::vector<Call> expected = prologueCalls(6, 5, 7);
    expected.push_back({KERNEL_SERVICE_ALLOC, ANY, ANY});
    expected.push_back({KERNEL_SERVICE_ALLOC, ANY, ANY});
    for (intptr_t k = 1; k < 3; ++k) {
        expected.push_back({KERNEL_SERVICE_SEEK, start + 4 * (k - 1), KERNEL_SEEK_SET});
        expected.push_back({KERNEL_SERVICE_READ, ANY, 2});
        expected.push_back({KERNEL_SERVICE_READ, ANY, 2});
    }
    std::vector<intptr_t> dataPos = {start + 12};
    dataPos.push_back(dataPos[0] + n[0][0] + n[0][1]);
    dataPos.push_back(dataPos[1] + n[1][0] + n[1][1]);
    for (size_t r = 0; r < 2; ++r) {
        for (size_t c = 0; c < 3; ++c) {
            expected.push_back({KERNEL_SERVICE_SEEK, start + 4 * static_cast<intptr_t>(c) + 2 * static_cast<intptr_t>(r),
                                KERNEL_SEEK_SET});
            expected.push_back({KERNEL_SERVICE_READ, ANY, 2});
            expected.push_back({KERNEL_SERVICE_SEEK, dataPos[c], KERNEL_SEEK_SET});
            expected.push_back({KERNEL_SERVICE_READ, ANY, static_cast<intptr_t>(n[c][r])});
            dataPos[c] += n[c][r];
        }
    }
    expectLoadCalls(b, path, expected, start, PACKED_ROW_BUFFER, 12);
}

// Raw: a plane-row buffer of one channel row, then per row an absolute seek
// to channel 0's row and a relative skip of (rows - 1) channel rows to each
// further channel's.
TEST(LoaderCallPattern, Raw) {
    Files files;
    const Built b = build(Image{RGB, 3, 2, 4, 8, 0});
    const std::string path = files.put(b.file);
    const intptr_t start = 40;
    std::vector<Call> expected = prologueCalls(0, 0, 0);
    expected.push_back({KERNEL_SERVICE_ALLOC, ANY, ANY});
    expected.push_back({KERNEL_SERVICE_ALLOC, ANY, ANY});
    for (intptr_t r = 0; r < 2; ++r) {
        expected.push_back({KERNEL_SERVICE_SEEK, start + 4 * r, KERNEL_SEEK_SET});
        expected.push_back({KERNEL_SERVICE_READ, ANY, 4});
        for (int c = 1; c < 3; ++c) {
            expected.push_back({KERNEL_SERVICE_SEEK, 4, KERNEL_SEEK_CUR});
            expected.push_back({KERNEL_SERVICE_READ, ANY, 4});
        }
    }
    expectLoadCalls(b, path, expected, start, 4, 16);
}

// ---- record fields by colour mode ----------------------------------------------------

enum class Colours { None, Indexed, BitmapWhite, Grey };

struct ModeCase {
    const char* name;
    uint16_t mode;
    uint16_t channels;
    uint16_t depth;
    int32_t bitsPerPixel;
    Colours colours;
};

const ModeCase MODE_CASES[] = {
    {"Bitmap", BITMAP, 1, 1, 1, Colours::BitmapWhite},
    {"Greyscale", GREY, 1, 8, 8, Colours::Grey},
    {"Duotone", DUOTONE, 1, 8, 8, Colours::Grey},
    {"Indexed", INDEXED, 1, 8, 8, Colours::Indexed},
    {"Rgb", RGB, 3, 8, 24, Colours::None},
    {"RgbWithAlphaAt32Bits", RGB, 4, 8, 32, Colours::None},
    {"Cmyk", CMYK, 4, 8, 32, Colours::None},
    {"Multichannel", MULTICHANNEL, 2, 8, 16, Colours::None},
    {"Lab", LAB, 3, 8, 24, Colours::None},
    {"Mode65535", 0xFFFF, 1, 8, 4, Colours::None},
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class LoaderRecord : public testing::TestWithParam<ModeCase> {};

// The first group of record fields, written once the compression word is read.
void expectGroupOne(BitmapRecord& expected) {
    expected.rowOrder = 0;
    expected.auxiliary = 0;
    expected.format = 76;
    expected.colorCount = 0;
}

// Every named field gets its value; every other byte of the record,
// biWidth, biHeight and biSizeImage included, keeps the host's sentinel;
// all of it is in place by the first deliverRows call; the palette object
// holds the entries the mode gives it.
TEST_P(LoaderRecord, FieldsAndNothingElse) {
    const ModeCase& m = GetParam();
    Files files;
    for (uint16_t compression : {0, 1}) {
        SCOPED_TRACE(compression);
        const Built b = build(Image{m.mode, m.channels, 2, 9, m.depth, compression}, 3);
        LoadRun run(2, m.bitsPerPixel, roomyLine(b, m.bitsPerPixel));
        BitmapRecord expected = run.bitmap;
        TestKernel kernel;
        ASSERT_EQ(run.load(files.put(b.file)), FLT_OK);

        expectGroupOne(expected);
        expected.infoHeader.biSize = 40;
        expected.infoHeader.biBitCount = static_cast<uint16_t>(m.bitsPerPixel);
        expected.infoHeader.biPlanes = 1;
        expected.infoHeader.biCompression = 0;
        expected.infoHeader.biXPelsPerMeter = 0;
        expected.infoHeader.biYPelsPerMeter = 0;
        expected.infoHeader.biClrUsed = 0;
        expected.infoHeader.biClrImportant = 0;
        int32_t paletteEntries = -1;  // no palette object made
        switch (m.colours) {
            case Colours::Indexed:
                expected.flags |= BITMAP_FLAG_PALETTE;
                for (int i = 0; i < 256; ++i)
                    expected.colorTable[i] = RgbQuad{b.file.colorData[512 + i], b.file.colorData[256 + i],
                                                     b.file.colorData[i], 0};
                expected.colorCount = 256;
                paletteEntries = 256;
                break;
            case Colours::BitmapWhite:
                expected.flags |= BITMAP_FLAG_PALETTE;
                expected.colorTable[0].blue = expected.colorTable[0].green = expected.colorTable[0].red = 255;
                expected.colorCount = 2;
                paletteEntries = 2;
                break;
            case Colours::Grey:
                expected.flags |= BITMAP_FLAG_PALETTE | BITMAP_FLAG_GREY;
                for (int i = 0; i < 256; ++i) {
                    const uint8_t v = static_cast<uint8_t>(i);
                    expected.colorTable[i] = RgbQuad{v, v, v, 0};
                }
                expected.colorCount = 256;
                paletteEntries = 256;
                break;
            case Colours::None: break;
        }
        if (paletteEntries >= 0) expected.palette = run.bitmap.palette;
        EXPECT_RECORD_EQ(run.bitmap, expected);
        ASSERT_FALSE(run.rows.rows.empty());
        EXPECT_RECORD_EQ(run.rows.atFirstRow, expected);
        // The sentinel has 0x100 set and 0x800 clear: bits are only added.
        EXPECT_EQ(run.bitmap.flags & BITMAP_FLAG_GREY, BITMAP_FLAG_GREY);

        if (paletteEntries >= 0) {
            RgbQuad entries[256];
            ASSERT_EQ(kernelPaletteEntries(run.bitmap.palette, entries, 256), paletteEntries);
            if (m.colours == Colours::Grey) {
                EXPECT_EQ(callsOf(kernel, KERNEL_SERVICE_GREY_PALETTE).at(0).args[0], 8);
            } else {
                EXPECT_TRUE(sameBytes(entries, expected.colorTable, sizeof(RgbQuad) * paletteEntries));
                EXPECT_EQ(callsOf(kernel, KERNEL_SERVICE_PALETTE_FROM_TABLE).at(0).args[0],
                          reinterpret_cast<intptr_t>(&run.bitmap.colorTable[0]));
            }
        }
        // Grey: palette, then the table fill with the record, nothing more.
        const std::vector<int32_t> services = kernel.services();
        const auto grey = std::find(services.begin(), services.end(), KERNEL_SERVICE_GREY_PALETTE);
        if (m.colours == Colours::Grey) {
            ASSERT_NE(grey, services.end());
            EXPECT_EQ(*(grey + 1), KERNEL_SERVICE_FILL_GREY_TABLE);
            EXPECT_EQ(callsOf(kernel, KERNEL_SERVICE_FILL_GREY_TABLE).at(0).args[0],
                      reinterpret_cast<intptr_t>(&run.bitmap));
        } else {
            EXPECT_EQ(kernel.count(KERNEL_SERVICE_FILL_GREY_TABLE), 0);
        }
        EXPECT_EQ(run.rows.rows, expectedRows(b, 2, run.bitmap.bytesPerLine));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, LoaderRecord, testing::ValuesIn(MODE_CASES),
                         [](const testing::TestParamInfo<ModeCase>& info) { return info.param.name; });

// The palette of an indexed file is the 768 bytes at offset 30 whatever the
// colour-mode data length says: here 0, so it overlaps the sections.
TEST(LoaderIndexed, PaletteAtOffset30WhateverTheLength) {
    Files files;
    Built b = build(Image{INDEXED, 1, 1, 800, 8, 0});
    b.file.colorData.clear();
    const Bytes bytes = buildPsd(b.file);
    LoadRun run(1, 8, 800);
    ASSERT_EQ(run.load(files.put(bytes)), FLT_OK);
    for (int i = 0; i < 256; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(run.bitmap.colorTable[i].red, bytes[30 + i]);
        EXPECT_EQ(run.bitmap.colorTable[i].green, bytes[286 + i]);
        EXPECT_EQ(run.bitmap.colorTable[i].blue, bytes[542 + i]);
        EXPECT_EQ(run.bitmap.colorTable[i].reserved, 0);
    }
    EXPECT_EQ(run.rows.rows, expectedRows(b, 1, 800));
}

// An indexed file that ends inside its colour data: group 1 written, the
// palette flag set, the colour count 0, table, palette and info header as
// the host left them, kernelLoadFinished after the close.
TEST(LoaderIndexed, CutShortInColourData) {
    Files files;
    Built b = build(Image{INDEXED, 1, 1, 4, 8, 0});
    b.file.colorData.clear();
    LoadRun run(1, 8, 4);
    BitmapRecord expected = run.bitmap;
    TestKernel kernel;
    EXPECT_EQ(run.load(files.put(b.file)), FLT_ERR_READ);
    expectGroupOne(expected);
    expected.flags |= BITMAP_FLAG_PALETTE;
    EXPECT_RECORD_EQ(run.bitmap, expected);
    const std::vector<int32_t> services = kernel.services();
    ASSERT_GE(services.size(), 2u);
    EXPECT_EQ(services[services.size() - 2], KERNEL_SERVICE_CLOSE);
    EXPECT_EQ(services.back(), KERNEL_SERVICE_LOAD_FINISHED);
    EXPECT_TRUE(kernel.balanced());
}

// ---- failure exits ---------------------------------------------------------------------

// How a failure leaves: before the open, after it with the file closed, or
// from step 12 on with close, kernelLoadFinished and the frees of what was
// obtained, in that order.
enum class Exit { Unopened, Closed, Finished };

struct Step {
    int32_t service;
    int32_t result;  // when this call fails
    Exit exit;
};

struct FaultFile {
    const char* name;
    PsdFile file;
    std::vector<Step> steps;  // every failable call of a good load, in order
};

void expectExit(const std::vector<RecordedCall>& calls, Exit exit) {
    int closes = 0, finished = 0;
    for (const RecordedCall& c : calls) {
        closes += c.service == KERNEL_SERVICE_CLOSE;
        finished += c.service == KERNEL_SERVICE_LOAD_FINISHED;
    }
    if (exit == Exit::Unopened) {
        EXPECT_EQ(closes, 0);
        EXPECT_EQ(finished, 0);
        return;
    }
    ASSERT_EQ(closes, 1);
    if (exit == Exit::Closed) {
        EXPECT_EQ(finished, 0);
        EXPECT_EQ(calls.back().service, KERNEL_SERVICE_CLOSE);
        return;
    }
    ASSERT_EQ(finished, 1);
    std::vector<intptr_t> blocks;
    size_t close = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].service == KERNEL_SERVICE_ALLOC && calls[i].result != 0) blocks.push_back(calls[i].result);
        if (calls[i].service == KERNEL_SERVICE_CLOSE) close = i;
    }
    ASSERT_EQ(calls.size(), close + 2 + blocks.size()) << "close, kernelLoadFinished and the frees come last";
    EXPECT_EQ(calls[close + 1].service, KERNEL_SERVICE_LOAD_FINISHED);
    for (size_t k = 0; k < blocks.size(); ++k) {
        EXPECT_EQ(calls[close + 2 + k].service, KERNEL_SERVICE_FREE);
        EXPECT_EQ(calls[close + 2 + k].args[0], blocks[k]) << "first buffer first";
    }
}

// The calls up to the image data; a skip over a section that fails, and
// the query of imageDataStart, end the load before the record is written.
std::vector<Step> prologueSteps(bool colourData, bool resources, bool layers) {
    constexpr Step READ = {KERNEL_SERVICE_READ, FLT_ERR_READ, Exit::Closed};
    constexpr Step SKIP = {KERNEL_SERVICE_SEEK, FLT_ERR_SEEK, Exit::Closed};
    std::vector<Step> s = {{KERNEL_SERVICE_OPEN, FLT_ERR_OPEN, Exit::Unopened}, READ};
    if (colourData) s.push_back(SKIP);
    s.push_back(READ);
    if (resources) s.push_back(SKIP);
    s.push_back(READ);
    if (layers) s.push_back(SKIP);
    s.push_back(READ);
    s.push_back(SKIP);
    return s;
}

void append(std::vector<Step>& to, std::initializer_list<Step> steps, int times = 1) {
    for (int i = 0; i < times; ++i) to.insert(to.end(), steps);
}

constexpr Step ALLOC_STEP = {KERNEL_SERVICE_ALLOC, FLT_ERR_NOMEM, Exit::Finished};
constexpr Step READ_STEP = {KERNEL_SERVICE_READ, FLT_ERR_READ, Exit::Finished};
// A row seek that fails ends the load; no row is read from the wrong place.
constexpr Step SEEK_STEP = {KERNEL_SERVICE_SEEK, FLT_ERR_SEEK, Exit::Finished};
// A palette object not made is stored as it is, null.
constexpr Step PALETTE_STEP = {KERNEL_SERVICE_PALETTE_FROM_TABLE, FLT_OK, Exit::Finished};
constexpr Step GREY_STEP = {KERNEL_SERVICE_GREY_PALETTE, FLT_OK, Exit::Finished};

std::vector<FaultFile> faultFiles() {
    std::vector<FaultFile> files;
    {
        PsdFile f = psdFile(Image{RGB, 3, 1, 2, 8, 0}, noiseBytes(6, 4));
        f.resources = noiseBytes(9, 1);
        f.layers = noiseBytes(5, 2);
        std::vector<Step> s = prologueSteps(false, true, true);
        append(s, {ALLOC_STEP, ALLOC_STEP, SEEK_STEP, READ_STEP});
        append(s, {SEEK_STEP, READ_STEP}, 2);
        files.push_back({"RawRgb", f, s});
    }
    {
        // Every count is 2, every packed row a literal of one byte.
        Bytes units;
        for (int i = 0; i < 6; ++i) units.insert(units.end(), {0x00, 0x02});
        const PsdFile f = psdFile(Image{RGB, 3, 1, 1, 8, 1}, units);
        std::vector<Step> s = prologueSteps(false, false, false);
        append(s, {ALLOC_STEP, ALLOC_STEP});
        append(s, {SEEK_STEP, READ_STEP}, 2);           // pre-pass, channels 0 and 1
        append(s, {SEEK_STEP, READ_STEP, SEEK_STEP, READ_STEP}, 3);
        files.push_back({"RunLengthRgb", f, s});
    }
    {
        PsdFile f = psdFile(Image{INDEXED, 1, 1, 2, 8, 0}, {7, 8});
        f.colorData = noiseBytes(768, 5);
        std::vector<Step> s = prologueSteps(true, false, false);
        append(s, {{KERNEL_SERVICE_SEEK, FLT_ERR_SEEK, Exit::Finished}, READ_STEP, PALETTE_STEP});
        append(s, {ALLOC_STEP, ALLOC_STEP, SEEK_STEP, READ_STEP});
        files.push_back({"RawIndexed", f, s});
    }
    {
        const PsdFile f = psdFile(Image{GREY, 1, 1, 1, 8, 1}, {0x00, 0x02, 0x00, 0x02});
        std::vector<Step> s = prologueSteps(false, false, false);
        append(s, {GREY_STEP, ALLOC_STEP, ALLOC_STEP, SEEK_STEP, READ_STEP, SEEK_STEP, READ_STEP});
        files.push_back({"RunLengthGrey", f, s});
    }
    return files;
}

// Each failable kernel call of a good load fails in turn (a read then
// delivers one byte): the result, the exit's clean-up in its order, every
// handle and block given back.
TEST(LoaderFaults, EachKernelCallFailing) {
    for (const FaultFile& ff : faultFiles()) {
        SCOPED_TRACE(ff.name);
        Files files;
        const std::string path = files.put(ff.file);
        std::vector<int32_t> goodServices;
        Bytes goodRow;
        {
            LoadRun run(1, 24, 8);
            TestKernel kernel;
            ASSERT_EQ(run.load(path), FLT_OK);
            for (const RecordedCall& c : kernel.calls())
                if (TestKernel::failable(c.service)) goodServices.push_back(c.service);
            expectExit(kernel.calls(), Exit::Finished);
            ASSERT_EQ(run.rows.rows.size(), 1u);
        }
        std::vector<int32_t> stepServices;
        for (const Step& s : ff.steps) stepServices.push_back(s.service);
        ASSERT_EQ(goodServices, stepServices);

        for (size_t n = 1; n <= ff.steps.size(); ++n) {
            const Step& step = ff.steps[n - 1];
            SCOPED_TRACE(testing::Message() << "failing call " << n << " " << TestKernel::serviceName(step.service));
            LoadRun run(1, 24, 8);
            const BitmapRecord before = run.bitmap;
            TestKernel kernel;
            kernel.failNthCall(static_cast<int>(n), 1);
            EXPECT_EQ(run.load(path), step.result);
            expectExit(kernel.calls(), step.exit);
            if (step.exit != Exit::Finished) {
                EXPECT_RECORD_EQ(run.bitmap, before);
            }
            EXPECT_TRUE(kernel.balanced());
            EXPECT_EQ(run.rows.rows.size(), step.result == FLT_OK ? 1u : 0u);
            if (step.service == KERNEL_SERVICE_PALETTE_FROM_TABLE || step.service == KERNEL_SERVICE_GREY_PALETTE) {
                EXPECT_EQ(run.bitmap.palette, nullptr);
            }
        }
    }
}

// A seek that fails in the middle of the image, on either path and at
// either place a row is reached from: the rows before it stay delivered,
// the load ends with FLT_ERR_SEEK and nothing is read from the wrong place.
TEST(LoaderFaults, SeekFailingBetweenRowsEndsTheLoad) {
    Files files;
    for (uint16_t compression : {0, 1}) {
        const Built b = build(Image{RGB, 3, 3, 5, 8, compression}, 6);
        const std::string path = files.put(b.file);
        std::vector<RecordedCall> good;
        std::vector<size_t> callsAtRow;
        {
            LoadRun run(3, 24, 16);
            TestKernel kernel;
            ASSERT_EQ(run.load(path, &kernel), FLT_OK);
            good = kernel.calls();
            callsAtRow = run.rows.kernelCallsAtRow;
        }
        // Every seek between the second and the third delivery.
        int seeksBefore = 0;
        for (size_t i = 0; i < callsAtRow[1]; ++i) seeksBefore += good[i].service == KERNEL_SERVICE_SEEK;
        int seeksBetween = 0;
        for (size_t i = callsAtRow[1]; i < callsAtRow[2]; ++i) seeksBetween += good[i].service == KERNEL_SERVICE_SEEK;
        ASSERT_GE(seeksBetween, 3);
        for (int k = 1; k <= seeksBetween; ++k) {
            SCOPED_TRACE(testing::Message() << "compression " << compression << ", seek " << k << " of row 2");
            LoadRun run(3, 24, 16);
            TestKernel kernel;
            kernel.failService(KERNEL_SERVICE_SEEK, seeksBefore + k);
            EXPECT_EQ(run.load(path), FLT_ERR_SEEK);
            EXPECT_EQ(run.rows.rows, expectedRows(b, 2, 16));
            const std::vector<RecordedCall>& calls = kernel.calls();
            ASSERT_GE(calls.size(), 5u);
            EXPECT_TRUE(calls[calls.size() - 5].faulted) << "the failed seek is the last call before the clean-up";
            expectExit(calls, Exit::Finished);
        }
    }
}

// A failure in the rows leaves all three record groups written.
TEST(LoaderFaults, RowFailureLeavesTheRecordWritten) {
    Files files;
    Built b = build(Image{GREY, 1, 3, 4, 8, 0});
    b.file.imageData.resize(6);
    LoadRun run(3, 8, 4);
    EXPECT_EQ(run.load(files.put(b.file)), FLT_ERR_READ);
    EXPECT_EQ(run.rows.rows.size(), 1u);
    EXPECT_EQ(run.bitmap.format, 76u);
    EXPECT_EQ(run.bitmap.flags & (BITMAP_FLAG_PALETTE | BITMAP_FLAG_GREY), BITMAP_FLAG_PALETTE | BITMAP_FLAG_GREY);
    EXPECT_EQ(run.bitmap.colorCount, 256u);
    EXPECT_EQ(run.bitmap.infoHeader.biSize, 40u);
    EXPECT_EQ(run.bitmap.infoHeader.biBitCount, 8);
}

// ---- rows --------------------------------------------------------------------------------

struct RowsCase {
    const char* name;
    Image image;
    int32_t bitsPerPixel;
};

const RowsCase ROWS_CASES[] = {
    {"RgbRaw", {RGB, 3, 4, 7, 8, 0}, 24},
    {"RgbRunLength", {RGB, 3, 4, 7, 8, 1}, 24},
    {"RgbaRawKeepsTheFourthChannel", {RGB, 4, 3, 5, 8, 0}, 32},
    {"RgbaRunLengthSkipsTheFourthChannel", {RGB, 4, 3, 5, 8, 1}, 32},
    {"FiveChannelsRunLength", {CMYK, 5, 3, 4, 8, 1}, 32},
    {"FiftySixChannelsRunLength", {MULTICHANNEL, 56, 2, 3, 8, 1}, 8},
    {"FiftySevenChannelsRaw", {MULTICHANNEL, 57, 2, 3, 8, 0}, 8},
    {"Grey16Raw", {GREY, 1, 3, 5, 16, 0}, 16},
    {"Rgb16RunLength", {RGB, 3, 3, 5, 16, 1}, 24},
    {"Grey1BitInto8Bits", {GREY, 1, 3, 9, 1, 1}, 8},
    {"Grey2BitsInto8BitsRaw", {GREY, 1, 3, 9, 2, 0}, 8},
    {"Grey4BitsInto8Bits", {GREY, 1, 3, 9, 4, 1}, 8},
    {"Bitmap10WideRaw", {BITMAP, 1, 3, 10, 1, 0}, 1},
    {"Bitmap10WideRunLength", {BITMAP, 1, 3, 10, 1, 1}, 1},
    {"Bitmap1To4WideRunLength1", {BITMAP, 1, 4, 1, 1, 1}, 1},
    {"Bitmap1To4WideRunLength4", {BITMAP, 1, 4, 4, 1, 1}, 1},
    {"GreyRunLengthWide", {GREY, 1, 2, 5000, 8, 1}, 8},
    {"NoColumns", {RGB, 3, 2, 0, 8, 1}, 24},
    {"NoColumnsRaw", {RGB, 3, 2, 0, 8, 0}, 24},
};

void PrintTo(const RowsCase& c, std::ostream* os) { *os << c.name; }

class LoaderRows : public testing::TestWithParam<RowsCase> {};

// Every row delivered, top row first, channel c at bytes c, c + channels,
// ...; bytes no channel writes are 0 although the kernel hands out blocks
// full of a non-zero pattern.
TEST_P(LoaderRows, InterleavedTopDown) {
    const RowsCase& rc = GetParam();
    Files files;
    const Built b = build(rc.image, 7);
    LoadRun run(static_cast<int32_t>(rc.image.rows), rc.bitsPerPixel, roomyLine(b, rc.bitsPerPixel));
    TestKernel kernel;
    kernel.dirtyNewBlocks(0xDB);
    EXPECT_EQ(run.load(files.put(b.file), &kernel), FLT_OK);
    EXPECT_EQ(run.rows.rows, expectedRows(b, rc.image.rows, run.bitmap.bytesPerLine));
    EXPECT_TRUE(kernel.balanced());
    if (b.packed()) {
        EXPECT_EQ(callsOf(kernel, KERNEL_SERVICE_ALLOC).at(0).args[0], PACKED_ROW_BUFFER);
    }
}

INSTANTIATE_TEST_SUITE_P(Images, LoaderRows, testing::ValuesIn(ROWS_CASES),
                         [](const testing::TestParamInfo<RowsCase>& info) { return info.param.name; });

// Any compression word but 0 selects PackBits, whatever its value.
TEST(LoaderRowsCompression, EveryNonZeroWordIsRunLength) {
    Files files;
    for (uint16_t word : {1, 2, 3, 0x0100, 0xFFFF}) {
        SCOPED_TRACE(word);
        Built b = build(Image{RGB, 3, 3, 6, 8, 1});
        b.file.compression = word;
        LoadRun run(3, 24, 20);
        EXPECT_EQ(run.load(files.put(b.file)), FLT_OK);
        EXPECT_EQ(run.rows.rows, expectedRows(b, 3, 20));
    }
}

// Rows packed by hand: packed[c][r].
struct Packed {
    std::vector<Bytes> planes;
    std::vector<std::vector<Bytes>> rows;
};

Packed packPlanes(const Built& b, uint32_t rows) {
    Packed p{b.planes, {}};
    for (const Bytes& plane : b.planes) {
        std::vector<Bytes> channel;
        for (uint32_t r = 0; r < rows; ++r)
            channel.push_back(packRowReference(plane.data() + r * b.rowBytes, b.rowBytes));
        p.rows.push_back(channel);
    }
    return p;
}

// Bytes after the packet that completes a row are counted but not decoded;
// the channel's next row starts n bytes after this one.
TEST(LoaderRowsPacked, BytesAfterTheCompletingPacketIgnored) {
    Files files;
    for (const Image& im : {Image{RGB, 3, 3, 6, 8, 1}, Image{BITMAP, 1, 3, 3, 1, 1}}) {
        Built b = build(im, 11);
        Packed p = packPlanes(b, im.rows);
        for (size_t c = 0; c < p.rows.size(); ++c)
            for (size_t r = 0; r < p.rows[c].size(); ++r)
                if ((c + r) % 2 == 0) p.rows[c][r].insert(p.rows[c][r].end(), r + 1, 0x80);
        b.file.imageData = packedImageData(p.rows);
        LoadRun run(static_cast<int32_t>(im.rows), 24, roomyLine(b, 24));
        EXPECT_EQ(run.load(files.put(b.file)), FLT_OK);
        EXPECT_EQ(run.rows.rows, expectedRows(b, im.rows, run.bitmap.bytesPerLine));
    }
}

// A noise file whose packed row r of channel c is padded with bytes after
// its completing packet to `count` bytes.
Built withLongPackedRow(const Image& im, size_t c, size_t r, size_t count) {
    Built b = build(im);
    Packed p = packPlanes(b, im.rows);
    p.rows[c][r].resize(count, 0xFE);
    b.file.imageData = packedImageData(p.rows);
    return b;
}

// A packed row of 32767 bytes, the largest count read, fits the buffer.
TEST(LoaderRowsPacked, LongestReadableRowFits) {
    Files files;
    const Built b = withLongPackedRow(Image{GREY, 1, 2, 40, 8, 1}, 0, 1, 32767);
    LoadRun run(2, 8, 40);
    TestKernel kernel;
    EXPECT_EQ(run.load(files.put(b.file)), FLT_OK);
    EXPECT_EQ(run.rows.rows, expectedRows(b, 2, 40));
    EXPECT_EQ(callsOf(kernel, KERNEL_SERVICE_READ).back().args[2], 32767);
}

// A count of 32768 or more ends the load with FLT_ERR_READ after the rows
// before it, and is never handed to kernelRead.
TEST(LoaderRowsPacked, CountOf32768OrMoreIsNotRead) {
    Files files;
    for (uint32_t count : {32768u, 65535u}) {
        SCOPED_TRACE(count);
        const Built b = withLongPackedRow(Image{GREY, 1, 3, 40, 8, 1}, 0, 1, count);
        LoadRun run(3, 8, 40);
        TestKernel kernel;
        EXPECT_EQ(run.load(files.put(b.file)), FLT_ERR_READ);
        EXPECT_EQ(run.rows.rows, expectedRows(b, 1, 40));
        for (const RecordedCall& c : callsOf(kernel, KERNEL_SERVICE_READ)) EXPECT_LE(c.args[2], 32767);
        EXPECT_TRUE(kernel.balanced());
    }
}

// Counts sum as unsigned numbers in the pre-pass: a count of 32768 in a
// row that is not loaded leaves the next channel's rows where they are.
TEST(LoaderRowsPacked, LargeCountBeyondHeightKeepsLaterChannelsInPlace) {
    Files files;
    const Built b = withLongPackedRow(Image{GREY, 2, 3, 40, 8, 1}, 0, 2, 32768);
    const std::string path = files.put(b.file);
    {
        LoadRun run(2, 8, 80);
        EXPECT_EQ(run.load(path), FLT_OK);
        EXPECT_EQ(run.rows.rows, expectedRows(b, 2, 80));
    }
    LoadRun run(3, 8, 80);
    EXPECT_EQ(run.load(path), FLT_ERR_READ);
    EXPECT_EQ(run.rows.rows, expectedRows(b, 2, 80));
}

// A row that decodes to one byte more or less than its channel row: result
// 0, the rows before it delivered, this one not.
TEST(LoaderRowsPacked, RowOfTheWrongLengthIsBad) {
    Files files;
    for (int delta : {-1, +1}) {
        SCOPED_TRACE(delta);
        Built b = build(Image{RGB, 3, 4, 6, 8, 1}, 5);
        Packed p = packPlanes(b, 4);
        Bytes row(b.planes[1].begin() + 2 * 6, b.planes[1].begin() + 3 * 6);
        row.resize(row.size() + delta, 0x33);
        p.rows[1][2] = packRowReference(row.data(), row.size());
        b.file.imageData = packedImageData(p.rows);
        LoadRun run(4, 24, 24);
        EXPECT_EQ(run.load(files.put(b.file)), FLT_ROW_UNDECODABLE);
        EXPECT_EQ(run.rows.rows, expectedRows(b, 2, 24));
    }
}

// The fourth channel's counts are never read on the run-length path: here
// they are all 0xFFFF, and its data is noise. Its bytes are 0, also when
// the kernel does not clear new blocks.
TEST(LoaderRowsPacked, FourthChannelNeverRead) {
    Files files;
    Built b = build(Image{RGB, 4, 3, 5, 8, 1}, 2);
    Packed p = packPlanes(b, 3);
    for (Bytes& row : p.rows[3]) row = noiseBytes(0xFFFF, 3);
    b.file.imageData = packedImageData(p.rows);
    LoadRun run(3, 32, 20);
    TestKernel kernel;
    kernel.dirtyNewBlocks(0xDB);
    EXPECT_EQ(run.load(files.put(b.file)), FLT_OK);
    const std::vector<Bytes> expected = expectedRows(b, 3, 20);
    EXPECT_EQ(run.rows.rows, expected);
    for (const Bytes& row : run.rows.rows)
        for (size_t i = 3; i < row.size(); i += 4) EXPECT_EQ(row[i], 0) << i;
}

// ---- rows delivered ----------------------------------------------------------------------

// A deliverRows result other than 1 stops the load at once and comes back
// as the load's result; no further row is read.
TEST(LoaderDelivery, ResultPassedThrough) {
    Files files;
    for (uint16_t compression : {0, 1}) {
        const Built b = build(Image{RGB, 3, 5, 4, 8, compression});
        const std::string path = files.put(b.file);
        for (int32_t value : {0, 2, -3, -7, INT32_MAX}) {
            SCOPED_TRACE(testing::Message() << "compression " << compression << " value " << value);
            LoadRun run(5, 24, 12);
            run.rows.returns = {1, 1, value};
            TestKernel kernel;
            EXPECT_EQ(run.load(path, &kernel), value);
            ASSERT_EQ(run.rows.rows.size(), 3u);
            EXPECT_EQ(run.rows.rows, expectedRows(b, 3, 12));
            const std::vector<RecordedCall>& calls = kernel.calls();
            const std::vector<RecordedCall> after(calls.begin() + run.rows.kernelCallsAtRow[2], calls.end());
            expectExit(calls, Exit::Finished);
            EXPECT_EQ(after.size(), 4u) << "only the clean-up after the stopping row";
        }
    }
}

// Only `height` rows are delivered, the file positions follow the file's
// rows; a height of 0 or less delivers nothing and succeeds; the height is
// read again before every further row.
TEST(LoaderDelivery, HeightDecidesTheRows) {
    Files files;
    for (uint16_t compression : {0, 1}) {
        SCOPED_TRACE(compression);
        const Built b = build(Image{RGB, 3, 6, 4, 8, compression}, 9);
        const std::string path = files.put(b.file);
        for (int32_t height : {6, 2, 0, -4, INT32_MIN}) {
            SCOPED_TRACE(height);
            LoadRun run(height, 24, 12);
            TestKernel kernel;
            EXPECT_EQ(run.load(path), FLT_OK);
            EXPECT_EQ(run.rows.rows, expectedRows(b, std::max(height, 0), 12));
            expectExit(kernel.calls(), Exit::Finished);
            EXPECT_EQ(run.bitmap.format, 76u);
            EXPECT_EQ(run.bitmap.infoHeader.biSize, 40u);
        }
        LoadRun run(6, 24, 12);
        run.rows.onRow = [](BitmapRecord& bitmap, size_t index) {
            if (index == 0) bitmap.height = 3;
        };
        EXPECT_EQ(run.load(path), FLT_OK);
        EXPECT_EQ(run.rows.rows, expectedRows(b, 3, 12));
    }
}

// ---- odd headers ------------------------------------------------------------------------

// The row buffer holds max(bytesPerLine, channels x channelRowBytes) bytes:
// a host line too short for the file's channels loads without fault, and
// its first bytesPerLine bytes are laid out as for a longer line.
TEST(LoaderOddHeaders, HostLineShorterThanTheSpread) {
    struct Case {
        const char* name;
        Image image;
        int32_t bitsPerPixel;
        uint32_t bytesPerLine;
    };
    const Case cases[] = {
        {"RgbIntoNoLine", {RGB, 3, 2, 5, 8, 0}, 24, 0},
        {"RgbRunLengthIntoNoLine", {RGB, 3, 2, 5, 8, 1}, 24, 0},
        {"GreyAlphaInto8Bits", {GREY, 2, 3, 7, 8, 1}, 8, paddedRowBytes(7, 8)},
        {"GreyAlphaRawInto8Bits", {GREY, 2, 3, 7, 8, 0}, 8, paddedRowBytes(7, 8)},
        {"Grey16Into8Bits", {GREY, 1, 3, 7, 16, 0}, 8, paddedRowBytes(7, 8)},
        {"Grey16RunLengthInto8Bits", {GREY, 1, 3, 7, 16, 1}, 8, paddedRowBytes(7, 8)},
    };
    Files files;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Built b = build(c.image, 4);
        LoadRun run(static_cast<int32_t>(c.image.rows), c.bitsPerPixel, c.bytesPerLine);
        TestKernel kernel;
        EXPECT_EQ(run.load(files.put(b.file)), FLT_OK);
        EXPECT_EQ(run.rows.rows, expectedRows(b, c.image.rows, c.bytesPerLine));
        EXPECT_EQ(callsOf(kernel, KERNEL_SERVICE_ALLOC).at(1).args[0], static_cast<intptr_t>(b.spreadBytes()));
        EXPECT_TRUE(kernel.balanced());
    }
}

// Headers the rows cannot stand on end after the record is written, with
// kernelLoadFinished and no block: a channel, row, column or depth count
// out of range, more packed channels than the byte-count positions are
// kept for, or buffers beyond a 32-bit block.
TEST(LoaderOddHeaders, RefusedAfterTheRecord) {
    struct Case {
        const char* name;
        uint16_t channels;
        uint32_t rows;
        uint32_t columns;
        uint16_t depth;
        uint16_t compression;
        uint32_t bytesPerLine;
        int32_t result;
    };
    const Case cases[] = {
        {"NoChannels", 0, 2, 2, 8, 0, 8, FLT_ERR_VARIANT},
        {"NoChannelsRunLength", 0, 2, 2, 8, 1, 8, FLT_ERR_VARIANT},
        {"NegativeChannels", 0xFFFF, 2, 2, 8, 1, 8, FLT_ERR_VARIANT},
        {"NegativeRows", 1, 0xFFFFFFFF, 2, 8, 0, 8, FLT_ERR_VARIANT},
        {"ColumnsBeyondInt32", 1, 2, 0x80000000, 8, 0, 8, FLT_ERR_VARIANT},
        {"NegativeDepth", 1, 2, 2, 0xFFFF, 0, 8, FLT_ERR_VARIANT},
        {"FiftySevenChannelsRunLength", 57, 2, 2, 8, 1, 8, FLT_ERR_VARIANT},
        {"PlaneRowBeyondABlock", 1, 2, 0x7FFFFFFF, 0x7FFF, 0, 8, FLT_ERR_NOMEM},
        {"SpreadBeyondABlock", 3, 2, 0x7FFFFFFF, 8, 1, 8, FLT_ERR_NOMEM},
        {"HostLineBeyondABlock", 3, 2, 2, 8, 0, 0x80000000u, FLT_ERR_NOMEM},
    };
    Files files;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PsdFile f = psdFile(Image{RGB, c.channels, c.rows, c.columns, c.depth, c.compression}, noiseBytes(64, 1));
        LoadRun run(2, 24, c.bytesPerLine);
        TestKernel kernel;
        EXPECT_EQ(run.load(files.put(f)), c.result);
        EXPECT_EQ(kernel.count(KERNEL_SERVICE_ALLOC), 0);
        expectExit(kernel.calls(), Exit::Finished);
        EXPECT_TRUE(run.rows.rows.empty());
        EXPECT_EQ(run.bitmap.format, 76u);
        EXPECT_EQ(run.bitmap.infoHeader.biSize, 40u);
    }
}

// Image-data positions beyond what a 32-bit seek reaches end the load as a
// short read, instead of wrapping to some other place in the file.
TEST(LoaderOddHeaders, PositionsBeyond32Bits) {
    const PsdFile cases[] = {
        // Raw: channel 1's row 0 lies 0x7FFFFFFF x 4 bytes in.
        psdFile(Image{RGB, 3, 0x7FFFFFFF, 4, 8, 0}, noiseBytes(64, 2)),
        // Run-length: the packed rows start after 2 x 0x7FFFFFFF bytes of
        // counts; the wrapped position would be the compression word.
        psdFile(Image{GREY, 1, 0x7FFFFFFF, 1, 8, 1}, {0x00, 0x02, 0x00, 0x02}),
    };
    Files files;
    for (const PsdFile& f : cases) {
        SCOPED_TRACE(f.compression);
        LoadRun run(1, 24, 12);
        TestKernel kernel;
        EXPECT_EQ(run.load(files.put(f)), FLT_ERR_READ);
        EXPECT_TRUE(run.rows.rows.empty());
        for (const RecordedCall& c : callsOf(kernel, KERNEL_SERVICE_SEEK)) EXPECT_GE(c.args[1], 0);
        EXPECT_TRUE(kernel.balanced());
    }
}

// A kernel that gives no block above 1 MB, so that headers asking for huge
// buffers end in FLT_ERR_NOMEM instead of taking the memory.
int32_t FLT_CDECL smallBlocksOnly(void*, const KernelCall* call) {
    return call->service == KERNEL_SERVICE_ALLOC && call->args[0] > (1 << 20) ? 0 : KERNEL_PROCEED;
}

// Extreme header numbers in every combination: each load ends with one of
// the module's results and gives back every handle and block (under the
// sanitizers: without any undefined arithmetic or stray access).
TEST(LoaderOddHeaders, ExtremeHeadersLoadWithoutFault) {
    const uint16_t channelValues[] = {0, 1, 4, 5, 57, 0x7FFF, 0x8000, 0xFFFF};
    const uint32_t rowValues[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    const uint32_t columnValues[] = {0, 3, 0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    const uint16_t depthValues[] = {0, 1, 16, 0x7FFF, 0x8000, 0xFFFF};
    Files files;
    const std::string path = files.dir.path("extreme.psd");
    const int32_t handles = kernelOpenHandleCount();
    const int32_t blocks = kernelLiveBlockCount();
    const KernelMonitor monitor{nullptr, smallBlocksOnly, nullptr};
    kernelSetMonitor(&monitor);
    int loads = 0;
    for (uint16_t channels : channelValues)
        for (uint32_t rows : rowValues)
            for (uint32_t columns : columnValues)
                for (uint16_t depth : depthValues)
                    for (uint16_t compression : {0, 1}) {
                        writeFile(path, buildPsd(psdFile(Image{RGB, channels, rows, columns, depth, compression},
                                                         noiseBytes(48, rows ^ columns))));
                        LoadRun run(2, 32, 16);
                        const int32_t result = run.load(path);
                        const bool known = result == FLT_OK || result == FLT_ROW_UNDECODABLE ||
                                           result == FLT_ERR_READ || result == FLT_ERR_VARIANT ||
                                           result == FLT_ERR_NOMEM;
                        EXPECT_TRUE(known) << result << " for " << channels << " " << rows << " " << columns << " "
                                           << depth << " " << compression;
                        ++loads;
                    }
    kernelSetMonitor(nullptr);
    EXPECT_EQ(kernelOpenHandleCount(), handles);
    EXPECT_EQ(kernelLiveBlockCount(), blocks);
    EXPECT_EQ(loads, 8 * 5 * 6 * 6 * 2);
}

}  // namespace
