// fltInfo: the information query, and the module's exports.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "interface/kernel.h"
#include "test_kernel.h"
#include "test_support.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

// Runs the information query on small PSD files built in memory, and on a corpus where one is
// found, and checks the result code, each output field and the handle position. Output records are
// filled with this byte before most calls, so a field the module left alone can be told from one
// it wrote, even one it wrote as zero. The table-driven cases go from InfoCase through query to
// expectFields. The kernel tests put a TestKernel in place around the call to record its services
// or make one fail. The export tests look names and ordinals up in the same loaded module.
constexpr uint8_t SENTINEL = 0xCD;

// An ImageInfo with room behind it, so that writes past its end show.
struct GuardedInfo {
    // Must stay first, with tail behind it: the module gets the address of info, and tail has byte
    // alignment, so it begins right where ImageInfo ends. An overrun of up to 32 bytes lands there
    // instead of on other memory.
    ImageInfo info;
    uint8_t tail[32];
};

// memset covers the whole struct, tail and any padding included, so each byte starts from the same
// known value.
GuardedInfo sentinelInfo() {
    GuardedInfo g;
    std::memset(&g, SENTINEL, sizeof g);
    return g;
}

// Tells a written field by its bytes alone: a field set to 0xCDCDCDCD would count as untouched, so
// no case should expect such a value. Zero bytes give true.
bool untouched(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i] != SENTINEL) return false;
    return true;
}

// Which ImageInfo fields a call wrote.
enum Written : unsigned {
    W_NONE = 0,
    // Comes alone when signature, version and mode pass but the channel count is refused, as in
    // rgb_five_channels: the size is already stored when FLT_ERR_VARIANT is returned.
    W_FORMAT_SIZE = 1,   // format, width, height
    // Written before the query steps over the sections, so a file that breaks off after byte 30
    // still has these fields filled although the result is FLT_ERR_READ.
    W_DEPTH = 2,         // bitsPerPixel, imageSize, fixedValue1, fixedValue2
    W_COMPRESSION = 4,   // "Run Length"
    // In INFO_CASES this bit is set exactly for the cases that end in FLT_OK, so fixedValue3 marks
    // a query that got through to the compression word.
    W_FIXED3 = 8,
};

// One file and what the query must make of it. The values from width on are compared only where
// written has the matching bit; elsewhere they are 0 and mean nothing.
struct InfoCase {
    const char* name;
    // A callable rather than the bytes, so a file is built when its case runs and not while the
    // table is initialised at program start.
    std::function<Bytes()> file;
    int32_t result;
    unsigned written;
    uint32_t width;
    uint32_t height;
    int32_t bitsPerPixel;
    uint32_t imageSize;
};

// Sets the size only and leaves the rest at the defaults of PsdFile; the cases count on these
// giving an uncompressed image of 24 bits per pixel.
PsdFile rgb(uint32_t columns, uint32_t rows) {
    PsdFile f;
    f.columns = columns;
    f.rows = rows;
    return f;
}

// Takes the file by value and returns the changed copy, so a case can be written as one expression
// and the caller's file stays as it was.
PsdFile with(PsdFile f, std::function<void(PsdFile&)> change) {
    change(f);
    return f;
}

Bytes build(const PsdFile& f) { return buildPsd(f); }

// Cuts a built file at a chosen byte. With empty sections the header and colour data length end at
// byte 30, the resources length at 34, the layer length at 38 and the compression word at 40, so
// 33 cuts into the resources length. A size beyond the file would append zeros instead, because
// resize also grows.
Bytes truncated(const PsdFile& f, size_t size) {
    Bytes b = buildPsd(f);
    b.resize(size);
    return b;
}

struct QueryResult {
    int32_t result;
    GuardedInfo info;
    // Where the handle stood after the call, taken before it is closed.
    int32_t positionAfter;
};

// Plays the host for one call: writes the file, opens it, moves the handle to startPosition and
// asks the module. The query has to find the header by itself, so any startPosition must give the
// same answer. The handle is closed before dir goes out of scope and removes the file.
QueryResult query(const Bytes& file, int32_t startPosition = 0) {
    TempDir dir;
    const std::string path = dir.path("query.psd");
    writeFile(path, file);
    const int32_t handle = kernelOpen(path.c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    // EXPECT and not ASSERT, because a failing ASSERT returns without a value and so cannot stand
    // in a function that returns one.
    EXPECT_GE(handle, 0);
    kernelSeek(handle, startPosition, KERNEL_SEEK_SET);
    QueryResult out{0, sentinelInfo(), 0};
    // info points into out, so the module writes straight into the guarded record that is
    // returned, and an overrun shows in its tail.
    InfoRequest request{0x11111111u, handle, &out.info.info};
    out.result = filterModule().info(&request);
    // The request belongs to the host: the module may write through info but must leave the three
    // request fields as they were.
    EXPECT_EQ(request.hostWord0, 0x11111111u);
    EXPECT_EQ(request.file, handle);
    EXPECT_EQ(request.info, &out.info.info);
    // A seek by 0 from the current position moves nothing and returns the position, which must be
    // asked for while the handle is still open.
    out.positionAfter = kernelSeek(handle, 0, KERNEL_SEEK_CUR);
    kernelClose(handle);
    return out;
}

// Checks both directions for each group in c.written: a set bit demands the expected values, a
// clear bit demands untouched sentinel bytes. A field written too early on a failing path is
// therefore caught as well as a missing one. It does not look at c.file or c.result, so a case
// made up on the spot can leave file null.
void expectFields(const InfoCase& c, const GuardedInfo& g) {
    const ImageInfo& i = g.info;
    // Bytes that are never the module's.
    EXPECT_TRUE(untouched(i.hostBytes0, sizeof i.hostBytes0));
    EXPECT_TRUE(untouched(i.hostBytes1, sizeof i.hostBytes1));
    EXPECT_TRUE(untouched(g.tail, sizeof g.tail));

    if (c.written & W_FORMAT_SIZE) {
        EXPECT_EQ(i.format, PSD_FORMAT_ID);
        EXPECT_EQ(i.width, c.width);
        EXPECT_EQ(i.height, c.height);
    } else {
        EXPECT_TRUE(untouched(&i.format, 4));
        // Eight bytes from width cover height too, which relies on the two fields lying side by
        // side; the check on fixedValue1 below does the same with fixedValue2.
        EXPECT_TRUE(untouched(&i.width, 8));
    }
    if (c.written & W_DEPTH) {
        EXPECT_EQ(i.bitsPerPixel, c.bitsPerPixel);
        EXPECT_EQ(i.imageSize, c.imageSize);
        EXPECT_EQ(i.fixedValue1, 0u);
        EXPECT_EQ(i.fixedValue2, 0u);
    } else {
        EXPECT_TRUE(untouched(&i.bitsPerPixel, 4));
        EXPECT_TRUE(untouched(&i.imageSize, 4));
        EXPECT_TRUE(untouched(&i.fixedValue1, 8));
    }
    if (c.written & W_COMPRESSION) {
        // Eleven bytes are the ten characters and the closing zero. The rest of the text field
        // must keep the host's bytes, so the module may not clear or pad it.
        EXPECT_EQ(std::memcmp(i.compression, "Run Length", 11), 0);
        EXPECT_TRUE(untouched(i.compression + 11, sizeof i.compression - 11));
    } else {
        EXPECT_TRUE(untouched(i.compression, sizeof i.compression));
    }
    if (c.written & W_FIXED3) {
        EXPECT_EQ(i.fixedValue3, 1u);
    } else {
        EXPECT_TRUE(untouched(&i.fixedValue3, 4));
    }
}

// What a successful query writes. The raw set lacks W_COMPRESSION because an uncompressed file
// leaves the text field alone; any non-zero compression word, known or not, brings it in.
constexpr unsigned W_ALL_RAW = W_FORMAT_SIZE | W_DEPTH | W_FIXED3;
constexpr unsigned W_ALL_RLE = W_ALL_RAW | W_COMPRESSION;

// imageSize is the row rounded up to 4 bytes, times the height: 10 pixels of 1 bit take 4 bytes,
// so 3 rows give 12. All of it is 32-bit unsigned arithmetic. For channels_minus_one, 2 *
// 0xFFFFFFF8 wraps to 0xFFFFFFF0, adding 31 wraps to 15, and 15 / 32 is 0, so the size is 0. For
// image_size_wraps a row is 0x30000 bytes, and 0x10000 rows give 0x300000000, whose low 32 bits
// are 0.
const InfoCase INFO_CASES[] = {
    {"rgb_640x480", [] { return build(rgb(640, 480)); }, FLT_OK, W_ALL_RAW, 640, 480, 24, 921600},
    {"rgb_runlength", [] { return build(with(rgb(640, 480), [](PsdFile& f) { f.compression = 1; })); },
     FLT_OK, W_ALL_RLE, 640, 480, 24, 921600},
    {"compression_2", [] { return build(with(rgb(3, 2), [](PsdFile& f) { f.compression = 2; })); },
     FLT_OK, W_ALL_RLE, 3, 2, 24, 24},
    {"compression_3", [] { return build(with(rgb(3, 2), [](PsdFile& f) { f.compression = 3; })); },
     FLT_OK, W_ALL_RLE, 3, 2, 24, 24},
    {"compression_0x0100", [] { return build(with(rgb(3, 2), [](PsdFile& f) { f.compression = 0x100; })); },
     FLT_OK, W_ALL_RLE, 3, 2, 24, 24},
    {"bitmap_10x3", [] { return build(with(rgb(10, 3), [](PsdFile& f) { f.mode = 0; f.channels = 1; f.depth = 1; })); },
     FLT_OK, W_ALL_RAW, 10, 3, 1, 12},
    {"grey_two_channels",
     [] { return build(with(rgb(5, 2), [](PsdFile& f) { f.mode = 1; f.channels = 2; })); },
     FLT_OK, W_ALL_RAW, 5, 2, 8, 16},
    {"grey_16bit", [] { return build(with(rgb(5, 2), [](PsdFile& f) { f.mode = 1; f.channels = 1; f.depth = 16; })); },
     FLT_OK, W_ALL_RAW, 5, 2, 8, 16},
    {"grey_six_channels",
     [] { return build(with(rgb(5, 2), [](PsdFile& f) { f.mode = 1; f.channels = 6; })); },
     FLT_OK, W_ALL_RAW, 5, 2, 8, 16},
    {"indexed_palette",
     [] { return build(with(rgb(7, 3), [](PsdFile& f) { f.mode = 2; f.channels = 1; f.colorData = noiseBytes(768, 1); })); },
     FLT_OK, W_ALL_RAW, 7, 3, 8, 24},
    {"rgb_four_channels", [] { return build(with(rgb(3, 3), [](PsdFile& f) { f.channels = 4; })); },
     FLT_OK, W_ALL_RAW, 3, 3, 32, 36},
    {"rgb_five_channels", [] { return build(with(rgb(3, 3), [](PsdFile& f) { f.channels = 5; })); },
     FLT_ERR_VARIANT, W_FORMAT_SIZE, 3, 3, 0, 0},
    {"rgb_eight_channels", [] { return build(with(rgb(3, 3), [](PsdFile& f) { f.channels = 8; })); },
     FLT_OK, W_ALL_RAW, 3, 3, 8, 12},
    {"rgb_16bit", [] { return build(with(rgb(3, 3), [](PsdFile& f) { f.depth = 16; })); },
     FLT_OK, W_ALL_RAW, 3, 3, 48, 60},
    {"rgb_zero_channels", [] { return build(with(rgb(3, 3), [](PsdFile& f) { f.channels = 0; })); },
     FLT_OK, W_ALL_RAW, 3, 3, 0, 0},
    // Channels compared as a signed 16-bit number: 0xFFFF is -1, so not above 4.
    {"channels_minus_one", [] { return build(with(rgb(2, 1), [](PsdFile& f) { f.channels = 0xFFFF; })); },
     FLT_OK, W_ALL_RAW, 2, 1, -8, static_cast<uint32_t>(((2u * 0xFFFFFFF8u + 31u) / 32u) * 4u)},
    {"mode_65535", [] { return build(with(rgb(4, 2), [](PsdFile& f) { f.mode = 0xFFFF; })); },
     FLT_OK, W_ALL_RAW, 4, 2, 24, 24},
    {"mode_32768_two_channels", [] { return build(with(rgb(4, 2), [](PsdFile& f) { f.mode = 0x8000; f.channels = 2; })); },
     FLT_OK, W_ALL_RAW, 4, 2, 16, 16},
    {"mode_4_cmyk", [] { return build(with(rgb(4, 2), [](PsdFile& f) { f.mode = 4; f.channels = 4; })); },
     FLT_ERR_VARIANT, W_NONE, 0, 0, 0, 0},
    {"mode_8_duotone", [] { return build(with(rgb(4, 2), [](PsdFile& f) { f.mode = 8; f.channels = 1; })); },
     FLT_ERR_VARIANT, W_NONE, 0, 0, 0, 0},
    {"mode_32767", [] { return build(with(rgb(4, 2), [](PsdFile& f) { f.mode = 0x7FFF; })); },
     FLT_ERR_VARIANT, W_NONE, 0, 0, 0, 0},
    {"signature_lower_s", [] { return build(with(rgb(4, 2), [](PsdFile& f) { f.signature[3] = 's'; })); },
     FLT_ERR_NOTPSD, W_NONE, 0, 0, 0, 0},
    {"signature_first_byte", [] { return build(with(rgb(4, 2), [](PsdFile& f) { f.signature[0] = '9'; })); },
     FLT_ERR_NOTPSD, W_NONE, 0, 0, 0, 0},
    {"version_2", [] { return build(with(rgb(4, 2), [](PsdFile& f) { f.version = 2; })); },
     FLT_ERR_NOTPSD, W_NONE, 0, 0, 0, 0},
    {"version_0", [] { return build(with(rgb(4, 2), [](PsdFile& f) { f.version = 0; })); },
     FLT_ERR_NOTPSD, W_NONE, 0, 0, 0, 0},
    {"empty_file", [] { return Bytes{}; }, FLT_ERR_READ, W_NONE, 0, 0, 0, 0},
    {"file_of_29_bytes", [] { return truncated(rgb(4, 2), 29); }, FLT_ERR_READ, W_NONE, 0, 0, 0, 0},
    {"file_of_30_bytes", [] { return truncated(rgb(4, 2), 30); },
     FLT_ERR_READ, W_FORMAT_SIZE | W_DEPTH, 4, 2, 24, 24},
    {"cut_in_resources_length", [] { return truncated(rgb(4, 2), 33); },
     FLT_ERR_READ, W_FORMAT_SIZE | W_DEPTH, 4, 2, 24, 24},
    {"cut_in_layer_length", [] { return truncated(rgb(4, 2), 37); },
     FLT_ERR_READ, W_FORMAT_SIZE | W_DEPTH, 4, 2, 24, 24},
    {"cut_in_compression_word", [] { return truncated(rgb(4, 2), 39); },
     FLT_ERR_READ, W_FORMAT_SIZE | W_DEPTH, 4, 2, 24, 24},
    {"compression_word_without_data", [] { return truncated(rgb(4, 2), 40); },
     FLT_OK, W_ALL_RAW, 4, 2, 24, 24},
    // A section length past the end of the file shows up as a short read.
    {"resources_past_end",
     [] {
         // 40 bytes hold everything up to the compression word, so only the changed length can
         // make this file fail.
         Bytes b = truncated(rgb(4, 2), 40);
         b[33] = 0x40;  // image resources length 64: the seek passes the end
         return b;
     },
     FLT_ERR_READ, W_FORMAT_SIZE | W_DEPTH, 4, 2, 24, 24},
    {"sections_stepped_over",
     [] {
         // The three sections have different lengths, one of them odd, and non-zero contents. A
         // step that stopped inside the resources would read 0x77777777 as the next length and run
         // far past the end, so the expected result needs each step to be exact.
         return build(with(rgb(6, 5), [](PsdFile& f) {
             f.colorData = Bytes(12, 0xEE);
             f.resources = Bytes(100, 0x77);
             f.layers = Bytes(7, 0x66);
             f.compression = 1;
         }));
     },
     FLT_OK, W_ALL_RLE, 6, 5, 24, 100},
    // The row arithmetic wraps in 32 bits as the host expects.
    {"image_size_wraps", [] { return build(rgb(0x10000, 0x10000)); },
     FLT_OK, W_ALL_RAW, 0x10000, 0x10000, 24, 0u},
};

// GoogleTest finds this overload by argument type and prints the case name in its messages instead
// of a dump of the struct's bytes.
void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.name; }

class InfoQuery : public ::testing::TestWithParam<InfoCase> {};

// The fields are checked whatever the result was, since a refused or cut file must also leave the
// right ones untouched.
TEST_P(InfoQuery, ResultAndFields) {
    const InfoCase& c = GetParam();
    QueryResult r = query(c.file());
    EXPECT_EQ(r.result, c.result);
    expectFields(c, r.info);
}

// GoogleTest accepts only letters, digits and underscores in these names and wants each one
// unique, so the name of a new case has to keep to that.
INSTANTIATE_TEST_SUITE_P(Files, InfoQuery, ::testing::ValuesIn(INFO_CASES),
                         [](const ::testing::TestParamInfo<InfoCase>& p) { return std::string(p.param.name); });

// Uses a cleared record with a real string in it, as opposed to sentinel bytes: after a query of a
// raw file the host must still find its own text, closing zero included.
TEST(InfoQueryCompression, RawKeepsTheHostsText) {
    TempDir dir;
    writeFile(dir.path("raw.psd"), buildPsd(rgb(2, 2)));
    const int32_t handle = kernelOpen(dir.path("raw.psd").c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    ASSERT_GE(handle, 0);
    ImageInfo info;
    std::memset(&info, 0, sizeof info);
    std::strcpy(info.compression, "host text");
    InfoRequest request{0, handle, &info};
    EXPECT_EQ(filterModule().info(&request), FLT_OK);
    EXPECT_STREQ(info.compression, "host text");
    EXPECT_EQ(info.fixedValue3, 1u);
    kernelClose(handle);
}

// The handle ends at imageDataStart, wherever the host left it before.
TEST(InfoQueryPosition, EndsAtImageData) {
    struct Case {
        PsdFile file;
        int32_t start;
        int32_t imageDataStart;
    };
    // An indexed file with its 768 palette bytes puts the image data at 26 + 4 + 768 + 4 + 4 + 2 =
    // 808.
    PsdFile indexed = rgb(3, 2);
    indexed.mode = 2;
    indexed.channels = 1;
    indexed.colorData = Bytes(768, 9);
    indexed.compression = 1;
    // Sections of 50 and 3 bytes move the image data from 40 to 93.
    PsdFile sections = rgb(3, 2);
    sections.resources = Bytes(50, 1);
    sections.layers = Bytes(3, 2);
    const Case cases[] = {{rgb(3, 2), 0, 40}, {rgb(3, 2), 17, 40}, {indexed, 500, 808}, {sections, 1, 93}};
    for (const Case& c : cases) {
        Bytes b = buildPsd(c.file);
        // The added bytes guarantee data behind the compression word, so a query that read on into
        // it would succeed and show as a wrong position instead of stopping at the end of the
        // file.
        b.resize(b.size() + 64, 0);
        QueryResult r = query(b, c.start);
        EXPECT_EQ(r.result, FLT_OK);
        EXPECT_EQ(r.positionAfter, c.imageDataStart);
    }
}

// The query reads exactly 40 bytes in four reads, steps over sections with
// relative seeks, and neither opens, closes nor allocates anything.
TEST(InfoQueryKernelCalls, ReadPattern) {
    TempDir dir;
    PsdFile f = rgb(3, 2);
    f.colorData = Bytes(768, 3);
    f.mode = 2;
    f.channels = 1;
    f.resources = Bytes(20, 1);
    // With an empty layer section no seek is expected between the layer length and the compression
    // word: a section of length 0 is not stepped over at all.
    f.layers = {};
    f.compression = 1;
    writeFile(dir.path("p.psd"), buildPsd(f));
    const int32_t handle = kernelOpen(dir.path("p.psd").c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    ASSERT_GE(handle, 0);
    ImageInfo info{};
    InfoRequest request{0, handle, &info};
    std::vector<RecordedCall> calls;
    {
        // Lives only around the query and its calls are copied out before it goes, so the open
        // before it and the close after it are not part of the list.
        TestKernel kernel;
        EXPECT_EQ(filterModule().info(&request), FLT_OK);
        calls = kernel.calls();
    }
    kernelClose(handle);

    struct Expected {
        int32_t service;
        intptr_t a1;
        intptr_t a2;
    };
    // seek(0, start); read 30; seek(768, current); read 4; seek(20, current); read 4; read 2.
    const Expected expected[] = {
        {KERNEL_SERVICE_SEEK, 0, 0},   {KERNEL_SERVICE_READ, 0, 30}, {KERNEL_SERVICE_SEEK, 768, 1},
        {KERNEL_SERVICE_READ, 0, 4},   {KERNEL_SERVICE_SEEK, 20, 1}, {KERNEL_SERVICE_READ, 0, 4},
        {KERNEL_SERVICE_READ, 0, 2},
    };
    // Has to stop the test on a mismatch, because the loop indexes expected by the number of
    // recorded calls.
    ASSERT_EQ(calls.size(), sizeof expected / sizeof expected[0]);
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i].service, expected[i].service);
        EXPECT_EQ(calls[i].args[0], handle);
        // The second argument is compared for seeks only, where it is the distance; reads are
        // checked by handle and by size in the third argument.
        if (expected[i].service == KERNEL_SERVICE_SEEK) {
            EXPECT_EQ(calls[i].args[1], expected[i].a1);
        }
        EXPECT_EQ(calls[i].args[2], expected[i].a2);
    }
}

// Every read that comes up short, fully or by one byte, ends the query with
// FLT_ERR_READ.
TEST(InfoQueryFaults, EachReadFailing) {
    TempDir dir;
    PsdFile f = rgb(3, 2);
    f.resources = Bytes(10, 1);
    f.compression = 1;
    writeFile(dir.path("f.psd"), buildPsd(f));
    const int32_t handle = kernelOpen(dir.path("f.psd").c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    ASSERT_GE(handle, 0);
    // The sizes of the four reads in order; the limits tried are 0 and one byte less, so 0 and 29
    // for the first read and 0 and 1 for the last.
    const int32_t readSizes[] = {30, 4, 4, 2};
    for (int occurrence = 1; occurrence <= 4; ++occurrence) {
        for (int32_t limit : {0, readSizes[occurrence - 1] - 1}) {
            SCOPED_TRACE(testing::Message() << "read " << occurrence << " limited to " << limit);
            GuardedInfo g = sentinelInfo();
            InfoRequest request{0, handle, &g.info};
            // A new TestKernel in each pass starts the counts at zero and arms one fault. The
            // handle can be shared between passes because the query seeks to the start itself.
            TestKernel kernel;
            kernel.failService(KERNEL_SERVICE_READ, occurrence, limit);
            EXPECT_EQ(filterModule().info(&request), FLT_ERR_READ);
            // No read may follow the one that came up short, so the count equals the number of the
            // failing read.
            EXPECT_EQ(kernel.count(KERNEL_SERVICE_READ), occurrence);
            EXPECT_TRUE(untouched(&g.info.fixedValue3, 4));
            EXPECT_TRUE(untouched(g.info.compression, sizeof g.info.compression));
            // Only a short first read leaves the record empty; from the second on, the fields up
            // to fixedValue2 have been stored from the 30 bytes already read.
            if (occurrence == 1) EXPECT_TRUE(untouched(&g.info.format, 4));
            else EXPECT_EQ(g.info.fixedValue2, 0u);
            EXPECT_EQ(kernel.count(KERNEL_SERVICE_CLOSE), 0);
        }
    }
    kernelClose(handle);
}

// Every seek that fails ends the query with FLT_ERR_SEEK instead of reading
// on from the wrong place: the first one (here the host left the position
// at the image data, so reading on would describe pixel bytes) before any
// field is written; a step over a section after the fields up to
// fixedValue2, as for a section length cut short.
TEST(InfoQueryFaults, EachSeekFailing) {
    TempDir dir;
    PsdFile f = rgb(3, 2);
    f.mode = 2;
    f.channels = 1;
    // Palette, resources and layers are all non-empty here, so the query makes four seeks: one to
    // the start and one over each section.
    f.colorData = noiseBytes(768, 4);
    f.resources = Bytes(10, 1);
    f.layers = Bytes(6, 2);
    f.compression = 1;
    f.imageData = noiseBytes(64, 5);
    writeFile(dir.path("f.psd"), buildPsd(f));
    const int32_t handle = kernelOpen(dir.path("f.psd").c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    ASSERT_GE(handle, 0);
    for (int occurrence = 1; occurrence <= 4; ++occurrence) {
        SCOPED_TRACE(testing::Message() << "seek " << occurrence);
        // Done before the TestKernel below exists, so this seek is not counted and cannot use up
        // the fault meant for the query.
        kernelSeek(handle, 808 + 2 + 4, KERNEL_SEEK_SET);
        GuardedInfo g = sentinelInfo();
        InfoRequest request{0xC3C3C3C3u, handle, &g.info};
        TestKernel kernel;
        kernel.failService(KERNEL_SERVICE_SEEK, occurrence);
        EXPECT_EQ(filterModule().info(&request), FLT_ERR_SEEK);
        EXPECT_EQ(kernel.count(KERNEL_SERVICE_SEEK), occurrence);
        // Each step over a section follows the read of its length, so a failing second, third or
        // fourth seek comes after one, two or three reads; a failing first seek comes before any.
        EXPECT_EQ(kernel.count(KERNEL_SERVICE_READ), occurrence == 1 ? 0 : occurrence - 1);
        // A case built only for expectFields. Three columns of 8 bits pad to 4 bytes, and two rows
        // make the image size 8.
        const InfoCase written{"", nullptr, FLT_ERR_SEEK, occurrence == 1 ? W_NONE : W_FORMAT_SIZE | W_DEPTH,
                               3, 2, 8, 8};
        expectFields(written, g);
        EXPECT_EQ(kernel.count(KERNEL_SERVICE_CLOSE), 0);
    }
    kernelClose(handle);
}

// Every file of the corpus: the query agrees with the manifest's header facts.
TEST(InfoQueryCorpus, AgreesWithManifest) {
    const std::vector<ManifestRow> rows = readManifest();
    if (rows.empty()) GTEST_SKIP() << "corpus not found";
    int ok = 0, refused = 0;
    for (const ManifestRow& row : rows) {
        SCOPED_TRACE(row.at("path"));
        const int channels = std::stoi(row.at("channels"));
        const int depth = std::stoi(row.at("depth"));
        const int mode = std::stoi(row.at("mode"));
        int32_t expectedResult = FLT_OK;
        int32_t bitsPerPixel = depth * channels;
        // The order of these tests matters. Mode is judged first, so a mode above 3 is refused
        // whatever its channels; then eight channels or greyscale give 8 bits at any depth; only
        // then are more than four channels refused. Eight channels would be refused too if the
        // last two tests were swapped.
        if (mode > 3) expectedResult = FLT_ERR_VARIANT;
        else if (channels == 8 || mode == 1) bitsPerPixel = 8;
        else if (channels > 4) expectedResult = FLT_ERR_VARIANT;

        const Bytes file = readFile(corpusDir() + "/" + row.at("path"));
        // Makes sure the file is the one its manifest row describes before the query is judged by
        // that row.
        ASSERT_EQ(file.size(), std::stoul(row.at("size")));
        QueryResult r = query(file);
        ASSERT_EQ(r.result, expectedResult);
        if (r.result != FLT_OK) {
            ++refused;
            continue;
        }
        ++ok;
        EXPECT_EQ(r.info.info.width, std::stoul(row.at("columns")));
        EXPECT_EQ(r.info.info.height, std::stoul(row.at("rows")));
        EXPECT_EQ(r.info.info.bitsPerPixel, bitsPerPixel);
        EXPECT_EQ(r.info.info.imageSize,
                  paddedRowBytes(r.info.info.width, bitsPerPixel) * r.info.info.height);
        EXPECT_EQ(r.positionAfter, std::stoi(row.at("image_data_start")));
        // Any compression other than 0 is reported as run-length. For a raw file the text field
        // still holds sentinel bytes, so the comparison gives false.
        const bool runLength = row.at("compression") != "0";
        EXPECT_EQ(std::memcmp(r.info.info.compression, "Run Length", 11) == 0, runLength);
    }
    // The loop also passes when few files are read or nearly all are refused; these bounds demand
    // at least 201 accepted and 11 refused files.
    EXPECT_GT(ok, 200);
    EXPECT_GT(refused, 10);
}

// ---- exports -----------------------------------------------------------------

TEST(Exports, NamesResolveToTheEntryPoints) {
    const FilterModule& m = filterModule();
    EXPECT_EQ(filterModuleSymbol(m, "fltInfo"), reinterpret_cast<void*>(m.info));
    EXPECT_EQ(filterModuleSymbol(m, "fltLoad"), reinterpret_cast<void*>(m.load));
    EXPECT_EQ(filterModuleSymbol(m, "fltSave"), reinterpret_cast<void*>(m.save));
    // The row coders are internal: looking them up by name must find nothing, so exporting them by
    // accident fails here.
    EXPECT_EQ(filterModuleSymbol(m, "packBitsDecodeRow"), nullptr);
    EXPECT_EQ(filterModuleSymbol(m, "packBitsEncodeRow"), nullptr);
}

#if defined(_WIN32)
TEST(Exports, OrdinalsOnWindows) {
    HMODULE library = static_cast<HMODULE>(filterModule().library);
    typedef BOOL(WINAPI * DllMainFn)(HINSTANCE, DWORD, LPVOID);
    // MAKEINTRESOURCEA puts the ordinal where GetProcAddress expects a name pointer, which makes
    // it search by number.
    FARPROC byOrdinal = GetProcAddress(library, MAKEINTRESOURCEA(1));
    ASSERT_NE(byOrdinal, nullptr);
    EXPECT_EQ(byOrdinal, GetProcAddress(library, "DllMain"));
    DllMainFn dllMain = reinterpret_cast<DllMainFn>(reinterpret_cast<void*>(byOrdinal));
    // The module is loaded once for the whole program and stays loaded after these direct calls,
    // so DllMain has to accept each reason, the process detach included, without spoiling later
    // tests.
    for (DWORD reason : {DLL_PROCESS_ATTACH, DLL_THREAD_ATTACH, DLL_THREAD_DETACH, DLL_PROCESS_DETACH}) {
        EXPECT_EQ(dllMain(library, reason, nullptr), TRUE);
    }
    // Hosts may bind by number, so the ordinals are part of the interface: nothing may appear at 2
    // to 99 or at 103, and the three FLT_ORDINAL values must lead to the same addresses as the
    // names.
    for (WORD ordinal = 2; ordinal <= 99; ++ordinal) {
        EXPECT_EQ(GetProcAddress(library, MAKEINTRESOURCEA(ordinal)), nullptr) << ordinal;
    }
    EXPECT_EQ(GetProcAddress(library, MAKEINTRESOURCEA(103)), nullptr);
    EXPECT_EQ(GetProcAddress(library, MAKEINTRESOURCEA(FLT_ORDINAL_INFO)), GetProcAddress(library, "fltInfo"));
    EXPECT_EQ(GetProcAddress(library, MAKEINTRESOURCEA(FLT_ORDINAL_LOAD)), GetProcAddress(library, "fltLoad"));
    EXPECT_EQ(GetProcAddress(library, MAKEINTRESOURCEA(FLT_ORDINAL_SAVE)), GetProcAddress(library, "fltSave"));
}
#endif

}  // namespace
