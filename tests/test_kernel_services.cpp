// The stand-in kernel: files through the per-handle cache, memory blocks,
// palette objects, the grey-table services and the call monitor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "interface/kernel.h"
#include "kernel/kernel_monitor.h"
#include "test_kernel.h"
#include "test_support.h"

namespace {

constexpr int32_t OPEN_READ_WRITE = 0x8002;  // binary, read-write, no create

int32_t openRead(const std::string& path) { return kernelOpen(path.c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ); }
int32_t openCreate(const std::string& path) {
    return kernelOpen(path.c_str(), KERNEL_OPEN_CREATE, KERNEL_PERMISSION_WRITE);
}

KernelFileStatistics statistics() {
    KernelFileStatistics s{};
    kernelFileStatistics(&s);
    return s;
}

// ---- open flags and permissions ---------------------------------------------------

class KernelFiles : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.path("file.bin");
};

TEST_F(KernelFiles, ReadOnlyOpenOfAMissingFileFails) {
    const int32_t handles = kernelOpenHandleCount();
    EXPECT_LT(openRead(path), 0);
    EXPECT_FALSE(fileExists(path));
    EXPECT_EQ(kernelOpenHandleCount(), handles);
}

TEST_F(KernelFiles, CreateMakesAnEmptyWritableFileAndTruncatesAnOldOne) {
    writeFile(path, noiseBytes(5000, 1));
    const int32_t h = openCreate(path);
    ASSERT_GE(h, 0);
    uint8_t byte;
    EXPECT_EQ(kernelRead(h, &byte, 1), 0) << "the old contents survived the truncation";
    EXPECT_EQ(kernelWrite(h, "new", 3), 3);
    EXPECT_EQ(kernelClose(h), 0);
    EXPECT_EQ(readFile(path), (Bytes{'n', 'e', 'w'}));

    // Permission 0x80 leaves the new file writable.
    const int32_t again = kernelOpen(path.c_str(), OPEN_READ_WRITE, KERNEL_PERMISSION_READ);
    ASSERT_GE(again, 0);
    EXPECT_EQ(kernelSeek(again, 0, 2), 3);
    EXPECT_EQ(kernelWrite(again, "!", 1), 1);
    EXPECT_EQ(kernelClose(again), 0);
    EXPECT_EQ(readFile(path), (Bytes{'n', 'e', 'w', '!'}));
}

TEST_F(KernelFiles, ReadOnlyHandleRefusesWritesAndKeepsTheFile) {
    const Bytes contents = noiseBytes(100, 2);
    writeFile(path, contents);
    const int32_t h = openRead(path);
    ASSERT_GE(h, 0);
    EXPECT_EQ(kernelWrite(h, "x", 1), -1);
    uint8_t buffer[100];
    EXPECT_EQ(kernelRead(h, buffer, 100), 100);
    EXPECT_EQ(Bytes(buffer, buffer + 100), contents);
    EXPECT_EQ(kernelClose(h), 0);
    EXPECT_EQ(readFile(path), contents);
}

// Flags the cache cannot honour (appending, text mode, an access mode of 3)
// and a missing name are refused instead of giving a handle that would
// misplace bytes.
TEST_F(KernelFiles, RefusesFlagsItCannotHonour) {
    writeFile(path, Bytes{1, 2, 3});
    const int32_t handles = kernelOpenHandleCount();
    for (int32_t flags : {0x8008 | 0x0002, 0x4000, 0x8003}) {
        EXPECT_LT(kernelOpen(path.c_str(), flags, KERNEL_PERMISSION_WRITE), 0) << std::hex << flags;
    }
    EXPECT_LT(kernelOpen(nullptr, KERNEL_OPEN_READ, KERNEL_PERMISSION_READ), 0);
    EXPECT_EQ(kernelOpenHandleCount(), handles);
    EXPECT_EQ(readFile(path), (Bytes{1, 2, 3}));
}

TEST_F(KernelFiles, BadHandlesFail) {
    uint8_t buffer[4];
    for (int32_t h : {-1, 100000}) {
        EXPECT_EQ(kernelRead(h, buffer, 4), -1);
        EXPECT_EQ(kernelWrite(h, buffer, 4), -1);
        EXPECT_EQ(kernelSeek(h, 0, 0), -1);
        EXPECT_EQ(kernelClose(h), -1);
    }
    const int32_t h = openCreate(path);
    ASSERT_GE(h, 0);
    EXPECT_EQ(kernelClose(h), 0);
    EXPECT_EQ(kernelClose(h), -1) << "a handle closes once";
    EXPECT_EQ(kernelRead(h, buffer, 4), -1);
}

// ---- read, seek and write --------------------------------------------------------

TEST_F(KernelFiles, ShortReadsAtTheEndOfTheFile) {
    const Bytes contents = noiseBytes(10, 3);
    writeFile(path, contents);
    const int32_t h = openRead(path);
    ASSERT_GE(h, 0);
    uint8_t buffer[16] = {};
    EXPECT_EQ(kernelRead(h, buffer, 4), 4);
    EXPECT_EQ(kernelRead(h, buffer + 4, 12), 6);
    EXPECT_EQ(Bytes(buffer, buffer + 10), contents);
    EXPECT_EQ(kernelSeek(h, 0, KERNEL_SEEK_CUR), 10);
    EXPECT_EQ(kernelRead(h, buffer, 2), 0);
    EXPECT_EQ(kernelSeek(h, 50, KERNEL_SEEK_SET), 50) << "a seek may pass the end";
    EXPECT_EQ(kernelRead(h, buffer, 2), 0);
    EXPECT_EQ(kernelSeek(h, 0, KERNEL_SEEK_CUR), 50);
    EXPECT_EQ(kernelRead(h, buffer, 0), 0);
    EXPECT_EQ(kernelClose(h), 0);
}

struct SeekCase {
    int32_t offset;
    int32_t origin;
    int32_t result;  // -1: fails and leaves the position at 100
};

TEST_F(KernelFiles, SeekOrigins) {
    writeFile(path, noiseBytes(1000, 4));
    const int32_t h = openRead(path);
    ASSERT_GE(h, 0);
    const SeekCase cases[] = {
        {0, KERNEL_SEEK_CUR, 100}, {30, KERNEL_SEEK_SET, 30},  {-20, KERNEL_SEEK_CUR, 80},
        {25, KERNEL_SEEK_CUR, 125}, {0, 2, 1000},              {-1, 2, 999},
        {5000, KERNEL_SEEK_SET, 5000}, {-1, KERNEL_SEEK_SET, -1}, {-101, KERNEL_SEEK_CUR, -1},
        {-1001, 2, -1},           {INT32_MAX, KERNEL_SEEK_CUR, -1}, {0, 3, -1},
        {0, -1, -1},
    };
    for (const SeekCase& c : cases) {
        ASSERT_EQ(kernelSeek(h, 100, KERNEL_SEEK_SET), 100);
        EXPECT_EQ(kernelSeek(h, c.offset, c.origin), c.result) << c.offset << " from " << c.origin;
        EXPECT_EQ(kernelSeek(h, 0, KERNEL_SEEK_CUR), c.result == -1 ? 100 : c.result);
    }
    // Reads start where the seek left the position.
    const Bytes contents = readFile(path);
    uint8_t byte;
    ASSERT_EQ(kernelSeek(h, 777, KERNEL_SEEK_SET), 777);
    ASSERT_EQ(kernelRead(h, &byte, 1), 1);
    EXPECT_EQ(byte, contents[777]);
    EXPECT_EQ(kernelClose(h), 0);
}

TEST_F(KernelFiles, WritesPastTheEndLeaveAZeroGap) {
    const int32_t h = openCreate(path);
    ASSERT_GE(h, 0);
    ASSERT_EQ(kernelWrite(h, "AB", 2), 2);
    // Past the end and into a later cache block.
    ASSERT_EQ(kernelSeek(h, 200000, KERNEL_SEEK_SET), 200000);
    ASSERT_EQ(kernelWrite(h, "Z", 1), 1);
    EXPECT_EQ(kernelSeek(h, 0, 2), 200001);
    // Read back through the same handle before anything is written back.
    Bytes back(200001, 0xEE);
    ASSERT_EQ(kernelSeek(h, 0, KERNEL_SEEK_SET), 0);
    ASSERT_EQ(kernelRead(h, back.data(), 200001), 200001);
    EXPECT_EQ(kernelClose(h), 0);

    Bytes expected(200001, 0);
    expected[0] = 'A';
    expected[1] = 'B';
    expected[200000] = 'Z';
    EXPECT_EQ(back, expected);
    EXPECT_EQ(readFile(path), expected);
}

TEST_F(KernelFiles, OnlyWrittenBytesExtendTheFile) {
    const int32_t h = openCreate(path);
    ASSERT_GE(h, 0);
    ASSERT_EQ(kernelWrite(h, "0123456789", 10), 10);
    ASSERT_EQ(kernelSeek(h, 4, KERNEL_SEEK_SET), 4);
    ASSERT_EQ(kernelWrite(h, "ab", 2), 2);
    // A seek past the end, or an empty write there, writes nothing.
    ASSERT_EQ(kernelSeek(h, 70000, KERNEL_SEEK_SET), 70000);
    ASSERT_EQ(kernelWrite(h, "x", 0), 0);
    EXPECT_EQ(kernelSeek(h, 0, 2), 10);
    EXPECT_EQ(kernelClose(h), 0);
    EXPECT_EQ(readFile(path), (Bytes{'0', '1', '2', '3', 'a', 'b', '6', '7', '8', '9'}));
}

// ---- streams at several places of a file, against a model in memory ------------------

// What the kernel's file services must do, in memory.
struct FileModel {
    Bytes bytes;

    int64_t read(int64_t position, uint8_t* out, int64_t count) const {
        const int64_t size = static_cast<int64_t>(bytes.size());
        const int64_t n = std::max<int64_t>(0, std::min(count, size - position));
        if (n > 0) std::memcpy(out, bytes.data() + position, static_cast<size_t>(n));
        return n;
    }
    void write(int64_t position, const uint8_t* in, int64_t count) {
        if (count == 0) return;
        if (static_cast<int64_t>(bytes.size()) < position + count) bytes.resize(static_cast<size_t>(position + count), 0);
        std::memcpy(bytes.data() + position, in, static_cast<size_t>(count));
    }
};

struct StreamScenario {
    const char* name;
    int streams;
    bool create;         // a new file (reads and writes), else an existing one read only
    bool writes;         // with writes
    size_t initialSize;  // of the existing file
    int operations;
    uint32_t seed;
};

// Runs random operations through `streams` positions of one handle, each
// one a seek to the stream's place and a read or write there, as the loader
// (a count and a data position per channel) and the saver (byte-count table
// and packed rows) do. Returns the first difference from the model, or an
// empty string.
std::string runStreams(const StreamScenario& s, const std::string& path) {
    std::mt19937 random(s.seed);
    FileModel model;
    int32_t h;
    if (s.create) {
        h = openCreate(path);
    } else {
        model.bytes = noiseBytes(s.initialSize, s.seed);
        writeFile(path, model.bytes);
        h = openRead(path);
    }
    if (h < 0) return "cannot open";

    const int64_t span = std::max<int64_t>(static_cast<int64_t>(s.initialSize), 3 << 20);
    std::vector<int64_t> place(s.streams);
    for (int k = 0; k < s.streams; ++k) place[k] = span * k / s.streams;

    Bytes data;
    Bytes got;
    Bytes expected;
    std::ostringstream why;
    for (int op = 0; op < s.operations; ++op) {
        const int k = static_cast<int>(random() % s.streams);
        const unsigned pick = random() % 100;
        if (pick < 4) place[k] = random() % (span + 100000);  // anywhere, past the end too

        if (kernelSeek(h, static_cast<int32_t>(place[k]), KERNEL_SEEK_SET) != place[k]) {
            why << "op " << op << ": seek to " << place[k] << " failed";
            break;
        }
        if (pick % 10 == 9) {
            // A short relative skip, as the loader's raw path makes.
            const int32_t skip = static_cast<int32_t>(random() % 3000);
            place[k] += skip;
            if (kernelSeek(h, skip, KERNEL_SEEK_CUR) != place[k]) {
                why << "op " << op << ": relative seek to " << place[k] << " failed";
                break;
            }
        }
        const unsigned sizePick = random() % 100;
        int64_t length = sizePick < 55 ? 2 : sizePick < 90 ? 1 + random() % 4096 : 1 + random() % 300000;
        const bool write = s.writes && (random() % 2 == 0);
        if (write) {
            data.resize(static_cast<size_t>(length));
            for (uint8_t& b : data) b = static_cast<uint8_t>(random());
            const int32_t put = kernelWrite(h, data.data(), static_cast<uint32_t>(length));
            if (put != length) {
                why << "op " << op << ": write of " << length << " at " << place[k] << " returned " << put;
                break;
            }
            model.write(place[k], data.data(), length);
        } else {
            got.assign(static_cast<size_t>(length), 0xEE);
            expected.assign(static_cast<size_t>(length), 0xEE);
            const int32_t n = kernelRead(h, got.data(), static_cast<uint32_t>(length));
            const int64_t m = model.read(place[k], expected.data(), length);
            if (n != m || got != expected) {
                why << "op " << op << ": read of " << length << " at " << place[k] << " returned " << n
                    << ", expected " << m << (n == m ? " (bytes differ)" : "");
                break;
            }
            length = m;
        }
        place[k] += length;
        if (kernelSeek(h, 0, KERNEL_SEEK_CUR) != place[k]) {
            why << "op " << op << ": position " << kernelSeek(h, 0, KERNEL_SEEK_CUR) << ", expected " << place[k];
            break;
        }
    }
    if (kernelClose(h) != 0 && why.str().empty()) why << "close failed";
    if (why.str().empty() && readFile(path) != model.bytes) why << "the file on disk differs from the model";
    return why.str();
}

void PrintTo(const StreamScenario& s, std::ostream* os) { *os << s.name; }

const StreamScenario STREAM_SCENARIOS[] = {
    {"LoaderEightStreams", 8, false, false, 3 << 20, 4000, 11},
    {"LoaderSixStreams", 6, false, false, 5 << 20, 4000, 12},
    {"SaverTwoStreams", 2, true, true, 0, 4000, 13},
    {"MixedFourStreams", 4, true, true, 0, 5000, 14},
    {"MixedTwelveStreams", 12, true, true, 0, 5000, 15},
    {"MixedOneStream", 1, true, true, 0, 3000, 16},
};

class KernelStreams : public ::testing::TestWithParam<StreamScenario> {};

TEST_P(KernelStreams, MatchTheModel) {
    TempDir dir;
    EXPECT_EQ(runStreams(GetParam(), dir.path("streams.bin")), "");
}

INSTANTIATE_TEST_SUITE_P(Scenarios, KernelStreams, ::testing::ValuesIn(STREAM_SCENARIOS),
                         [](const ::testing::TestParamInfo<StreamScenario>& info) { return std::string(info.param.name); });

TEST(KernelThreads, DistinctHandlesOnDistinctThreads) {
    TempDir dir;
    constexpr int THREADS = 4;
    std::vector<std::string> outcome(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            const StreamScenario s{"thread", 3, t % 2 == 0, t % 2 == 0, 2 << 20, 2000, 100u + t};
            outcome[t] = runStreams(s, dir.path("thread" + std::to_string(t) + ".bin"));
        });
    }
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(outcome[t], "") << "thread " << t;
}

// ---- what the cache saves -----------------------------------------------------------

// The loader's pattern: per channel a 2-byte count from the table and a
// packed row from the data, channel after channel, row after row. Every
// block of the file is read from the system once, however small the reads;
// only a block shared by the end of one channel's rows and the start of the
// next one's may have to come twice.
TEST_F(KernelFiles, LoaderPatternReadsEveryBlockOnce) {
    const KernelFileStatistics geometry = statistics();
    constexpr int CHANNELS = 4;
    constexpr int ROWS = 600;
    constexpr int ROW_BYTES = 1500;
    const int64_t table = 2LL * CHANNELS * ROWS;
    const Bytes contents = noiseBytes(static_cast<size_t>(table + int64_t(CHANNELS) * ROWS * ROW_BYTES), 5);
    writeFile(path, contents);
    const int64_t blocks = (static_cast<int64_t>(contents.size()) + geometry.cacheBlockBytes - 1) / geometry.cacheBlockBytes;

    const KernelFileStatistics start = statistics();
    const int32_t h = openRead(path);
    ASSERT_GE(h, 0);
    Bytes row(ROW_BYTES);
    bool same = true;
    for (int r = 0; r < ROWS; ++r) {
        for (int c = 0; c < CHANNELS; ++c) {
            const int32_t countPos = 2 * (c * ROWS + r);
            const int32_t dataPos = static_cast<int32_t>(table + (int64_t(c) * ROWS + r) * ROW_BYTES);
            uint8_t count[2];
            kernelSeek(h, countPos, KERNEL_SEEK_SET);
            ASSERT_EQ(kernelRead(h, count, 2), 2);
            kernelSeek(h, dataPos, KERNEL_SEEK_SET);
            ASSERT_EQ(kernelRead(h, row.data(), ROW_BYTES), ROW_BYTES);
            same = same && count[0] == contents[countPos] && count[1] == contents[countPos + 1] &&
                   std::equal(row.begin(), row.end(), contents.begin() + dataPos);
        }
    }
    EXPECT_EQ(kernelClose(h), 0);
    const KernelFileStatistics end = statistics();
    EXPECT_TRUE(same);
    EXPECT_LE(end.osReads - start.osReads, blocks + CHANNELS) << "of " << 2 * CHANNELS * ROWS << " reads";
    EXPECT_EQ(end.osWrites - start.osWrites, 0);
}

// The saver's pattern: a packed row at the data position, then its 2-byte
// count in the table. A new file needs no reads, and every block goes to
// the system about once.
TEST_F(KernelFiles, SaverPatternWritesEveryBlockAboutOnce) {
    const KernelFileStatistics geometry = statistics();
    constexpr int ROWS = 3 * 1000;
    constexpr int ROW_BYTES = 900;
    FileModel model;
    const KernelFileStatistics start = statistics();
    const int32_t h = openCreate(path);
    ASSERT_GE(h, 0);
    int32_t table = 40;
    int32_t data = table + 2 * ROWS;
    ASSERT_EQ(kernelWrite(h, Bytes(40, 7).data(), 40), 40);
    model.write(0, Bytes(40, 7).data(), 40);
    for (int r = 0; r < ROWS; ++r) {
        const int32_t n = ROW_BYTES - (r % 7);
        const Bytes packed = noiseBytes(static_cast<size_t>(n), 1000u + r);
        kernelSeek(h, data, KERNEL_SEEK_SET);
        ASSERT_EQ(kernelWrite(h, packed.data(), n), n);
        model.write(data, packed.data(), n);
        data += n;
        const uint8_t count[2] = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
        kernelSeek(h, table, KERNEL_SEEK_SET);
        ASSERT_EQ(kernelWrite(h, count, 2), 2);
        model.write(table, count, 2);
        table += 2;
    }
    EXPECT_EQ(kernelClose(h), 0);
    const KernelFileStatistics end = statistics();
    EXPECT_EQ(readFile(path), model.bytes);
    const int64_t blocks = (data + geometry.cacheBlockBytes - 1) / geometry.cacheBlockBytes;
    EXPECT_EQ(end.osReads - start.osReads, 0);
    EXPECT_LE(end.osWrites - start.osWrites, blocks + 1) << "of " << 2 * ROWS << " writes";
}

// ---- a failed write-back --------------------------------------------------------------

#ifndef _WIN32
// Every write to /dev/full fails with "no space".
class KernelFullDevice : public ::testing::Test {
protected:
    void SetUp() override {
        handle = kernelOpen("/dev/full", KERNEL_OPEN_CREATE, KERNEL_PERMISSION_WRITE);
        if (handle < 0) GTEST_SKIP() << "no /dev/full";
    }
    int32_t handle = -1;
};

TEST_F(KernelFullDevice, CloseReportsAFailedFlush) {
    ASSERT_EQ(kernelWrite(handle, "abc", 3), 3) << "the write is cached";
    EXPECT_EQ(kernelClose(handle), -1);
}

TEST_F(KernelFullDevice, AFailedWriteBackFailsLaterCallsOnTheHandle) {
    const Bytes chunk = noiseBytes(1000, 6);
    const KernelFileStatistics geometry = statistics();
    const int64_t enough = 2LL * geometry.cacheBlockBytes * geometry.cacheBlocks / 1000;
    int64_t failedAt = -1;
    for (int64_t i = 0; i < enough && failedAt < 0; ++i) {
        if (kernelWrite(handle, chunk.data(), 1000) != 1000) failedAt = i;
    }
    EXPECT_GE(failedAt, 0) << "no write failed once the cache was full";
    uint8_t buffer[8];
    EXPECT_EQ(kernelSeek(handle, 0, KERNEL_SEEK_SET), 0);
    EXPECT_EQ(kernelRead(handle, buffer, 8), -1);
    EXPECT_EQ(kernelWrite(handle, buffer, 8), -1);
    EXPECT_EQ(kernelClose(handle), -1);
}

TEST_F(KernelFullDevice, ALargeWriteFailsAtOnce) {
    const KernelFileStatistics geometry = statistics();
    const Bytes big(static_cast<size_t>(geometry.cacheBlockBytes) * 2, 1);
    EXPECT_EQ(kernelWrite(handle, big.data(), static_cast<uint32_t>(big.size())), -1);
    EXPECT_EQ(kernelClose(handle), -1);
}
#endif

// ---- memory blocks ----------------------------------------------------------------------

TEST(KernelMemory, BlocksAreClearedDistinctAndCounted) {
    const int32_t live = kernelLiveBlockCount();
    // Dirty a block and give it back, so that the next one of the same size
    // is likely to reuse its memory.
    uint8_t* dirty = static_cast<uint8_t*>(kernelAlloc(4096));
    ASSERT_NE(dirty, nullptr);
    std::memset(dirty, 0xFF, 4096);
    kernelFree(dirty);
    const uint8_t* block = static_cast<uint8_t*>(kernelAlloc(4096));
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(std::all_of(block, block + 4096, [](uint8_t b) { return b == 0; }));

    void* empty1 = kernelAlloc(0);
    void* empty2 = kernelAlloc(0);
    EXPECT_NE(empty1, nullptr);
    EXPECT_NE(empty2, nullptr);
    EXPECT_NE(empty1, empty2);
    EXPECT_EQ(kernelLiveBlockCount(), live + 3);
    kernelFree(const_cast<uint8_t*>(block));
    kernelFree(empty1);
    kernelFree(empty2);
    EXPECT_EQ(kernelLiveBlockCount(), live);
}

// ---- palettes and grey tables -------------------------------------------------------------

RgbQuad colour(int i) {
    return RgbQuad{static_cast<uint8_t>(i * 7), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i ^ 0x5A),
                   static_cast<uint8_t>(i & 3)};
}

bool sameEntry(const RgbQuad& a, const RgbQuad& b) {
    return a.blue == b.blue && a.green == b.green && a.red == b.red && a.reserved == b.reserved;
}

TEST(KernelPalettes, FromTableCopiesTheEntries) {
    RgbQuad table[BITMAP_COLOR_ENTRIES];
    for (int i = 0; i < BITMAP_COLOR_ENTRIES; ++i) table[i] = colour(i);
    for (int32_t count : {256, 2}) {
        KernelPalette first = kernelPaletteFromTable(table, count);
        KernelPalette second = kernelPaletteFromTable(table, count);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        EXPECT_NE(first, second);
        const RgbQuad kept = table[1];
        table[1] = RgbQuad{1, 2, 3, 4};  // the palette holds a copy
        RgbQuad entries[BITMAP_COLOR_ENTRIES];
        ASSERT_EQ(kernelPaletteEntries(first, entries, BITMAP_COLOR_ENTRIES), count);
        table[1] = kept;
        for (int i = 0; i < count; ++i) EXPECT_TRUE(sameEntry(entries[i], table[i])) << "entry " << i;
        kernelPaletteRelease(first);
        kernelPaletteRelease(second);
    }
}

TEST(KernelPalettes, GreyPaletteIsARamp) {
    KernelPalette first = kernelGreyPalette(8);
    KernelPalette second = kernelGreyPalette(8);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    RgbQuad entries[BITMAP_COLOR_ENTRIES];
    ASSERT_EQ(kernelPaletteEntries(first, entries, BITMAP_COLOR_ENTRIES), 256);
    for (int i = 0; i < 256; ++i) EXPECT_TRUE(sameEntry(entries[i], RgbQuad{uint8_t(i), uint8_t(i), uint8_t(i), 0})) << i;
    kernelPaletteRelease(first);
    kernelPaletteRelease(second);
}

TEST(KernelGreyTable, FillWritesTheRampAndClearsReservedBytes) {
    BitmapRecord bitmap = makeBitmap(1, 8, 4, 0xA5);
    const BitmapRecord before = bitmap;
    kernelFillGreyTable(&bitmap);
    for (int i = 0; i < BITMAP_COLOR_ENTRIES; ++i) {
        EXPECT_TRUE(sameEntry(bitmap.colorTable[i], RgbQuad{uint8_t(i), uint8_t(i), uint8_t(i), 0})) << i;
    }
    // Nothing outside the table changes.
    std::memcpy(bitmap.colorTable, before.colorTable, sizeof bitmap.colorTable);
    EXPECT_EQ(std::memcmp(&bitmap, &before, sizeof bitmap), 0);
    EXPECT_EQ(kernelIsGreyTable(&bitmap), 0);
}

struct GreyCase {
    const char* name;
    int entry;
    int component;  // 0 blue, 1 green, 2 red, 3 reserved
    int32_t grey;
};

TEST(KernelGreyTable, IsGreyTableLooksAtEveryColourOfEveryEntry) {
    const GreyCase cases[] = {
        {"ramp", -1, 0, 1},        {"blue of entry 0", 0, 0, 0},     {"green of entry 17", 17, 1, 0},
        {"red of entry 255", 255, 2, 0}, {"reserved byte ignored", 128, 3, 1},
    };
    for (const GreyCase& c : cases) {
        BitmapRecord bitmap = makeBitmap(1, 8, 4);
        kernelFillGreyTable(&bitmap);
        if (c.entry >= 0) reinterpret_cast<uint8_t*>(&bitmap.colorTable[c.entry])[c.component] ^= 0x01;
        EXPECT_EQ(kernelIsGreyTable(&bitmap), c.grey) << c.name;
    }
}

// ---- the call monitor ------------------------------------------------------------------------

// A monitor that makes every failable call fail with `answer` and records
// what it saw.
struct RawMonitor {
    int32_t answer = KERNEL_PROCEED;
    std::vector<KernelCall> before;
    std::vector<KernelCall> after;

    static int32_t FLT_CDECL onBefore(void* self, const KernelCall* call) {
        RawMonitor& m = *static_cast<RawMonitor*>(self);
        m.before.push_back(*call);
        return m.answer;
    }
    static void FLT_CDECL onAfter(void* self, const KernelCall* call) {
        static_cast<RawMonitor*>(self)->after.push_back(*call);
    }
    void install() {
        KernelMonitor monitor{this, onBefore, onAfter};
        kernelSetMonitor(&monitor);
    }
};

struct MonitorGuard {
    ~MonitorGuard() { kernelSetMonitor(nullptr); }
};

TEST_F(KernelFiles, MonitorSeesEveryCallWithItsArgumentsAndResult) {
    writeFile(path, noiseBytes(64, 7));
    RawMonitor m;
    MonitorGuard guard;
    m.install();
    const int32_t h = openRead(path);
    uint8_t buffer[16];
    const int32_t got = kernelRead(h, buffer, 16);
    const int32_t at = kernelSeek(h, 3, KERNEL_SEEK_CUR);
    kernelClose(h);
    kernelSetMonitor(nullptr);

    ASSERT_GE(h, 0);
    EXPECT_EQ(got, 16);
    EXPECT_EQ(at, 19);
    ASSERT_EQ(m.after.size(), 4u);
    ASSERT_EQ(m.before.size(), 4u);
    const int32_t services[] = {KERNEL_SERVICE_OPEN, KERNEL_SERVICE_READ, KERNEL_SERVICE_SEEK, KERNEL_SERVICE_CLOSE};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(m.before[i].service, services[i]);
        EXPECT_EQ(m.after[i].service, services[i]);
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.after[0].args[0])), path);
    EXPECT_EQ(m.after[0].args[1], KERNEL_OPEN_READ);
    EXPECT_EQ(m.after[0].args[2], KERNEL_PERMISSION_READ);
    EXPECT_EQ(m.after[0].result, h);
    EXPECT_EQ(m.after[1].args[0], h);
    EXPECT_EQ(m.after[1].args[1], reinterpret_cast<intptr_t>(buffer));
    EXPECT_EQ(m.after[1].args[2], 16);
    EXPECT_EQ(m.after[1].result, 16);
    EXPECT_EQ(m.after[2].result, 19);
    EXPECT_EQ(m.after[3].result, 0);
}

// Any answer but KERNEL_PROCEED makes the failable services fail, and the
// close report a failure after closing; the others run regardless.
TEST_F(KernelFiles, MonitorFaultsFailTheFailableServicesOnly) {
    const Bytes contents = noiseBytes(64, 8);
    writeFile(path, contents);
    const int32_t h = openRead(path);
    ASSERT_GE(h, 0);
    const std::string written = dir.path("written.bin");
    const int32_t w = openCreate(written);
    ASSERT_GE(w, 0);
    void* block = kernelAlloc(16);
    ASSERT_NE(block, nullptr);
    const int32_t live = kernelLiveBlockCount();
    const int32_t handles = kernelOpenHandleCount();
    BitmapRecord bitmap = makeBitmap(1, 8, 4);
    BitmapRecord grey = makeBitmap(1, 8, 4);
    kernelFillGreyTable(&grey);

    RawMonitor m;
    MonitorGuard guard;
    m.answer = 3;
    m.install();
    uint8_t buffer[16];
    EXPECT_LT(openRead(path), 0);
    EXPECT_EQ(kernelRead(h, buffer, 10), 3) << "a read moves at most the answer's bytes";
    EXPECT_EQ(kernelRead(h, buffer + 3, 2), 2) << "a shorter read is not cut";
    EXPECT_EQ(kernelSeek(h, 0, KERNEL_SEEK_SET), -1);
    EXPECT_EQ(kernelWrite(w, "abcdef", 6), 3);
    EXPECT_EQ(kernelAlloc(8), nullptr);
    EXPECT_EQ(kernelPaletteFromTable(grey.colorTable, 256), nullptr);
    EXPECT_EQ(kernelGreyPalette(8), nullptr);
    EXPECT_EQ(kernelIsGreyTable(&grey), 0);
    EXPECT_EQ(kernelLiveBlockCount(), live);
    EXPECT_EQ(kernelOpenHandleCount(), handles);
    // A close that fails still gives the handle back.
    EXPECT_EQ(kernelClose(w), -1);
    // These cannot fail.
    kernelFillGreyTable(&bitmap);
    kernelLoadFinished(&bitmap);
    kernelFree(block);
    EXPECT_EQ(kernelLiveBlockCount(), live - 1);
    EXPECT_EQ(kernelOpenHandleCount(), handles - 1);
    m.answer = KERNEL_PROCEED;
    EXPECT_EQ(kernelSeek(h, 0, KERNEL_SEEK_CUR), 5) << "the failed seek left the position";
    kernelClose(h);
    kernelSetMonitor(nullptr);

    EXPECT_EQ(Bytes(buffer, buffer + 5), Bytes(contents.begin(), contents.begin() + 5));
    EXPECT_EQ(readFile(written), (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(kernelIsGreyTable(&bitmap), 1) << "the fill ran";
    const auto finished = std::find_if(m.after.begin(), m.after.end(), [](const KernelCall& c) {
        return c.service == KERNEL_SERVICE_LOAD_FINISHED;
    });
    ASSERT_NE(finished, m.after.end());
    EXPECT_EQ(finished->args[0], reinterpret_cast<intptr_t>(&bitmap));
}

TEST_F(KernelFiles, RecordingKernelFailsTheChosenCall) {
    writeFile(path, noiseBytes(64, 9));
    TestKernel kernel;
    kernel.failService(KERNEL_SERVICE_READ, 2, 1);
    const int32_t h = openRead(path);
    ASSERT_GE(h, 0);
    uint8_t buffer[8];
    EXPECT_EQ(kernelRead(h, buffer, 4), 4);
    EXPECT_EQ(kernelRead(h, buffer, 4), 1);
    EXPECT_EQ(kernelRead(h, buffer, 4), 4);
    EXPECT_EQ(kernelSeek(h, 0, KERNEL_SEEK_CUR), 9);
    kernelClose(h);
    EXPECT_TRUE(kernel.balanced());
    ASSERT_EQ(kernel.count(KERNEL_SERVICE_READ), 3);
    EXPECT_EQ(kernel.calls()[0].fileName, path);
    EXPECT_TRUE(kernel.calls()[2].faulted);
    EXPECT_EQ(kernel.calls()[2].result, 1);
}

}  // namespace
