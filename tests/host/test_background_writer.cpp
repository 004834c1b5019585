// Rows written on a thread of their own: every row reaches the real writer
// once, in order and unchanged, whatever the chunks, as whole rows or, to a
// writer that takes the rows byte for byte, as runs of bytes that lie at
// multiples of one power of two in its file; a refused chunk fails the
// writing with the real writer's reason and nothing after it is written; a
// picture that one chunk holds needs no thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "host/background_writer.h"
#include "test_support.h"

namespace {

// What the real writer was given, kept past its end: the rows, the threads
// that gave them, the calls (and the sizes of those), the finishes.
struct Kept {
    std::mutex mutex;
    uint32_t refuseAt = 0;  // the writing call (from 1) refused, and every later one
    uint32_t calls = 0;
    int finished = 0;
    std::vector<std::thread::id> threads;
    std::vector<size_t> sizes;
    Bytes bytes;
};

// Takes the rows in chunks of whole rows, or (with a header) as bytes after
// a header of that many bytes of its own.
class KeepingWriter : public RowWriter {
public:
    explicit KeepingWriter(Kept& kept, uint64_t header = 0, bool asBytes = false)
        : kept_(kept), header_(header), asBytes_(asBytes) {}
    bool writeRow(const uint8_t*) override {
        ADD_FAILURE() << "rows come in chunks";
        return false;
    }
    bool writeRows(const uint8_t* rows, size_t rowBytes, uint32_t count) override {
        if (asBytes_) ADD_FAILURE() << "bytes come as bytes";
        return keep(rows, rowBytes * count);
    }
    bool rowsAsBytes() const override { return asBytes_; }
    uint64_t bytesBeforeRows() const override { return header_; }
    bool writeBytes(const uint8_t* bytes, size_t size) override {
        if (!asBytes_) ADD_FAILURE() << "rows come as rows";
        return keep(bytes, size);
    }
    bool finish() override {
        ++kept_.finished;
        return true;
    }

private:
    bool keep(const uint8_t* bytes, size_t size) {
        std::lock_guard<std::mutex> lock(kept_.mutex);
        ++kept_.calls;
        kept_.threads.push_back(std::this_thread::get_id());
        if (kept_.refuseAt != 0 && kept_.calls >= kept_.refuseAt) {
            error_ = "the disk refused chunk " + std::to_string(kept_.calls);
            return false;
        }
        kept_.sizes.push_back(size);
        kept_.bytes.insert(kept_.bytes.end(), bytes, bytes + size);
        return true;
    }

    Kept& kept_;
    uint64_t header_;
    bool asBytes_;
};

std::unique_ptr<RowWriter> keeping(Kept& kept, uint64_t header, bool asBytes) {
    return std::unique_ptr<RowWriter>(new KeepingWriter(kept, header, asBytes));
}

// The two ways a writer takes rows, and the header of a bytes writer.
struct Mode {
    const char* name;
    bool asBytes;
    uint64_t header;
};
const Mode MODES[] = {{"as rows", false, 0}, {"as bytes after a 15-byte header", true, 15},
                      {"as bytes after no header", true, 0}};

PictureFormat formatOf(PixelKind kind, uint32_t width, uint32_t height) {
    PictureFormat f;
    f.kind = kind;
    f.width = width;
    f.height = height;
    return f;
}

struct ChunkCase {
    const char* name;
    PixelKind kind;
    uint32_t width, height;
    bool threaded;  // more rows than one chunk holds
};

TEST(BackgroundWriter, EveryRowArrivesOnceInOrder) {
    const ChunkCase cases[] = {
        {"one row", PixelKind::Rgb, 5, 1, false},
        {"a few rows", PixelKind::Grey, 100, 40, false},
        {"rows a whole number of pages long", PixelKind::Rgb, 4096, 86, true},
        {"many chunks and a part", PixelKind::Rgb, 4000, 1000, true},
        {"bilevel rows", PixelKind::Bilevel, 30001, 2000, true},
        {"rows larger than a chunk", PixelKind::RgbAlpha, 300000, 5, true},
    };
    for (const Mode& mode : MODES) {
        for (const ChunkCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + mode.name);
            const PictureFormat format = formatOf(c.kind, c.width, c.height);
            const size_t rowBytes = rowBytesFor(c.kind, c.width);
            const Bytes picture = noiseBytes(rowBytes * c.height, c.width + c.height);
            Kept inner;
            std::unique_ptr<RowWriter> writer = writeInBackground(keeping(inner, mode.header, mode.asBytes), format);
            Bytes row(rowBytes);
            for (uint32_t y = 0; y < c.height; ++y) {
                // The caller's buffer is reused for every row, as the module's is.
                std::memcpy(row.data(), picture.data() + y * rowBytes, rowBytes);
                ASSERT_TRUE(writer->writeRow(row.data()));
                std::memset(row.data(), 0xA5, rowBytes);
            }
            ASSERT_TRUE(writer->finish()) << writer->error();
            EXPECT_EQ(inner.finished, 1);
            EXPECT_TRUE(inner.bytes == picture);
            const bool elsewhere = std::any_of(inner.threads.begin(), inner.threads.end(),
                                               [](std::thread::id id) { return id != std::this_thread::get_id(); });
            EXPECT_EQ(elsewhere, c.threaded);
            if (!c.threaded) {
                EXPECT_EQ(inner.calls, 1u);
            }
            if (mode.asBytes && inner.sizes.size() > 2) {
                // Every piece but the first and the last is as long as the
                // second, a power of two of at least a page, and each one starts
                // where the file is a multiple of that.
                const size_t piece = inner.sizes[1];
                EXPECT_GE(piece, 4096u);
                EXPECT_EQ(piece & (piece - 1), 0u) << piece;
                uint64_t at = mode.header + inner.sizes[0];
                for (size_t k = 1; k < inner.sizes.size(); ++k) {
                    EXPECT_EQ(at % piece, 0u) << "piece " << k;
                    if (k + 1 < inner.sizes.size()) {
                        EXPECT_EQ(inner.sizes[k], piece) << "piece " << k;
                    }
                    at += inner.sizes[k];
                }
            }
        }
    }
}

TEST(BackgroundWriter, ARefusedChunkFailsWithTheWritersReason) {
    const PictureFormat format = formatOf(PixelKind::Rgb, 4000, 3000);
    const size_t rowBytes = rowBytesFor(format.kind, format.width);
    const Bytes row = noiseBytes(rowBytes, 7);
    for (const Mode& mode : MODES) {
        for (uint32_t refuseAt : {1u, 2u, 5u}) {
            SCOPED_TRACE("chunk " + std::to_string(refuseAt) + " refused, " + mode.name);
            Kept inner;
            inner.refuseAt = refuseAt;
            std::unique_ptr<RowWriter> writer = writeInBackground(keeping(inner, mode.header, mode.asBytes), format);
            bool refused = false;
            for (uint32_t y = 0; y < format.height && !refused; ++y) refused = !writer->writeRow(row.data());
            if (!refused) refused = !writer->finish();
            EXPECT_TRUE(refused);
            EXPECT_EQ(writer->error(), "the disk refused chunk " + std::to_string(refuseAt));
            EXPECT_EQ(inner.finished, 0);
            writer.reset();  // waits for the thread
            EXPECT_EQ(inner.calls, refuseAt);
            if (!mode.asBytes) {
                EXPECT_EQ(inner.bytes.size() % rowBytes, 0u);
            }
            EXPECT_LT(inner.bytes.size(), rowBytes * format.height);
            // What was written is the rows' first bytes.
            bool prefix = true;
            for (size_t i = 0; i < inner.bytes.size() && prefix; ++i) prefix = inner.bytes[i] == row[i % rowBytes];
            EXPECT_TRUE(prefix);
        }
    }
}

TEST(BackgroundWriter, AWriterLeftPartWayWritesNoMoreAndIsNotFinished) {
    const PictureFormat format = formatOf(PixelKind::Grey, 10000, 2000);
    const Bytes picture = noiseBytes(size_t(format.width) * format.height, 3);
    Kept inner;
    std::unique_ptr<RowWriter> writer = writeInBackground(keeping(inner, 0, false), format);
    const uint32_t given = format.height / 2;
    for (uint32_t y = 0; y < given; ++y) ASSERT_TRUE(writer->writeRow(picture.data() + size_t(y) * format.width));
    writer.reset();
    EXPECT_EQ(inner.finished, 0);
    // What reached the real writer is the first rows, whole, and no more
    // than were given.
    EXPECT_EQ(inner.bytes.size() % format.width, 0u);
    EXPECT_LE(inner.bytes.size(), size_t(given) * format.width);
    EXPECT_TRUE(std::equal(inner.bytes.begin(), inner.bytes.end(), picture.begin()));
}

}  // namespace
