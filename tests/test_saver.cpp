// fltSave: the bytes of the four forms, the kernel calls and callbacks in
// their order, results passed through, every failable kernel call failing in
// turn with its clean-up, and the requests the saver refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "interface/kernel.h"
#include "reader/psd_layout.h"
#include "writer/channel_extract.h"
#include "guarded_rows.h"
#include "save_host.h"
#include "small_filesystem.h"
#include "test_kernel.h"
#include "test_support.h"


namespace {

FltSaveFn saveFn() { return filterModule().save; }

uint16_t modeOf(SaveForm form) {
    switch (form) {
        case SaveForm::Bitmap: return PSD_MODE_BITMAP;
        case SaveForm::Grey: return PSD_MODE_GREYSCALE;
        case SaveForm::Indexed: return PSD_MODE_INDEXED;
        case SaveForm::Rgb: return PSD_MODE_RGB;
    }
    return 0xFFFF;
}

// Expected packed rows come from the test's own encoder, never the module's.
Bytes packRow(const Bytes& row) { return packRowAsWritten(row); }

// The packed rows a file of this host should hold, packed[c][r].
std::vector<std::vector<Bytes>> expectedPackedRows(const SaveHost& host) {
    std::vector<std::vector<Bytes>> packed(saveFormChannels(host.form));
    for (int32_t c = 0; c < saveFormChannels(host.form); ++c) {
        for (int32_t r = 0; r < host.prepared.height; ++r) packed[c].push_back(packRow(host.fileChannelRow(r, c)));
    }
    return packed;
}

// The whole file the host's image should give, laid out by the test's own
// builder (header, palette, empty sections, compression 1, table, rows).
Bytes expectedFile(const SaveHost& host, uint16_t mode) {
    PsdFile f;
    f.channels = static_cast<uint16_t>(saveFormChannels(host.form));
    f.rows = static_cast<uint32_t>(host.prepared.height);
    f.columns = static_cast<uint32_t>(host.prepared.width);
    f.depth = host.form == SaveForm::Bitmap ? 1 : 8;
    f.mode = mode;
    if (mode == PSD_MODE_INDEXED) {
        f.colorData.resize(768);
        for (int32_t i = 0; i < 256; ++i) {
            f.colorData[i] = host.tableEntry(i).red;
            f.colorData[256 + i] = host.tableEntry(i).green;
            f.colorData[512 + i] = host.tableEntry(i).blue;
        }
    }
    f.compression = 1;
    f.imageData = packedImageData(expectedPackedRows(host));
    return buildPsd(f);
}
Bytes expectedFile(const SaveHost& host) { return expectedFile(host, modeOf(host.form)); }

uint16_t be16(const Bytes& b, size_t at) { return psdGet16(b.data() + at); }
uint32_t be32(const Bytes& b, size_t at) { return psdGet32(b.data() + at); }

// A file cut short by a failure: no longer than the complete file, and each
// byte either as the complete file has it or still zero (a table slot or a
// gap not yet written).
void expectPrefixOf(const Bytes& partial, const Bytes& complete, const std::string& what) {
    EXPECT_LE(partial.size(), complete.size()) << what;
    for (size_t i = 0; i < partial.size() && i < complete.size(); ++i) {
        if (partial[i] != complete[i] && partial[i] != 0) {
            ADD_FAILURE() << what << ": byte " << i << " is " << int(partial[i]) << ", not " << int(complete[i]);
            return;
        }
    }
}

class SaverTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.path("saved.psd");
};

// ---- the bytes of written files ------------------------------------------------

TEST_F(SaverTest, RgbFiveByTwoHasTheDocumentedLayout) {
    SaveHost host(SaveForm::Rgb, 5, 2);
    host.fill(Content::Noise, 3);
    ASSERT_EQ(host.save(saveFn(), path), FLT_OK);
    const Bytes file = readFile(path);
    ASSERT_GE(file.size(), 52u);

    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "8BPS");
    EXPECT_EQ(be16(file, 4), 1);
    EXPECT_EQ(Bytes(file.begin() + 6, file.begin() + 12), Bytes(6, 0));
    EXPECT_EQ(be16(file, 12), 3);   // channels
    EXPECT_EQ(be32(file, 14), 2u);  // rows
    EXPECT_EQ(be32(file, 18), 5u);  // columns
    EXPECT_EQ(be16(file, 22), 8);   // depth
    EXPECT_EQ(be16(file, 24), PSD_MODE_RGB);
    EXPECT_EQ(be32(file, 26), 0u);
    EXPECT_EQ(Bytes(file.begin() + 30, file.begin() + 38), Bytes(8, 0));
    EXPECT_EQ(be16(file, 38), 1);

    // Six counts at 40..51, channel by channel; the rows follow from 52 in
    // the same order, each where the one before ended.
    size_t at = 52;
    for (int32_t c = 0; c < 3; ++c) {
        for (int32_t r = 0; r < 2; ++r) {
            const Bytes expected = packRow(host.fileChannelRow(r, c));
            const uint16_t n = be16(file, 40 + 2 * (c * 2 + r));
            ASSERT_EQ(size_t{n}, expected.size()) << "channel " << c << " row " << r;
            ASSERT_LE(at + n, file.size());
            EXPECT_EQ(Bytes(file.begin() + at, file.begin() + at + n), expected) << "channel " << c << " row " << r;
            at += n;
        }
    }
    EXPECT_EQ(file.size(), at);
}

TEST_F(SaverTest, IndexedThreeByTwoHasItsPaletteAndTableAt808) {
    SaveHost host(SaveForm::Indexed, 3, 2);
    host.fill(Content::Noise, 4);
    ASSERT_EQ(host.save(saveFn(), path), FLT_OK);
    const Bytes file = readFile(path);
    ASSERT_GE(file.size(), 812u);

    EXPECT_EQ(be16(file, 12), 1);
    EXPECT_EQ(be16(file, 22), 8);
    EXPECT_EQ(be16(file, 24), PSD_MODE_INDEXED);
    EXPECT_EQ(be32(file, 26), 768u);
    for (int32_t i = 0; i < 256; ++i) {
        EXPECT_EQ(file[30 + i], host.tableEntry(i).red) << i;
        EXPECT_EQ(file[286 + i], host.tableEntry(i).green) << i;
        EXPECT_EQ(file[542 + i], host.tableEntry(i).blue) << i;
    }
    EXPECT_EQ(Bytes(file.begin() + 798, file.begin() + 806), Bytes(8, 0));
    EXPECT_EQ(be16(file, 806), 1);
    const Bytes row0 = packRow(host.fileChannelRow(0, 0));
    const Bytes row1 = packRow(host.fileChannelRow(1, 0));
    EXPECT_EQ(size_t{be16(file, 808)}, row0.size());
    EXPECT_EQ(size_t{be16(file, 810)}, row1.size());
    Bytes rows = row0;
    rows.insert(rows.end(), row1.begin(), row1.end());
    EXPECT_EQ(Bytes(file.begin() + 812, file.end()), rows);
}

// Rows packed as literal bytes, written out by hand: each is the one row of
// a greyscale image, its count at 40 and its packets from 42 on.
TEST_F(SaverTest, RowsPackToTheHandWrittenPackets) {
    auto range = [](int from, int count) {
        Bytes b;
        for (int i = 0; i < count; ++i) b.push_back(static_cast<uint8_t>(from + i));
        return b;
    };
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes b;
        for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
        return b;
    };
    struct Case {
        const char* name;
        Bytes row;
        Bytes packed;
    };
    const std::vector<Case> cases = {
        {"one byte", {0x41}, {0x00, 0x41}},
        {"a pair is a literal", {0x41, 0x41}, {0x01, 0x41, 0x41}},
        {"pair then run", {0x41, 0x41, 0x42, 0x42, 0x42}, {0x01, 0x41, 0x41, 0xFE, 0x42}},
        {"literal, run, literal", {0x41, 0x42, 0x43, 0x43, 0x43, 0x43, 0x44},
         {0x01, 0x41, 0x42, 0xFD, 0x43, 0x00, 0x44}},
        {"run then literal", {0x41, 0x41, 0x41, 0x42}, {0xFE, 0x41, 0x00, 0x42}},
        {"pairs", {1, 1, 2, 2, 3, 3}, {0x05, 1, 1, 2, 2, 3, 3}},
        {"200 equal bytes", Bytes(200, 7), {0x82, 7, 0xB8, 7}},
        {"128 equal bytes", Bytes(128, 5), {0x82, 5, 0x00, 5}},
        {"130 rising bytes", range(0, 130), join({{0x7E}, range(0, 127), {0x02, 0x7F, 0x80, 0x81}})},
        {"full literal then run", join({range(1, 127), {9, 9, 9}}), join({{0x7E}, range(1, 127), {0xFE, 9}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SaveHost host(SaveForm::Grey, static_cast<int32_t>(c.row.size()), 1);
        std::copy(c.row.begin(), c.row.end(), host.image.begin());
        ASSERT_EQ(host.save(saveFn(), path), FLT_OK);
        const Bytes file = readFile(path);
        ASSERT_EQ(file.size(), 42 + c.packed.size());
        EXPECT_EQ(be16(file, 40), c.packed.size());
        EXPECT_EQ(Bytes(file.begin() + 42, file.end()), c.packed);
    }
}

struct LayoutCase {
    SaveForm form;
    int32_t width;
    int32_t height;
    Content content;
    bool blackFirst;
    uint32_t rowOrder;
};

// Every form, byte for byte against the test's own layout, including
// inverted 1-bit rows, bottom-up sources and a zero width; every byte of
// the records that the saver does not read holds a sentinel.
TEST_F(SaverTest, EveryFormMatchesTheExpectedBytes) {
    const std::vector<LayoutCase> cases = {
        {SaveForm::Bitmap, 1, 1, Content::Noise, false, 0},
        {SaveForm::Bitmap, 4, 3, Content::Noise, false, 0},
        {SaveForm::Bitmap, 10, 4, Content::Photo, true, 0},
        {SaveForm::Bitmap, 33, 5, Content::Noise, true, ROW_ORDER_BOTTOM_UP},
        {SaveForm::Grey, 1, 1, Content::Flat, false, 0},
        {SaveForm::Grey, 300, 7, Content::Photo, false, 0},
        {SaveForm::Grey, 17, 6, Content::Noise, false, ROW_ORDER_BOTTOM_UP},
        {SaveForm::Grey, 0, 2, Content::Flat, false, 0},
        {SaveForm::Indexed, 130, 3, Content::Photo, false, 0},
        {SaveForm::Indexed, 9, 4, Content::Noise, false, 1},
        {SaveForm::Rgb, 1, 1, Content::Noise, false, 0},
        {SaveForm::Rgb, 200, 5, Content::Photo, false, 0},
        {SaveForm::Rgb, 31, 3, Content::Flat, false, ROW_ORDER_BOTTOM_UP},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(std::string(saveFormName(c.form)) + " " + std::to_string(c.width) + "x" +
                     std::to_string(c.height) + (c.blackFirst ? " black first" : "") + " order " +
                     std::to_string(c.rowOrder));
        SaveHost host(c.form, c.width, c.height);
        host.fill(c.content, static_cast<uint32_t>(c.width * 31 + c.height));
        if (c.blackFirst) host.blackFirst();
        host.source.rowOrder = c.rowOrder;
        // The source's width is not the saver's to read: a negative sentinel.
        ASSERT_LT(host.source.width, 0);
        ASSERT_EQ(host.save(saveFn(), path), FLT_OK);
        const Bytes file = readFile(path);
        const Bytes expected = expectedFile(host);
        EXPECT_EQ(file.size(), expected.size());
        EXPECT_TRUE(file == expected);
    }
}

// The red byte of entry 0 alone decides: 255 keeps the rows, anything else
// complements the row's bytes, the bits past the last pixel included; the
// rest of the line never reaches the file and is left alone.
TEST_F(SaverTest, OneBitRowsAreInvertedUnlessEntryZeroIsRedWhite) {
    struct Entry {
        RgbQuad entry0;
        bool inverted;
    };
    const std::vector<Entry> cases = {
        {{255, 255, 255, 0}, false},
        {{0, 0, 0, 0}, true},
        {{17, 0, 255, 0}, false},  // blue 17, green 0, red 255
        {{255, 255, 254, 0}, true},
    };
    for (const Entry& c : cases) {
        SCOPED_TRACE("red " + std::to_string(c.entry0.red) + " inverted " + std::to_string(c.inverted));
        SaveHost host(SaveForm::Bitmap, 10, 3);  // 2 bytes of pixels in 4-byte lines
        host.fill(Content::Noise, 11);
        host.prepared.colorTable[0] = c.entry0;
        ASSERT_EQ(host.save(saveFn(), path), FLT_OK);

        const Bytes file = readFile(path);
        const size_t line = host.prepared.bytesPerLine;
        size_t at = 40 + 2 * 3;
        for (int32_t r = 0; r < 3; ++r) {
            Bytes row(host.image.begin() + r * line, host.image.begin() + r * line + 2);
            if (c.inverted) {
                for (uint8_t& b : row) b = static_cast<uint8_t>(~b);
            }
            const Bytes packed = packRow(row);
            ASSERT_LE(at + packed.size(), file.size());
            EXPECT_EQ(Bytes(file.begin() + at, file.begin() + at + packed.size()), packed) << "row " << r;
            at += packed.size();
        }
        // The host's buffer holds the last row as the saver left it.
        for (size_t b = 0; b < host.rowBuffer.size(); ++b) {
            const uint8_t fetched = b < line ? host.image[2 * line + b] : 0xEE;
            const uint8_t expected = c.inverted && b < 2 ? static_cast<uint8_t>(~fetched) : fetched;
            EXPECT_EQ(host.rowBuffer[b], expected) << "buffer byte " << b;
        }
    }
}

// kernelIsGreyTable on the prepared bitmap picks the 8-bit form; a grey
// ramp that the kernel does not confirm goes out as indexed.
TEST_F(SaverTest, EightBitFormFollowsTheGreyTableTest) {
    struct Case {
        SaveForm table;
        bool failGreyTest;
        uint16_t mode;
        uint32_t colorDataLength;
    };
    const std::vector<Case> cases = {
        {SaveForm::Grey, false, PSD_MODE_GREYSCALE, 0},
        {SaveForm::Indexed, false, PSD_MODE_INDEXED, 768},
        {SaveForm::Grey, true, PSD_MODE_INDEXED, 768},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(saveFormName(c.table)) + (c.failGreyTest ? " grey test failing" : ""));
        SaveHost host(c.table, 6, 2);
        host.fill(Content::Photo, 5);
        TestKernel tk;
        if (c.failGreyTest) tk.failService(KERNEL_SERVICE_IS_GREY_TABLE, 1);
        ASSERT_EQ(host.save(saveFn(), path), FLT_OK);
        ASSERT_EQ(tk.count(KERNEL_SERVICE_IS_GREY_TABLE), 1);
        EXPECT_EQ(tk.calls()[2].service, KERNEL_SERVICE_IS_GREY_TABLE);
        EXPECT_EQ(tk.calls()[2].args[0], reinterpret_cast<intptr_t>(&host.prepared));
        const Bytes file = readFile(path);
        ASSERT_GE(file.size(), 40u);
        EXPECT_EQ(be16(file, 24), c.mode);
        EXPECT_EQ(be32(file, 26), c.colorDataLength);
        EXPECT_TRUE(file == expectedFile(host, c.mode));
    }
}

// ---- kernel calls and callbacks ------------------------------------------------------

struct ExpectedCall {
    int32_t service;
    intptr_t arg1;  // checked unless ANY
    intptr_t arg2;
};
constexpr intptr_t ANY = INTPTR_MIN;

std::vector<ExpectedCall> expectedCalls(const SaveHost& host) {
    const bool indexed = host.form == SaveForm::Indexed;
    std::vector<ExpectedCall> calls = {{KERNEL_SERVICE_ALLOC, ANY, ANY},
                                       {KERNEL_SERVICE_OPEN, KERNEL_OPEN_CREATE, KERNEL_PERMISSION_WRITE}};
    if (saveFormBits(host.form) == 8) calls.push_back({KERNEL_SERVICE_IS_GREY_TABLE, ANY, ANY});
    calls.push_back({KERNEL_SERVICE_WRITE, ANY, 30});
    if (indexed) {
        calls.push_back({KERNEL_SERVICE_ALLOC, ANY, ANY});
        calls.push_back({KERNEL_SERVICE_SEEK, 30, KERNEL_SEEK_SET});
        calls.push_back({KERNEL_SERVICE_WRITE, ANY, 768});
        calls.push_back({KERNEL_SERVICE_FREE, ANY, ANY});
    }
    calls.push_back({KERNEL_SERVICE_WRITE, ANY, 8});
    calls.push_back({KERNEL_SERVICE_WRITE, ANY, 2});
    calls.push_back({KERNEL_SERVICE_SEEK, 0, KERNEL_SEEK_CUR});
    const intptr_t start = indexed ? 808 : 40;
    intptr_t table = start;
    const auto packed = expectedPackedRows(host);
    intptr_t data = start + 2 * static_cast<intptr_t>(packed.size()) * host.prepared.height;
    for (const auto& channel : packed) {
        for (const Bytes& row : channel) {
            calls.push_back({KERNEL_SERVICE_SEEK, data, KERNEL_SEEK_SET});
            calls.push_back({KERNEL_SERVICE_WRITE, ANY, static_cast<intptr_t>(row.size())});
            calls.push_back({KERNEL_SERVICE_SEEK, table, KERNEL_SEEK_SET});
            calls.push_back({KERNEL_SERVICE_WRITE, ANY, 2});
            data += static_cast<intptr_t>(row.size());
            table += 2;
        }
    }
    calls.push_back({KERNEL_SERVICE_CLOSE, ANY, ANY});
    calls.push_back({KERNEL_SERVICE_FREE, ANY, ANY});
    return calls;
}

TEST_F(SaverTest, KernelCallsFollowTheSaveSteps) {
    for (SaveForm form : {SaveForm::Bitmap, SaveForm::Grey, SaveForm::Indexed, SaveForm::Rgb}) {
        SCOPED_TRACE(saveFormName(form));
        SaveHost host(form, 13, 3);
        host.fill(Content::Photo, 8);
        TestKernel tk;
        size_t releaseAt = 0;
        host.onRelease = [&] { releaseAt = tk.calls().size(); };
        ASSERT_EQ(host.save(saveFn(), path), FLT_OK);

        const std::vector<ExpectedCall> expected = expectedCalls(host);
        const std::vector<RecordedCall>& calls = tk.calls();
        ASSERT_EQ(calls.size(), expected.size());
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].service, expected[i].service) << "call " << i;
            EXPECT_TRUE(expected[i].arg1 == ANY || calls[i].args[1] == expected[i].arg1) << "call " << i;
            EXPECT_TRUE(expected[i].arg2 == ANY || calls[i].args[2] == expected[i].arg2) << "call " << i;
        }
        const int32_t w = host.prepared.width;
        EXPECT_EQ(calls[0].args[0], form == SaveForm::Bitmap ? (2 * (w + 7)) / 8 : 2 * w);
        EXPECT_EQ(calls[1].fileName, path);
        // The file's handle throughout; the encode buffer for every row, and
        // freed last, after the close and releaseSource.
        for (const RecordedCall& c : calls) {
            if (c.service == KERNEL_SERVICE_WRITE || c.service == KERNEL_SERVICE_SEEK ||
                c.service == KERNEL_SERVICE_CLOSE) {
                EXPECT_EQ(c.args[0], calls[1].result);
            }
        }
        EXPECT_EQ(calls.back().args[0], calls[0].result);
        EXPECT_EQ(releaseAt, calls.size() - 1);
        EXPECT_TRUE(tk.balanced());
    }
}

TEST_F(SaverTest, CallbacksGetTheirArgumentsInOrder) {
    SaveHost host(SaveForm::Grey, 4, 2);
    host.fill(Content::Noise, 9);
    ASSERT_EQ(host.save(saveFn(), path), FLT_OK);

    ASSERT_EQ(host.prepares.size(), 1u);
    const PrepareCall& p = host.prepares[0];
    EXPECT_EQ(p.bitmap, &host.source);
    EXPECT_EQ(p.bitsPerPixel, 8);
    EXPECT_EQ(p.flagsAddress, &host.request.flags);
    EXPECT_EQ(p.flags, HOST_INITIAL_FLAGS);
    EXPECT_EQ(p.rowsAtOnce, 1);
    EXPECT_EQ(p.passValue1, HOST_PASS_VALUE1);
    EXPECT_EQ(p.passValue2, HOST_PASS_VALUE2);
    // The slots are cleared before prepareSource sees them.
    EXPECT_EQ(p.preparedOnEntry, nullptr);
    EXPECT_EQ(p.rowBufferOnEntry, nullptr);
    EXPECT_EQ(p.stateOnEntry, 0u);

    ASSERT_EQ(host.fetches.size(), 2u);
    for (size_t i = 0; i < host.fetches.size(); ++i) {
        const FetchCall& f = host.fetches[i];
        EXPECT_EQ(f.bitmap, &host.source);
        EXPECT_EQ(f.prepared, &host.prepared);
        EXPECT_EQ(f.rowBuffer, host.rowBuffer.data());
        EXPECT_EQ(f.row, static_cast<int32_t>(i));
        EXPECT_EQ(f.rowCount, 1);
        EXPECT_EQ(f.flags, HOST_INITIAL_FLAGS);
        EXPECT_EQ(f.passValue1, HOST_PASS_VALUE1);
        EXPECT_EQ(f.passValue2, HOST_PASS_VALUE2);
    }

    ASSERT_EQ(host.releases.size(), 1u);
    const ReleaseCall& r = host.releases[0];
    EXPECT_EQ(r.bitmap, &host.source);
    EXPECT_EQ(r.preparedSlot, p.preparedSlot);
    EXPECT_EQ(r.flagsAddress, &host.request.flags);
    EXPECT_EQ(r.rowSlot, p.rowSlot);
    EXPECT_EQ(r.stateSlot, p.stateSlot);
    EXPECT_EQ(r.prepared, &host.prepared);
    EXPECT_EQ(r.rowBuffer, host.rowBuffer.data());
    EXPECT_EQ(r.state, HOST_SOURCE_STATE);
}

TEST_F(SaverTest, RowsAreFetchedChannelByChannelInRowOrder) {
    struct Case {
        SaveForm form;
        int32_t height;
        uint32_t rowOrder;
        std::vector<int32_t> rows;
    };
    const std::vector<Case> cases = {
        {SaveForm::Grey, 3, ROW_ORDER_TOP_DOWN, {0, 1, 2}},
        {SaveForm::Grey, 3, ROW_ORDER_BOTTOM_UP, {2, 1, 0}},
        {SaveForm::Bitmap, 3, 1, {0, 1, 2}},
        {SaveForm::Rgb, 2, ROW_ORDER_TOP_DOWN, {0, 1, 0, 1, 0, 1}},
        {SaveForm::Rgb, 3, ROW_ORDER_BOTTOM_UP, {2, 1, 0, 2, 1, 0, 2, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(saveFormName(c.form)) + " order " + std::to_string(c.rowOrder));
        SaveHost host(c.form, 5, c.height);
        host.fill(Content::Noise, 1);
        host.source.rowOrder = c.rowOrder;
        ASSERT_EQ(host.save(saveFn(), path), FLT_OK);
        std::vector<int32_t> rows;
        for (const FetchCall& f : host.fetches) rows.push_back(f.row);
        EXPECT_EQ(rows, c.rows);
    }
}

// The request's flags are read again for every fetch; bit 0x400 is set for a
// 24-bit source saved at 24 bits, after prepareSource, and stays set.
TEST_F(SaverTest, FlagsReachEveryFetchAndMarkTwentyFourToTwentyFour) {
    struct Case {
        SaveForm form;
        int32_t sourceBits;
        bool marked;
    };
    const std::vector<Case> cases = {
        {SaveForm::Rgb, 24, true},
        {SaveForm::Rgb, 8, false},
        {SaveForm::Grey, 24, false},
        {SaveForm::Bitmap, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(saveFormName(c.form)) + " from " + std::to_string(c.sourceBits));
        SaveHost host(c.form, 3, 2);
        host.source.bitsPerPixel = c.sourceBits;
        host.flagsStepOnFetch = 0x10000;
        ASSERT_EQ(host.save(saveFn(), path), FLT_OK);
        const uint32_t mark = c.marked ? SAVE_FLAG_24_TO_24 : 0;
        EXPECT_EQ(host.prepares[0].flags, HOST_INITIAL_FLAGS);
        for (size_t i = 0; i < host.fetches.size(); ++i) {
            EXPECT_EQ(host.fetches[i].flags, (HOST_INITIAL_FLAGS | mark) + 0x10000 * i) << "fetch " << i;
        }
        const uint32_t final = (HOST_INITIAL_FLAGS | mark) + 0x10000 * static_cast<uint32_t>(host.fetches.size());
        EXPECT_EQ(host.releases[0].flags, final);
        EXPECT_EQ(host.request.flags, final);
    }
}

TEST_F(SaverTest, TwentyFourToTwentyFourMarkStaysAfterALaterFailure) {
    SaveHost host(SaveForm::Rgb, 3, 2);
    TestKernel tk;
    tk.failService(KERNEL_SERVICE_OPEN, 1);
    EXPECT_EQ(host.save(saveFn(), path), FLT_ERR_CREATE);
    EXPECT_EQ(host.request.flags, HOST_INITIAL_FLAGS | SAVE_FLAG_24_TO_24);

    SaveHost refused(SaveForm::Rgb, 3, 2);
    refused.prepareResult = 0;
    EXPECT_EQ(refused.save(saveFn(), path), 0);
    EXPECT_EQ(refused.request.flags, HOST_INITIAL_FLAGS);
}

// ---- results of the callbacks -------------------------------------------------------

TEST_F(SaverTest, PrepareSourceFailureIsReturnedAfterReleaseSource) {
    for (int32_t value : {0, -3, -27, INT32_MIN}) {
        SCOPED_TRACE(value);
        SaveHost host(SaveForm::Rgb, 4, 4);
        host.prepareResult = value;
        TestKernel tk;
        EXPECT_EQ(host.save(saveFn(), path), value);
        EXPECT_EQ(host.releases.size(), 1u);
        EXPECT_TRUE(host.fetches.empty());
        EXPECT_TRUE(tk.calls().empty());
        EXPECT_FALSE(fileExists(path));
        // The slots reach releaseSource cleared, as prepareSource left them.
        EXPECT_EQ(host.releases[0].prepared, nullptr);
        EXPECT_EQ(host.releases[0].rowBuffer, nullptr);
        EXPECT_EQ(host.releases[0].state, 0u);
    }
}

// With no rows the file holds the header up to the compression word and the
// result is what prepareSource returned.
TEST_F(SaverTest, EmptySourceReturnsThePrepareSourceResult) {
    for (SaveForm form : {SaveForm::Bitmap, SaveForm::Grey, SaveForm::Indexed, SaveForm::Rgb}) {
        SCOPED_TRACE(saveFormName(form));
        SaveHost host(form, 7, 0);
        host.prepareResult = 5;
        EXPECT_EQ(host.save(saveFn(), path), 5);
        EXPECT_TRUE(host.fetches.empty());
        EXPECT_EQ(host.releases.size(), 1u);
        const Bytes file = readFile(path);
        EXPECT_EQ(file.size(), form == SaveForm::Indexed ? 808u : 40u);
        EXPECT_TRUE(file == expectedFile(host));
    }
}

TEST_F(SaverTest, FetchRowsResultStopsTheSaveAndIsReturned) {
    struct Case {
        SaveForm form;
        int failAt;
        int32_t value;
    };
    const std::vector<Case> cases = {
        {SaveForm::Grey, 1, 0},   // the second row: one row and one count written
        {SaveForm::Grey, 0, 2},
        {SaveForm::Rgb, 4, -5},   // channel 1, row 1
        {SaveForm::Bitmap, 2, INT32_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(saveFormName(c.form)) + " fails at fetch " + std::to_string(c.failAt));
        SaveHost host(c.form, 40, 3);
        host.fill(Content::Photo, 2);
        host.failFetchAt = c.failAt;
        host.fetchFailure = c.value;
        TestKernel tk;
        size_t releaseAt = 0;
        host.onRelease = [&] { releaseAt = tk.calls().size(); };
        EXPECT_EQ(host.save(saveFn(), path), c.value);
        EXPECT_EQ(host.fetches.size(), static_cast<size_t>(c.failAt + 1));
        EXPECT_EQ(host.releases.size(), 1u);
        ASSERT_GE(releaseAt, 1u);
        EXPECT_EQ(tk.calls()[releaseAt - 1].service, KERNEL_SERVICE_CLOSE);
        EXPECT_EQ(releaseAt, tk.calls().size() - 1);
        EXPECT_EQ(tk.calls().back().service, KERNEL_SERVICE_FREE);
        EXPECT_TRUE(tk.balanced());

        // The rows before the failing fetch are in place with their counts;
        // the later slots of the table were never written.
        const Bytes file = readFile(path);
        const Bytes complete = expectedFile(host);
        expectPrefixOf(file, complete, "partial file");
        const int32_t rows = c.failAt;
        const size_t tableEnd = 40 + 2 * 3 * static_cast<size_t>(saveFormChannels(c.form));
        size_t dataEnd = tableEnd;
        for (int32_t k = 0; k < rows; ++k) dataEnd += be16(complete, 40 + 2 * k);
        EXPECT_EQ(file.size(), rows == 0 ? 40u : dataEnd);
        for (size_t at = 40 + 2 * rows; at < tableEnd && at < file.size(); ++at) EXPECT_EQ(file[at], 0) << at;
        for (size_t at = 40; at < 40 + 2 * static_cast<size_t>(rows); ++at) EXPECT_EQ(file[at], complete[at]);
    }
}

// ---- refused requests --------------------------------------------------------------

TEST_F(SaverTest, UnsupportedDepthIsRefusedBeforeAnything) {
    for (int32_t bits : {0, 2, 4, 16, 32, -1, 25}) {
        SCOPED_TRACE(bits);
        SaveHost host(SaveForm::Rgb, 2, 2);
        host.bitsPerPixel = bits;
        TestKernel tk;
        EXPECT_EQ(host.save(saveFn(), path), FLT_ERR_DEPTH);
        EXPECT_EQ(host.save(saveFn(), nullptr), FLT_ERR_DEPTH);
        EXPECT_TRUE(host.prepares.empty());
        EXPECT_TRUE(host.releases.empty());
        EXPECT_TRUE(tk.calls().empty());
        EXPECT_FALSE(fileExists(path));
    }
}

TEST_F(SaverTest, MissingFileNameIsRefusedBeforeAnyCallback) {
    SaveHost host(SaveForm::Grey, 2, 2);
    TestKernel tk;
    EXPECT_EQ(host.save(saveFn(), nullptr), FLT_ERR_NONAME);
    EXPECT_TRUE(host.prepares.empty());
    EXPECT_TRUE(host.releases.empty());
    EXPECT_TRUE(tk.calls().empty());
}

// Requests whose prepared bitmap the file cannot describe end after
// releaseSource, before any kernel call and with no file.
TEST_F(SaverTest, InconsistentPreparedBitmapsAreRefused) {
    struct Case {
        const char* name;
        SaveForm form;
        std::function<void(SaveHost&)> change;
        int32_t result;
    };
    const std::vector<Case> cases = {
        {"prepared height above the source's", SaveForm::Grey, [](SaveHost& h) { h.prepared.height = 3; },
         FLT_ERR_WRITE},
        {"prepared height below the source's", SaveForm::Rgb, [](SaveHost& h) { h.prepared.height = 1; },
         FLT_ERR_WRITE},
        {"negative prepared width", SaveForm::Bitmap, [](SaveHost& h) { h.prepared.width = -8; }, FLT_ERR_WRITE},
        {"negative heights", SaveForm::Grey,
         [](SaveHost& h) { h.prepared.height = h.source.height = -1; }, FLT_ERR_WRITE},
        {"1-bit line shorter than the row's bytes", SaveForm::Bitmap, [](SaveHost& h) { h.prepared.bytesPerLine = 0; },
         FLT_ERR_WRITE},
        {"8-bit line shorter than the width", SaveForm::Indexed, [](SaveHost& h) { h.prepared.bytesPerLine = 5; },
         FLT_ERR_WRITE},
        {"24-bit line shorter than three bytes a pixel", SaveForm::Rgb,
         [](SaveHost& h) { h.prepared.bytesPerLine = 17; }, FLT_ERR_WRITE},
        {"byte-count table past 32 bits", SaveForm::Grey,
         [](SaveHost& h) { h.prepared.height = h.source.height = INT32_MAX / 2; }, FLT_ERR_WRITE},
        {"RGB byte-count table past 32 bits", SaveForm::Rgb,
         [](SaveHost& h) { h.prepared.height = h.source.height = 400000000; }, FLT_ERR_WRITE},
        {"encode buffer past 32 bits", SaveForm::Indexed,
         [](SaveHost& h) {
             h.prepared.width = INT32_MAX;
             h.prepared.bytesPerLine = UINT32_MAX;
             h.prepared.height = h.source.height = 0;
         },
         FLT_ERR_NOMEM},
        {"no prepared bitmap", SaveForm::Rgb, [](SaveHost& h) { h.handOutPrepared = false; }, FLT_ERR_NOMEM},
        {"no row buffer", SaveForm::Bitmap, [](SaveHost& h) { h.handOutRowBuffer = false; }, FLT_ERR_NOMEM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SaveHost host(c.form, 6, 2);
        c.change(host);
        TestKernel tk;
        EXPECT_EQ(host.save(saveFn(), path), c.result);
        EXPECT_EQ(host.prepares.size(), 1u);
        EXPECT_EQ(host.releases.size(), 1u);
        EXPECT_TRUE(host.fetches.empty());
        EXPECT_TRUE(tk.calls().empty());
        EXPECT_FALSE(fileExists(path));
        EXPECT_EQ(host.request.flags & SAVE_FLAG_24_TO_24, c.form == SaveForm::Rgb ? SAVE_FLAG_24_TO_24 : 0u);
    }
}

// The saver touches no byte of the host's row buffer past what is packed
// from it: the row's bytes for 1 bit (inversion included), the width for 8
// bits, three bytes a pixel for 24. Each buffer here ends where readable
// memory ends, so a byte past it faults; a line longer than the buffer, and
// one that grows after the first fetch, move no bound. A line one byte
// shorter than the row is refused before anything is fetched.
TEST_F(SaverTest, RowBufferEndingAtAGuardPageIsEnough) {
    struct Case {
        const char* name;
        SaveForm form;
        int32_t width;
        bool blackFirst;
        int64_t lineBeyondTheRow;
        bool lineGrows;
        int32_t result;
    };
    const std::vector<Case> cases = {
        {"bitmap", SaveForm::Bitmap, 13, false, 0, false, FLT_OK},
        {"bitmap inverted, line longer than the buffer", SaveForm::Bitmap, 13, true, 61, false, FLT_OK},
        {"bitmap inverted, line grown after the first fetch", SaveForm::Bitmap, 13, true, 0, true, FLT_OK},
        {"bitmap inverted, whole bytes", SaveForm::Bitmap, 16, true, 0, false, FLT_OK},
        {"bitmap, line one byte short", SaveForm::Bitmap, 13, false, -1, false, FLT_ERR_WRITE},
        {"grey", SaveForm::Grey, 13, false, 0, false, FLT_OK},
        {"grey, a row of one whole page", SaveForm::Grey, 4096, false, 0, false, FLT_OK},
        {"grey, line one byte short", SaveForm::Grey, 13, false, -1, false, FLT_ERR_WRITE},
        {"indexed, line longer than the buffer", SaveForm::Indexed, 13, false, 100, false, FLT_OK},
        {"rgb", SaveForm::Rgb, 13, false, 0, false, FLT_OK},
        {"rgb, line grown after the first fetch", SaveForm::Rgb, 13, false, 0, true, FLT_OK},
        {"rgb, line one byte short", SaveForm::Rgb, 13, false, -1, false, FLT_ERR_WRITE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(path.c_str());
        SaveHost host(c.form, c.width, 4);
        host.fill(Content::Photo, 17);
        if (c.blackFirst) host.blackFirst();
        const size_t rowInput = c.form == SaveForm::Bitmap
                                    ? (static_cast<size_t>(c.width) + 7) / 8
                                    : static_cast<size_t>(c.width) * static_cast<size_t>(saveFormChannels(c.form));
        const size_t handed = static_cast<size_t>(static_cast<int64_t>(rowInput) + std::min<int64_t>(c.lineBeyondTheRow, 0));
        GuardedRowBuffer guarded(handed, 0xEE);
        host.handedRowBuffer = guarded.data();
        host.handedRowBytes = handed;
        host.prepared.bytesPerLine = static_cast<uint32_t>(static_cast<int64_t>(rowInput) + c.lineBeyondTheRow);
        if (c.lineGrows) host.onFetch = [&host](int) { host.prepared.bytesPerLine = 0x7FFFFFF0u; };
        EXPECT_EQ(host.save(saveFn(), path), c.result);
        if (c.result == FLT_OK) {
            EXPECT_TRUE(readFile(path) == expectedFile(host));
        } else {
            EXPECT_TRUE(host.fetches.empty());
            EXPECT_FALSE(fileExists(path));
        }
        EXPECT_EQ(host.releases.size(), 1u);
    }
}

// A packed row must fit its signed 16-bit count: a row that packs to more
// than 32767 bytes ends the save before it is written; wide rows that pack
// small, and a row that packs to exactly 32767, are saved.
TEST_F(SaverTest, PackedRowsLongerThanTheCountLimitEndTheSave) {
    struct Case {
        SaveForm form;
        int32_t width;
        bool flat;
        int32_t result;
        uint16_t firstCount;
    };
    const std::vector<Case> cases = {
        {SaveForm::Grey, 32511, false, FLT_OK, 32767},
        {SaveForm::Grey, 32512, false, FLT_ERR_WRITE, 0},
        {SaveForm::Rgb, 40000, false, FLT_ERR_WRITE, 0},
        {SaveForm::Grey, 100000, true, FLT_OK, 2 * 788},
        {SaveForm::Bitmap, 8 * 32511, false, FLT_OK, 32767},
        {SaveForm::Bitmap, 8 * 32512, false, FLT_ERR_WRITE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(saveFormName(c.form)) + " " + std::to_string(c.width));
        SaveHost host(c.form, c.width, 2);
        for (size_t i = 0; i < host.image.size(); ++i) host.image[i] = c.flat ? 0x3C : static_cast<uint8_t>(i % 251);
        TestKernel tk;
        EXPECT_EQ(host.save(saveFn(), path), c.result);
        EXPECT_TRUE(tk.balanced());
        const Bytes file = readFile(path);
        if (c.result == FLT_OK) {
            EXPECT_TRUE(file == expectedFile(host));
            ASSERT_GE(file.size(), 42u);
            EXPECT_EQ(be16(file, 40), c.firstCount);
        } else {
            // Nothing of the row went out: the file ends at the compression
            // word and no write followed the table-position query.
            EXPECT_EQ(file.size(), 40u);
            EXPECT_EQ(host.fetches.size(), 1u);
            EXPECT_EQ(tk.calls()[tk.calls().size() - 3].service, KERNEL_SERVICE_SEEK);
        }
    }
}

// Packed rows are placed past the byte-count table; a row that would end
// beyond a 32-bit offset ends the save before it is written, while a table
// that fits does not refuse the image up front.
TEST_F(SaverTest, PackedRowPastThirtyTwoBitOffsetsEndsTheSave) {
    SaveHost host(SaveForm::Indexed, 1, 2);
    // The table ends 11 bytes short of INT32_MAX; each 1-byte row packs to
    // 2 bytes, so five rows fit and the sixth does not.
    const int32_t height = (INT32_MAX - 808 - 11) / 2;
    host.prepared.height = host.source.height = height;
    TestKernel tk;
    EXPECT_EQ(host.save(saveFn(), path), FLT_ERR_WRITE);
    EXPECT_TRUE(tk.balanced());
    EXPECT_EQ(host.fetches.size(), 6u);
    EXPECT_EQ(tk.count(KERNEL_SERVICE_WRITE), 4 + 2 * 5);  // header, palette, sections, compression; 5 rows, 5 counts
}

// ---- every failable kernel call failing in turn ----------------------------------

// The result when the n-th failable call of a good run fails.
int32_t expectedFailure(const std::vector<RecordedCall>& goodRun, int n) {
    int seen = 0;
    for (const RecordedCall& c : goodRun) {
        if (!TestKernel::failable(c.service) || ++seen != n) continue;
        switch (c.service) {
            case KERNEL_SERVICE_ALLOC:
                return &c == &goodRun.front() ? FLT_ERR_NOMEM : FLT_ERR_WRITE;
            case KERNEL_SERVICE_OPEN: return FLT_ERR_CREATE;
            case KERNEL_SERVICE_IS_GREY_TABLE: return FLT_OK;  // taken as not grey: saved as indexed
            default: return FLT_ERR_WRITE;
        }
    }
    return FLT_OK;
}

TEST_F(SaverTest, EachFailingKernelCallEndsWithItsResultAndCleanUp) {
    for (SaveForm form : {SaveForm::Bitmap, SaveForm::Grey, SaveForm::Indexed, SaveForm::Rgb}) {
        SaveHost good(form, 9, 2);
        good.fill(Content::Photo, 6);
        std::vector<RecordedCall> goodRun;
        Bytes complete;
        {
            TestKernel tk;
            ASSERT_EQ(good.save(saveFn(), path), FLT_OK);
            goodRun = tk.calls();
            complete = readFile(path);
        }
        const int failable = static_cast<int>(std::count_if(
            goodRun.begin(), goodRun.end(), [](const RecordedCall& c) { return TestKernel::failable(c.service); }));
        ASSERT_GT(failable, 10);
        for (int32_t limit : {0, 1}) {
            for (int n = 1; n <= failable; ++n) {
                SCOPED_TRACE(std::string(saveFormName(form)) + ": failable call " + std::to_string(n) + " limit " +
                             std::to_string(limit));
                std::remove(path.c_str());
                SaveHost host(form, 9, 2);
                host.fill(Content::Photo, 6);
                TestKernel tk;
                tk.failNthCall(n, limit);
                size_t releaseAt = 0;
                host.onRelease = [&] { releaseAt = tk.calls().size(); };
                const int32_t result = host.save(saveFn(), path);
                const std::vector<RecordedCall>& calls = tk.calls();
                const RecordedCall* faulted = nullptr;
                for (const RecordedCall& c : calls) {
                    if (c.faulted) faulted = &c;
                }
                ASSERT_NE(faulted, nullptr);
                EXPECT_EQ(result, expectedFailure(goodRun, n));

                EXPECT_EQ(host.prepares.size(), 1u);
                EXPECT_EQ(host.releases.size(), 1u);
                EXPECT_TRUE(tk.balanced());
                const bool created = calls.size() > 1 && calls[1].service == KERNEL_SERVICE_OPEN && calls[1].result >= 0;
                EXPECT_EQ(fileExists(path), created);
                if (created) {
                    // Clean-up: close, releaseSource, free of the encode buffer.
                    ASSERT_GE(releaseAt, 1u);
                    EXPECT_EQ(calls[releaseAt - 1].service, KERNEL_SERVICE_CLOSE);
                    EXPECT_EQ(releaseAt, calls.size() - 1);
                    EXPECT_EQ(calls.back().service, KERNEL_SERVICE_FREE);
                    EXPECT_EQ(calls.back().args[0], calls[0].result);
                    if (result != FLT_OK) expectPrefixOf(readFile(path), complete, "partial file");
                    if (result == FLT_OK) {
                        EXPECT_EQ(be16(readFile(path), 24), PSD_MODE_INDEXED);
                    }
                } else if (calls.size() > 1) {
                    // Open failed: releaseSource, then the free.
                    EXPECT_EQ(releaseAt, 2u);
                    EXPECT_EQ(calls.back().service, KERNEL_SERVICE_FREE);
                } else {
                    EXPECT_EQ(releaseAt, 1u);  // no encode buffer: releaseSource alone
                }
                if (HasFailure()) return;
            }
        }
    }
}

// ---- a close that fails, and a full disk -----------------------------------------

// The kernel may hold written bytes until the close: a close that fails once
// every row is written ends the save with FLT_ERR_WRITE, with the clean-up in
// its order; a stop value or failure already in hand is kept.
TEST_F(SaverTest, FailingCloseAfterTheLastRowIsAWriteFailure) {
    struct Case {
        const char* name;
        SaveForm form;
        int32_t height;
        int failFetchAt;
        int32_t fetchFailure;
        int32_t prepareResult;
        int32_t result;
    };
    const std::vector<Case> cases = {
        {"bitmap", SaveForm::Bitmap, 3, -1, 0, 1, FLT_ERR_WRITE},
        {"grey", SaveForm::Grey, 3, -1, 0, 1, FLT_ERR_WRITE},
        {"indexed", SaveForm::Indexed, 3, -1, 0, 1, FLT_ERR_WRITE},
        {"rgb", SaveForm::Rgb, 3, -1, 0, 1, FLT_ERR_WRITE},
        {"no rows, prepareSource 5", SaveForm::Grey, 0, -1, 0, 5, FLT_ERR_WRITE},
        {"fetchRows stops with 0", SaveForm::Rgb, 3, 4, 0, 1, 0},
        {"fetchRows stops with 2", SaveForm::Grey, 3, 1, 2, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(path.c_str());
        SaveHost host(c.form, 11, c.height);
        host.fill(Content::Photo, 21);
        host.prepareResult = c.prepareResult;
        host.failFetchAt = c.failFetchAt;
        host.fetchFailure = c.fetchFailure;
        TestKernel tk;
        tk.failService(KERNEL_SERVICE_CLOSE, 1);
        size_t releaseAt = 0;
        host.onRelease = [&] { releaseAt = tk.calls().size(); };
        EXPECT_EQ(host.save(saveFn(), path), c.result);
        const std::vector<RecordedCall>& calls = tk.calls();
        ASSERT_GE(releaseAt, 1u);
        EXPECT_EQ(calls[releaseAt - 1].service, KERNEL_SERVICE_CLOSE);
        EXPECT_EQ(calls[releaseAt - 1].result, -1);
        EXPECT_EQ(releaseAt, calls.size() - 1);
        EXPECT_EQ(calls.back().service, KERNEL_SERVICE_FREE);
        EXPECT_EQ(host.releases.size(), 1u);
        EXPECT_TRUE(tk.balanced());
        // The stand-in kernel still wrote the file back: only the close's
        // result decides.
        if (c.failFetchAt < 0) {
            EXPECT_TRUE(readFile(path) == expectedFile(host));
        }
    }
}


// End to end on a full disk: a file that fits saves and holds the expected
// bytes; one that does not, whether the kernel notices at its close (the
// file fits its cache) or at a write-back during the rows, fails with
// FLT_ERR_WRITE instead of reporting a file that is cut short as saved.
TEST(SaverFullDisk, ASaveThatDoesNotFitFails) {
    SmallFilesystem disk("64k");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a 64 KiB tmpfs (" << disk.why() << "); run as root to test a full disk";

    const std::string fits = disk.path("fits.psd");
    SaveHost small(SaveForm::Rgb, 40, 30);
    small.fill(Content::Photo, 1);
    EXPECT_EQ(small.save(saveFn(), fits), FLT_OK);
    EXPECT_TRUE(readFile(fits) == expectedFile(small));
    std::remove(fits.c_str());

    struct Case {
        const char* name;
        int32_t side;
    };
    // Noise does not pack: about 3 x side x side bytes.
    const Case cases[] = {{"held until the close", 160}, {"written back during the rows", 700}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = disk.path("full.psd");
        SaveHost host(SaveForm::Rgb, c.side, c.side);
        host.fill(Content::Noise, 2);
        TestKernel tk;
        EXPECT_EQ(host.save(saveFn(), path), FLT_ERR_WRITE);
        EXPECT_TRUE(tk.balanced());
        EXPECT_EQ(host.releases.size(), 1u);
        EXPECT_LT(readFile(path).size(), expectedFile(host).size());
        std::remove(path.c_str());
    }
}

// The channel taken out of 24-bit rows, on every path: each channel of rows
// whose widths fall on, before and after the 32-pixel blocks, in a buffer
// that ends with the row's last pixel, so that a read past it faults. Byte x
// must be byte 3x + c of the row as it was, and the bytes from `width` on
// must be left as they were.
struct ExtractPath {
    const char* name;
    void (*extract)(uint8_t* row, int32_t width, int32_t channel);
};

void extractPlain(uint8_t* row, int32_t width, int32_t channel) { pixelrows::extractChannelPlain(row, width, channel); }

const ExtractPath EXTRACT_PATHS[] = {
    {"plain", extractPlain},
#if defined(__SSE2__)
    {"sse2", pixelrows::extractChannelSse2},
#endif
    {"chosen", pixelrows::extractChannel},
};

TEST(ChannelExtract, EveryPathTakesEveryThirdByteInPlace) {
    const int32_t widths[] = {0, 1, 2, 31, 32, 33, 63, 64, 65, 95, 96, 97, 1000, 4001};
    uint32_t seed = 12345;
    for (const ExtractPath& path : EXTRACT_PATHS) {
        for (const int32_t width : widths) {
            for (int32_t channel = 0; channel < 3; ++channel) {
                SCOPED_TRACE(std::string(path.name) + ", width " + std::to_string(width) + ", channel " +
                             std::to_string(channel));
                const size_t bytes = static_cast<size_t>(width) * 3;
                GuardedRowBuffer row(bytes);
                std::vector<uint8_t> before(bytes);
                for (uint8_t& b : before) {
                    seed = seed * 1103515245u + 12345u;
                    b = static_cast<uint8_t>(seed >> 16);
                }
                std::copy(before.begin(), before.end(), row.data());
                path.extract(row.data(), width, channel);
                for (int32_t x = 0; x < width; ++x) {
                    ASSERT_EQ(row.data()[x], before[static_cast<size_t>(x) * 3 + channel]) << "at pixel " << x;
                }
                EXPECT_TRUE(std::equal(before.begin() + width, before.end(), row.data() + width));
            }
        }
    }
}

}  // namespace
