// The stand-in kernel: files through the per-handle cache, memory blocks,
// palette objects, the grey-table services and the call monitor.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "interface/kernel.h"
#include "kernel/kernel_monitor.h"
#include "small_filesystem.h"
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
// `opened`, when given, is told the handle.
std::string runStreams(const StreamScenario& s, const std::string& path,
                       const std::function<void(int32_t)>& opened = {}) {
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
    if (opened) opened(h);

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
    EXPECT_GT(end.osReadsAhead - start.osReadsAhead, blocks / 2) << "the streams were read ahead";
    EXPECT_EQ(end.osWrites - start.osWrites, 0);
}

// With every cache block in use, a new block takes the place of the one used
// longest ago: a block touched again stays, and is not read a second time.
TEST_F(KernelFiles, CacheGivesUpTheLeastRecentlyUsedBlock) {
    const KernelFileStatistics geometry = statistics();
    const int64_t blockBytes = geometry.cacheBlockBytes;
    const int32_t blocks = geometry.cacheBlocks;
    const Bytes contents = noiseBytes(static_cast<size_t>(blockBytes * (blocks + 2)), 21);
    writeFile(path, contents);
    const int32_t h = openRead(path);
    ASSERT_GE(h, 0);
    // Reads 2 bytes inside a block and gives the system reads it took.
    auto touch = [&](int32_t index) {
        const int64_t before = statistics().osReads;
        const int32_t at = static_cast<int32_t>(index * blockBytes + 7);
        uint8_t pair[2] = {};
        EXPECT_EQ(kernelSeek(h, at, KERNEL_SEEK_SET), at);
        EXPECT_EQ(kernelRead(h, pair, 2), 2);
        EXPECT_TRUE(pair[0] == contents[at] && pair[1] == contents[at + 1]) << "block " << index;
        return statistics().osReads - before;
    };
    for (int32_t i = 0; i < blocks; ++i) EXPECT_EQ(touch(i), 1) << "block " << i;
    EXPECT_EQ(touch(0), 0) << "block 0 is cached";
    EXPECT_EQ(touch(blocks), 1) << "a new block";
    EXPECT_EQ(touch(0), 0) << "block 0, used again, was kept";
    EXPECT_EQ(touch(1), 1) << "block 1, used longest ago, was given up";
    EXPECT_EQ(kernelClose(h), 0);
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
    EXPECT_GT(end.blocksWrittenBehind - start.blocksWrittenBehind, 0);
}

// ---- writes behind the caller, reads ahead ---------------------------------------------

// Keeps the I/O threads from writing evicted blocks while it lives, so that
// a test finds them on their way (the hold ends early once a call has to
// wait for one).
struct WriteHold {
    WriteHold() { kernelHoldFileWrites(1); }
    ~WriteHold() { kernelHoldFileWrites(0); }
    WriteHold(const WriteHold&) = delete;
    WriteHold& operator=(const WriteHold&) = delete;
};

// One step through a handle: a write (`rows` writes of `length` bytes, one
// after the other, as the saver writes packed rows) or a read, from `at`.
struct Step {
    bool write;
    int64_t at;
    int64_t length;
    int rows;
};

Step rowsFrom(int64_t at, int64_t end, int64_t rowBytes) {
    return Step{true, at, rowBytes, static_cast<int>((end - at) / rowBytes)};
}
Step writeAt(int64_t at, int64_t length) { return Step{true, at, length, 1}; }
Step readAt(int64_t at, int64_t length) { return Step{false, at, length, 1}; }

struct BehindCase {
    const char* name;
    // The steps for blocks of `block` bytes and a cache of `blocks` blocks.
    std::vector<Step> (*steps)(int64_t block, int64_t blocks);
    // No system call until the close: every block given up by the cache
    // stayed on its way, so the reads and writes above found it there.
    bool quiet;
};

const BehindCase BEHIND_CASES[] = {
    {"ReadsOfBlocksOnTheirWay",
     [](int64_t b, int64_t n) {
         return std::vector<Step>{rowsFrom(0, (n + 3) * b, 1000), readAt(b - 1500, 3000), readAt(2 * b + 5, 10),
                                  readAt(0, 40)};
     },
     true},
    {"PatchedTableSlotsOfBlocksOnTheirWay",
     [](int64_t b, int64_t n) {
         // Block 0 leaves the cache, comes back for a patched slot, and
         // leaves again once every other block was used after it: two copies
         // of it are on their way, and the newer must land last.
         std::vector<Step> steps{rowsFrom(0, (n + 1) * b, 1000), writeAt(10, 2)};
         for (int64_t k = 2; k <= n; ++k) steps.push_back(readAt(k * b + 7, 3));
         steps.push_back(writeAt((n + 1) * b + 5, 3));
         steps.push_back(readAt(8, 6));
         return steps;
     },
     true},
    {"OverwriteOfAWholeBlockOnItsWay",
     [](int64_t b, int64_t n) {
         // Written as cached pieces that together cover block 1.
         return std::vector<Step>{rowsFrom(0, (n + 3) * b, 1000), rowsFrom(b, 2 * b, b / 4), readAt(b - 8, 16),
                                  rowsFrom((n + 3) * b, (n + 6) * b, 1000)};
     },
     true},
    {"SeekBackForAReadPastTheCache",
     [](int64_t b, int64_t n) {
         // Whole blocks not in the cache are read straight from the file,
         // once the writes of those on their way have landed.
         return std::vector<Step>{rowsFrom(0, (n + 3) * b, 1000), readAt(0, 3 * b), readAt(b / 2, b)};
     },
     false},
    {"SeekBackForAWritePastTheCache",
     [](int64_t b, int64_t n) {
         return std::vector<Step>{rowsFrom(0, (n + 3) * b, 1000), writeAt(0, 2 * b), readAt(5, 100),
                                  writeAt(b - 3, 7), rowsFrom((n + 3) * b, (n + 5) * b, 1000)};
     },
     false},
    {"MoreBlocksThanMayBeOnTheirWay",
     [](int64_t b, int64_t n) {
         // The caller waits for a place, which also ends the hold.
         return std::vector<Step>{rowsFrom(0, (n + 40) * b, 1000), readAt(3 * b, 20), writeAt(3 * b + 1, 4)};
     },
     false},
    {"SaverRowsAndTableSlots",
     [](int64_t b, int64_t n) {
         std::vector<Step> steps;
         int64_t data = 40 + 2 * 3000;
         for (int r = 0; r < 3000; ++r) {
             const int64_t length = 900 - r % 7;
             steps.push_back(writeAt(data, length));
             steps.push_back(writeAt(40 + 2 * r, 2));
             data += length;
         }
         (void)b;
         (void)n;
         return steps;
     },
     false},
};

// Runs the steps on a new file with the writes held, then reads the whole
// file back through the handle and closes it. Returns the first difference
// from the model, or an empty string.
std::string runBehind(const BehindCase& c, const std::string& path) {
    const KernelFileStatistics geometry = statistics();
    const std::vector<Step> steps = c.steps(geometry.cacheBlockBytes, geometry.cacheBlocks);
    std::ostringstream why;
    FileModel model;
    const KernelFileStatistics start = statistics();
    const int32_t h = openCreate(path);
    if (h < 0) return "cannot open";
    {
        WriteHold hold;
        uint32_t seed = 1;
        Bytes got;
        Bytes expected;
        for (size_t i = 0; i < steps.size() && why.str().empty(); ++i) {
            const Step& s = steps[i];
            int64_t at = s.at;
            for (int r = 0; r < s.rows && why.str().empty(); ++r, at += s.length) {
                if (kernelSeek(h, static_cast<int32_t>(at), KERNEL_SEEK_SET) != at) {
                    why << "step " << i << ": seek to " << at << " failed";
                } else if (s.write) {
                    const Bytes data = noiseBytes(static_cast<size_t>(s.length), seed++);
                    if (kernelWrite(h, data.data(), static_cast<uint32_t>(s.length)) != s.length) {
                        why << "step " << i << ": write of " << s.length << " at " << at << " failed";
                    }
                    model.write(at, data.data(), s.length);
                } else {
                    got.assign(static_cast<size_t>(s.length), 0xEE);
                    expected.assign(static_cast<size_t>(s.length), 0xEE);
                    const int64_t n = kernelRead(h, got.data(), static_cast<uint32_t>(s.length));
                    if (n != model.read(at, expected.data(), s.length) || got != expected) {
                        why << "step " << i << ": read of " << s.length << " at " << at << " differs";
                    }
                }
            }
        }
        const KernelFileStatistics held = statistics();
        if (why.str().empty() && c.quiet && (held.osReads != start.osReads || held.osWrites != start.osWrites)) {
            why << (held.osReads - start.osReads) << " reads and " << (held.osWrites - start.osWrites)
                << " writes while the writes were held";
        }
    }
    Bytes back(model.bytes.size() + 1, 0xEE);
    if (why.str().empty()) {
        const int32_t n = kernelSeek(h, 0, KERNEL_SEEK_SET) == 0 ? kernelRead(h, back.data(), static_cast<uint32_t>(back.size())) : -1;
        back.resize(n < 0 ? 0 : static_cast<size_t>(n));
        if (back != model.bytes) why << "reading the whole file back through the handle differs";
    }
    if (kernelClose(h) != 0 && why.str().empty()) why << "close failed";
    const KernelFileStatistics end = statistics();
    if (why.str().empty() && readFile(path) != model.bytes) why << "the file on disk differs from the model";
    if (why.str().empty() && end.blocksWrittenBehind == start.blocksWrittenBehind) why << "no block was written behind";
    if (why.str().empty() && end.ioThreads != start.ioThreads) why << "the close left the I/O thread running";
    return why.str();
}

void PrintTo(const BehindCase& c, std::ostream* os) { *os << c.name; }

class KernelWriteBehind : public ::testing::TestWithParam<BehindCase> {};

TEST_P(KernelWriteBehind, MatchesTheModel) {
    TempDir dir;
    EXPECT_EQ(runBehind(GetParam(), dir.path("behind.bin")), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, KernelWriteBehind, ::testing::ValuesIn(BEHIND_CASES),
                         [](const ::testing::TestParamInfo<BehindCase>& info) { return std::string(info.param.name); });

// A stream of reads through a file of whole blocks, from the start: one
// block, two, or all of them. After the second block the rest come from the
// I/O thread, each block is read from the system once, and blocks read
// ahead but never taken are counted at the close.
struct AheadCase {
    const char* name;
    int64_t fileBlocks;
    int64_t readBlocks;
    int64_t readBytes;  // of each read
};

const AheadCase AHEAD_CASES[] = {
    {"WholeFileInSmallReads", 40, 40, 1000},
    {"WholeFileInOddReads", 30, 30, 4093},
    {"FirstTwoBlocks", 40, 2, 1000},
    {"OneBlockAsAHeaderLook", 40, 1, 26},
    {"ShortFile", 3, 3, 1000},
};

class KernelReadAhead : public ::testing::TestWithParam<AheadCase> {};

TEST_P(KernelReadAhead, ReadsEveryBlockOnceAndCountsIt) {
    const AheadCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.path("ahead.bin");
    const KernelFileStatistics geometry = statistics();
    const int64_t block = geometry.cacheBlockBytes;
    const Bytes contents = noiseBytes(static_cast<size_t>(c.fileBlocks * block), 31);
    writeFile(path, contents);

    const KernelFileStatistics start = statistics();
    const int32_t h = openRead(path);
    ASSERT_GE(h, 0);
    Bytes got(static_cast<size_t>(c.readBytes));
    int64_t at = 0;
    bool same = true;
    while (at < c.readBlocks * block) {
        const int64_t n = std::min<int64_t>(c.readBytes, c.readBlocks * block - at);
        ASSERT_EQ(kernelRead(h, got.data(), static_cast<uint32_t>(n)), n) << "at " << at;
        same = same && std::equal(got.begin(), got.begin() + n, contents.begin() + at);
        at += n;
    }
    const KernelFileStatistics reading = statistics();
    EXPECT_EQ(kernelClose(h), 0);
    const KernelFileStatistics end = statistics();
    EXPECT_TRUE(same);

    // Blocks 0 and 1 are read by the caller; the miss at block 1, after a
    // block read before, has the window after it read ahead, and each later
    // miss moves the window on.
    const int64_t ahead = c.readBlocks < 2                 ? 0
                          : c.readBlocks == c.fileBlocks ? c.fileBlocks - 2
                                                         : std::min<int64_t>(c.fileBlocks - 2, geometry.readAheadBlocks);
    EXPECT_EQ(end.osReadsAhead - start.osReadsAhead, ahead);
    EXPECT_EQ(end.osReads - start.osReads, std::min<int64_t>(c.readBlocks, 2) + ahead);
    EXPECT_EQ(reading.ioThreads - start.ioThreads, ahead > 0 ? 1 : 0);
    EXPECT_EQ(end.ioThreads, start.ioThreads);
}

INSTANTIATE_TEST_SUITE_P(Cases, KernelReadAhead, ::testing::ValuesIn(AHEAD_CASES),
                         [](const ::testing::TestParamInfo<AheadCase>& info) { return std::string(info.param.name); });

// ---- a failed write-back --------------------------------------------------------------

// Every write to /dev/full fails with "no space" (under Wine too, where
// the drive Z: is the host's root).
#ifdef _WIN32
constexpr const char* FULL_DEVICE = "Z:\\dev\\full";
#else
constexpr const char* FULL_DEVICE = "/dev/full";
#endif

class KernelFullDevice : public ::testing::Test {
protected:
    void SetUp() override {
        handle = kernelOpen(FULL_DEVICE, KERNEL_OPEN_CREATE, KERNEL_PERMISSION_WRITE);
        if (handle < 0) GTEST_SKIP() << "no " << FULL_DEVICE;
    }
    // After a failure: reads and writes fail, and so does the close.
    void expectLaterCallsFail() {
        uint8_t buffer[8] = {};
        EXPECT_EQ(kernelSeek(handle, 0, KERNEL_SEEK_SET), 0);
        EXPECT_EQ(kernelRead(handle, buffer, 8), -1);
        EXPECT_EQ(kernelWrite(handle, buffer, 8), -1);
        EXPECT_EQ(kernelClose(handle), -1);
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
    // The cache, the blocks on their way to the system behind it, and more.
    const int64_t enough = 4LL * geometry.cacheBlockBytes * geometry.cacheBlocks / 1000;
    int64_t failedAt = -1;
    for (int64_t i = 0; i < enough && failedAt < 0; ++i) {
        if (kernelWrite(handle, chunk.data(), 1000) != 1000) failedAt = i;
    }
    EXPECT_GE(failedAt, 0) << "no write failed once the cache was full";
    expectLaterCallsFail();
}

TEST_F(KernelFullDevice, ALargeWriteFailsAtOnce) {
    const KernelFileStatistics geometry = statistics();
    const Bytes big(static_cast<size_t>(geometry.cacheBlockBytes) * 2, 1);
    EXPECT_EQ(kernelWrite(handle, big.data(), static_cast<uint32_t>(big.size())), -1);
    EXPECT_EQ(kernelClose(handle), -1);
}

// With the writes held, blocks given up by the cache are on their way and
// every write succeeds; once the caller has to wait for a place, the failed
// write of the I/O thread fails that call and every later one.
TEST_F(KernelFullDevice, AFailedWriteBehindFailsTheCallThatWaitsAndLaterOnes) {
    const KernelFileStatistics geometry = statistics();
    const Bytes row = noiseBytes(1000, 7);
    const int64_t cached = geometry.cacheBlockBytes * (geometry.cacheBlocks + 1) / 1000;
    WriteHold hold;
    for (int64_t i = 0; i < cached; ++i) ASSERT_EQ(kernelWrite(handle, row.data(), 1000), 1000) << "write " << i;
    int64_t failedAt = -1;
    for (int64_t i = 0; i < 4 * cached && failedAt < 0; ++i) {
        if (kernelWrite(handle, row.data(), 1000) != 1000) failedAt = i;
    }
    EXPECT_GE(failedAt, 0) << "no write failed";
    expectLaterCallsFail();
}

// A read past the cache waits for the blocks on their way; the write that
// fails meanwhile fails the next call, one that needs no system call.
TEST_F(KernelFullDevice, AFailedWriteBehindFailsTheNextCall) {
    const KernelFileStatistics geometry = statistics();
    const int64_t block = geometry.cacheBlockBytes;
    const Bytes row = noiseBytes(1000, 9);
    WriteHold hold;
    for (int64_t i = 0; i < block * (geometry.cacheBlocks + 2) / 1000; ++i) {
        ASSERT_EQ(kernelWrite(handle, row.data(), 1000), 1000) << "write " << i;
    }
    Bytes back(static_cast<size_t>(2 * block));
    ASSERT_EQ(kernelSeek(handle, 0, KERNEL_SEEK_SET), 0);
    EXPECT_EQ(kernelRead(handle, back.data(), static_cast<uint32_t>(back.size())), 2 * block);
    expectLaterCallsFail();
}

// A file on a filesystem too small for it: however the bytes reach the
// system (at the close, behind the caller, or held until the close), the
// loss is reported, at the latest by the close, and once a call has failed
// every later one fails too.
struct FullDiskCase {
    const char* name;
    int64_t blocks;  // written, in cache blocks, as rows of 1000 bytes
    bool held;
};

class KernelFullDisk : public ::testing::TestWithParam<FullDiskCase> {};

TEST_P(KernelFullDisk, TheLossIsReported) {
#ifdef _WIN32
    GTEST_SKIP() << "no small filesystem to fill under Windows";
#else
    SmallFilesystem disk("64k");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a 64 KiB tmpfs (" << disk.why() << "); run as root to test a full disk";
    const FullDiskCase& c = GetParam();
    const KernelFileStatistics geometry = statistics();
    const int32_t h = openCreate(disk.path("full.bin"));
    ASSERT_GE(h, 0);
    const Bytes row = noiseBytes(1000, 8);
    int64_t failedAt = -1;
    {
        std::unique_ptr<WriteHold> hold(c.held ? new WriteHold : nullptr);
        const int64_t rows = c.blocks * geometry.cacheBlockBytes / 1000;
        for (int64_t i = 0; i < rows; ++i) {
            const int32_t put = kernelWrite(h, row.data(), 1000);
            if (failedAt < 0 && put != 1000) failedAt = i;
            if (failedAt >= 0) {
                EXPECT_EQ(put, -1) << "write " << i << " after the failure";
            }
        }
    }
    if (failedAt >= 0) {
        uint8_t byte;
        EXPECT_EQ(kernelSeek(h, 0, KERNEL_SEEK_SET), 0);
        EXPECT_EQ(kernelRead(h, &byte, 1), -1);
    }
    EXPECT_EQ(kernelClose(h), -1);
    EXPECT_EQ(statistics().ioThreads, 0);
#endif
}

const FullDiskCase FULL_DISK_CASES[] = {
    {"AllInTheCache", 3, false},
    {"WrittenBehind", 24, false},
    {"HeldUntilTheClose", 19, true},
    {"ManyMoreThanMayBeOnTheirWay", 60, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, KernelFullDisk, ::testing::ValuesIn(FULL_DISK_CASES),
                         [](const ::testing::TestParamInfo<FullDiskCase>& info) { return std::string(info.param.name); });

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


// ---- handle numbers ------------------------------------------------------------------

// Every call on a closed handle fails, whatever the number; a later open
// may take the number again, and calls then reach that file only.
TEST_F(KernelFiles, StaleHandlesFailAndAReusedNumberReachesOnlyTheNewFile) {
    const Bytes first = noiseBytes(3000, 41);
    writeFile(path, first);
    const int32_t h = openRead(path);
    ASSERT_GE(h, 0);
    ASSERT_EQ(kernelClose(h), 0);

    uint8_t buffer[8] = {};
    const int32_t never = h + 700;  // in the part of the table made already, never opened
    for (int32_t stale : {h, never, 1 << 20, INT32_MAX}) {
        EXPECT_EQ(kernelRead(stale, buffer, 8), -1) << stale;
        EXPECT_EQ(kernelRead(stale, buffer, 0), -1) << stale;
        EXPECT_EQ(kernelSeek(stale, 0, KERNEL_SEEK_CUR), -1) << stale;
        EXPECT_EQ(kernelWrite(stale, "x", 1), -1) << stale;
        EXPECT_EQ(kernelClose(stale), -1) << stale;
    }

    const std::string secondPath = dir.path("second.bin");
    const int32_t again = openCreate(secondPath);
    ASSERT_EQ(again, h) << "the lowest free number is taken again";
    EXPECT_EQ(kernelRead(h, buffer, 8), 0) << "the new, empty file";
    EXPECT_EQ(kernelWrite(h, "new", 3), 3);
    EXPECT_EQ(kernelSeek(h, 0, 2), 3);
    EXPECT_EQ(kernelClose(h), 0);
    EXPECT_EQ(kernelWrite(h, "late", 4), -1);
    EXPECT_EQ(readFile(secondPath), (Bytes{'n', 'e', 'w'}));
    EXPECT_EQ(readFile(path), first);
}

// A monitor that holds the first read on a handle in its after hook (the
// call is still running then) until a close of that handle has begun on
// another thread, and a little longer: the close has to wait for the read.
struct HeldRead {
    int32_t handle = -1;
    std::atomic<bool> reading{false};
    std::atomic<bool> closing{false};
    std::atomic<bool> readDone{false};
    std::atomic<bool> closeSawReadDone{false};

    static int32_t FLT_CDECL onBefore(void* self, const KernelCall* call) {
        HeldRead& m = *static_cast<HeldRead*>(self);
        if (call->service == KERNEL_SERVICE_CLOSE && call->args[0] == m.handle) m.closing = true;
        return KERNEL_PROCEED;
    }
    static void FLT_CDECL onAfter(void* self, const KernelCall* call) {
        HeldRead& m = *static_cast<HeldRead*>(self);
        if (call->service == KERNEL_SERVICE_CLOSE && call->args[0] == m.handle) m.closeSawReadDone = m.readDone.load();
        if (call->service != KERNEL_SERVICE_READ || call->args[0] != m.handle || m.reading.exchange(true)) return;
        while (!m.closing) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        m.readDone = true;
    }
};

TEST_F(KernelFiles, CloseWaitsForTheCallInProgressAndLaterCallsFail) {
    const Bytes contents = noiseBytes(5000, 42);
    writeFile(path, contents);
    HeldRead m;
    m.handle = openRead(path);
    ASSERT_GE(m.handle, 0);
    MonitorGuard guard;
    const KernelMonitor monitor{&m, HeldRead::onBefore, HeldRead::onAfter};
    kernelSetMonitor(&monitor);

    Bytes got(4000, 0);
    int32_t read = 0;
    std::thread reader([&] { read = kernelRead(m.handle, got.data(), 4000); });
    while (!m.reading) std::this_thread::yield();
    const int32_t closed = kernelClose(m.handle);
    reader.join();
    uint8_t byte;
    const int32_t after = kernelRead(m.handle, &byte, 1);
    kernelSetMonitor(nullptr);

    EXPECT_EQ(read, 4000);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), contents.begin()));
    EXPECT_EQ(closed, 0);
    EXPECT_TRUE(m.closeSawReadDone) << "the close ended before the read in progress";
    EXPECT_EQ(after, -1);
}

// Several threads open, read, write, seek and close files of their own over
// and over, each against a model of its file, so that handle numbers pass
// from one thread's file to another's. Meanwhile two more threads call on
// every small handle number with calls that change nothing (a seek by 0
// from the current place, an empty read): each either fails or reports the
// file that has the number then.
TEST(KernelThreads, ManyHandlesOpenedAndClosedOnSeveralThreadsAtOnce) {
    TempDir dir;
    constexpr int THREADS = 6;
    constexpr int ROUNDS = 6;
    const int32_t handlesBefore = kernelOpenHandleCount();
    std::vector<std::string> outcome(THREADS);
    std::atomic<int32_t> highest{-1};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < ROUNDS && outcome[t].empty(); ++round) {
                const bool create = (t + round) % 2 == 0;
                const StreamScenario s{"round", 1 + (t + round) % 4, create, create, 300000, 150,
                                       static_cast<uint32_t>(500 + t * ROUNDS + round)};
                const std::string name = dir.path("t" + std::to_string(t) + "r" + std::to_string(round) + ".bin");
                outcome[t] = runStreams(s, name, [&](int32_t h) {
                    int32_t seen = highest.load();
                    while (h > seen && !highest.compare_exchange_weak(seen, h)) {
                    }
                });
                if (!outcome[t].empty()) outcome[t] = "round " + std::to_string(round) + ": " + outcome[t];
            }
        });
    }
    std::vector<int64_t> impossible(2, 0);
    std::vector<std::thread> callers;
    for (int c = 0; c < 2; ++c) {
        callers.emplace_back([&, c] {
            uint8_t byte;
            for (uint32_t k = 0; !done; ++k) {
                const int32_t h = static_cast<int32_t>(k % (handlesBefore + THREADS + 4));
                const int32_t at = kernelSeek(h, 0, KERNEL_SEEK_CUR);
                const int32_t got = kernelRead(h, &byte, 0);
                impossible[c] += (at < -1) + (got != 0 && got != -1);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    done = true;
    for (std::thread& t : callers) t.join();

    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(outcome[t], "") << "thread " << t;
    EXPECT_EQ(impossible[0] + impossible[1], 0);
    EXPECT_EQ(kernelOpenHandleCount(), handlesBefore);
    EXPECT_LT(highest.load(), handlesBefore + THREADS) << "closed numbers were not taken again";
}

// Calls on one handle from several threads run one after the other: reads
// of whole words, each from where the last one ended, together cover the
// file once, and writes, each after the last one, leave whole chunks.
TEST(KernelThreads, CallsOnOneHandleFromSeveralThreadsRunOneAtATime) {
    TempDir dir;
    constexpr int THREADS = 4;
    constexpr uint32_t CHUNK = 1000;  // bytes, of 4-byte words
    constexpr uint32_t CHUNKS = 2000;
    Bytes counting(static_cast<size_t>(CHUNK) * CHUNKS);
    for (uint32_t w = 0; w < counting.size() / 4; ++w)
        for (int b = 0; b < 4; ++b) counting[4 * w + b] = static_cast<uint8_t>(w >> (24 - 8 * b));
    const std::string readPath = dir.path("counting.bin");
    writeFile(readPath, counting);

    const int32_t reading = openRead(readPath);
    const int32_t writing = openCreate(dir.path("chunks.bin"));
    ASSERT_GE(reading, 0);
    ASSERT_GE(writing, 0);
    std::vector<std::vector<uint32_t>> firstWords(THREADS);
    std::vector<int> torn(THREADS, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            Bytes chunk(CHUNK);
            for (;;) {
                if (kernelRead(reading, chunk.data(), CHUNK) != static_cast<int32_t>(CHUNK)) break;
                auto word = [&](uint32_t i) {
                    return uint32_t{chunk[4 * i]} << 24 | uint32_t{chunk[4 * i + 1]} << 16 | uint32_t{chunk[4 * i + 2]} << 8 |
                           chunk[4 * i + 3];
                };
                for (uint32_t i = 1; i < CHUNK / 4; ++i) torn[t] += word(i) != word(0) + i;
                firstWords[t].push_back(word(0));
                std::fill(chunk.begin(), chunk.end(), static_cast<uint8_t>('a' + t));
                if (kernelWrite(writing, chunk.data(), CHUNK) != static_cast<int32_t>(CHUNK)) ++torn[t];
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(kernelClose(reading), 0);
    EXPECT_EQ(kernelClose(writing), 0);

    std::vector<uint32_t> all;
    for (int t = 0; t < THREADS; ++t) {
        EXPECT_EQ(torn[t], 0) << "thread " << t;
        all.insert(all.end(), firstWords[t].begin(), firstWords[t].end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), CHUNKS);
    for (uint32_t k = 0; k < CHUNKS; ++k) ASSERT_EQ(all[k], k * (CHUNK / 4)) << "chunk " << k;
    const Bytes written = readFile(dir.path("chunks.bin"));
    ASSERT_EQ(written.size(), counting.size());
    int mixed = 0;
    for (size_t at = 0; at < written.size(); at += CHUNK)
        mixed += !std::all_of(written.begin() + at, written.begin() + at + CHUNK, [&](uint8_t b) { return b == written[at]; });
    EXPECT_EQ(mixed, 0) << "chunks written over each other";
}

}  // namespace
