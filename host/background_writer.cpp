#include "background_writer.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "optional_thread.h"

namespace {

// Chunks of a quarter of a mebibyte, which a file sink writes straight
// from the chunk: four let the caller fill one while one is written and two
// wait. Larger ones cost the caller more: it puts in the first one's fresh
// pages itself, and copies rows into memory whose lines have left its
// caches; the last one is written after the picture's last row. A power of
// two, so that chunks of bytes can lie at multiples of it in the file.
constexpr size_t CHUNK_BYTES = size_t(1) << 18;
constexpr size_t CHUNKS = 4;

// A chunk's memory: whole pages of their own where the system maps memory
// (so that their page-table entries can be made ahead), else the heap's.
class ChunkBytes {
public:
    ChunkBytes() = default;
    ChunkBytes(const ChunkBytes&) = delete;
    ChunkBytes& operator=(const ChunkBytes&) = delete;
    ~ChunkBytes() {
#if defined(__linux__)
        if (data_ != nullptr) ::munmap(data_, size_);
#else
        delete[] data_;
#endif
    }
    // Throws std::bad_alloc when there is no memory, as new does.
    void allocate(size_t size) {
#if defined(__linux__)
        void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<uint8_t*>(at);
#else
        data_ = new uint8_t[size];
#endif
        size_ = size;
    }
    uint8_t* get() const { return data_; }
    // Has the system put in every page now, as the first write to each
    // would; a hint, where the system has the call. Leaves the bytes as
    // they are.
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    static constexpr bool CAN_MAKE_PAGES = true;
    void makePages() const { ::madvise(data_, size_, MADV_POPULATE_WRITE); }
#else
    static constexpr bool CAN_MAKE_PAGES = false;
    void makePages() const {}
#endif

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

struct Chunk {
    ChunkBytes bytes;
    size_t capacity = 0;  // bytes that fill it this time
    size_t used = 0;
};

class BackgroundWriter : public RowWriter {
public:
    BackgroundWriter(std::unique_ptr<RowWriter> writer, const PictureFormat& format)
        : writer_(std::move(writer)),
          rowBytes_(rowBytesFor(format.kind, format.width)),
          asBytes_(writer_->rowsAsBytes()) {
        size_t firstBytes;
        if (asBytes_) {
            // Chunks that lie at multiples of their size in the file (the
            // first one short by the bytes before the rows), with rows cut
            // across two where they meet: the system then keeps the file in
            // large pages, which it writes, sends to the disk and later
            // drops in far fewer steps.
            chunkBytes_ = CHUNK_BYTES;
            firstBytes = CHUNK_BYTES - static_cast<size_t>(writer_->bytesBeforeRows() % CHUNK_BYTES);
        } else {
            const size_t rows = rowBytes_ == 0 ? 1 : (CHUNK_BYTES + rowBytes_ - 1) / rowBytes_;
            chunkBytes_ = firstBytes = rows * rowBytes_;
        }
        const uint64_t pictureBytes = uint64_t(rowBytes_) * format.height;
        // The thread starts with the picture, not with its first full
        // chunk: a new thread can take a millisecond or more to get a
        // processor while its maker is busy. A picture that the first chunk
        // holds needs none; without one, the chunk is written each time it
        // fills.
        if (pictureBytes > firstBytes) thread_ = threadIfPossible([this] { writeChunks(); });
        chunkCount_ = thread_.joinable() ? CHUNKS : 1;
        chunkSize_ = pictureBytes > firstBytes ? chunkBytes_ : static_cast<size_t>(pictureBytes > 0 ? pictureBytes : 1);
        nextFill_ = std::min(firstBytes, chunkSize_);
    }

    ~BackgroundWriter() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            dropping_ = true;
            closing_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    bool writeRow(const uint8_t* row) override {
        for (size_t done = 0; done < rowBytes_;) {
            if (filling_ == nullptr && !takeChunk()) return false;
            const size_t n = std::min(rowBytes_ - done, filling_->capacity - filling_->used);
            std::memcpy(filling_->bytes.get() + filling_->used, row + done, n);
            filling_->used += n;
            done += n;
            if (filling_->used == filling_->capacity && !handOver()) return false;
        }
        return true;
    }

    bool finish() override {
        if (!thread_.joinable()) {
            // No thread: what is left of the picture is in the one chunk.
            if (filling_ != nullptr && filling_->used > 0 && !writeOut(*filling_)) return takeError();
            filling_ = nullptr;
        } else {
            if (filling_ != nullptr && filling_->used > 0 && !handOver()) return false;
            filling_ = nullptr;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                closing_ = true;
            }
            changed_.notify_all();
            thread_.join();
            if (failed_) return takeError();
        }
        const bool finished = writer_->finish();
        error_ = writer_->error();
        return finished;
    }

private:
    bool takeError() {
        error_ = writer_->error();
        return false;
    }

    bool writeOut(const Chunk& chunk) {
        const uint8_t* data = chunk.bytes.get();
        if (asBytes_) return writer_->writeBytes(data, chunk.used);
        return writer_->writeRows(data, rowBytes_, static_cast<uint32_t>(chunk.used / rowBytes_));
    }

    // Starts a fill of the chunk: the first one's size, then whole chunks.
    void startFill(Chunk& chunk) {
        chunk.used = 0;
        chunk.capacity = nextFill_;
        nextFill_ = std::min(chunkBytes_, chunkSize_);
    }

    // A chunk to fill: the next of those made with the first (CHUNKS of
    // them, or one for a picture that one holds or where there is no
    // thread), else the next one the thread has written.
    bool takeChunk() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (chunks_.empty()) {
            for (size_t k = 0; k < chunkCount_; ++k) {
                chunks_.emplace_back(new Chunk);
                chunks_.back()->bytes.allocate(chunkSize_);
            }
            changed_.notify_all();
        }
        if (fresh_ < chunks_.size()) {
            filling_ = chunks_[fresh_++].get();
        } else {
            changed_.wait(lock, [this] { return failed_ || !spare_.empty(); });
            if (failed_) return takeError();
            filling_ = spare_.back();
            spare_.pop_back();
        }
        startFill(*filling_);
        return true;
    }

    bool handOver() {
        if (!thread_.joinable()) {
            const bool written = writeOut(*filling_);
            startFill(*filling_);
            return written || takeError();
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (failed_) return takeError();
            queued_.push_back(filling_);
        }
        filling_ = nullptr;
        changed_.notify_all();
        return true;
    }

    void writeChunks() {
        std::unique_lock<std::mutex> lock(mutex_);
        // While the caller fills the first chunk, the thread puts in the
        // later ones' pages: a first touch of a fresh page costs about as
        // much as copying a few rows into it. The chunks are not changed
        // once made.
        changed_.wait(lock, [this] { return closing_ || !chunks_.empty(); });
        if (ChunkBytes::CAN_MAKE_PAGES && !chunks_.empty()) {
            lock.unlock();
            for (size_t k = 1; k < chunks_.size(); ++k) chunks_[k]->bytes.makePages();
            lock.lock();
        }
        for (;;) {
            changed_.wait(lock, [this] { return closing_ || !queued_.empty(); });
            if (queued_.empty() || dropping_) return;
            Chunk* chunk = queued_.front();
            queued_.pop_front();
            const bool skip = failed_;
            lock.unlock();
            const bool written = skip || writeOut(*chunk);
            lock.lock();
            if (!written) failed_ = true;
            spare_.push_back(chunk);
            changed_.notify_all();
        }
    }

    std::unique_ptr<RowWriter> writer_;
    size_t rowBytes_;
    bool asBytes_;            // chunks are runs of bytes, not whole rows
    size_t chunkBytes_ = 1;   // bytes that fill a chunk
    size_t chunkSize_ = 1;    // bytes a chunk holds
    size_t nextFill_ = 1;     // bytes that fill the next chunk taken (the first is shorter)
    size_t chunkCount_ = 1;   // chunks the picture uses
    size_t fresh_ = 0;        // chunks handed out before any was written
    std::vector<std::unique_ptr<Chunk>> chunks_;
    Chunk* filling_ = nullptr;  // the caller's, outside the lock

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Chunk*> queued_;  // full, in row order
    std::vector<Chunk*> spare_;  // written
    bool failed_ = false;        // the real writer refused a chunk
    bool closing_ = false;       // no more chunks come
    bool dropping_ = false;      // the rows still queued are not wanted
    std::thread thread_;
};

}  // namespace

std::unique_ptr<RowWriter> writeInBackground(std::unique_ptr<RowWriter> writer, const PictureFormat& format) {
    return std::unique_ptr<RowWriter>(new BackgroundWriter(std::move(writer), format));
}
