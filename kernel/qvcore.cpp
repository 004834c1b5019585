// Stand-in for the host's imaging kernel: files, memory blocks, palette
// objects and the bitmap-record services the filter module imports.
//
// Files go through the operating system's low-level calls behind a small
// cache per handle: a few blocks, least recently used first out, written
// back lazily with one dirty range per block. The module reads with many
// small reads and short seeks at several places of a file at once (the
// loader keeps a count and a data position per channel, the saver the
// byte-count table and the packed rows), so a single buffer would be thrown
// away on nearly every seek; a few blocks keep every place warm while the
// memory per handle stays bounded whatever the file size.
//
// The system calls of a handle run beside its caller where they can: a
// dirty block the cache gives up is written by the handle's I/O thread,
// and a read-only handle's streams are read ahead by it, so that the module
// goes on decoding or encoding meanwhile.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "../interface/kernel.h"
#include "kernel_monitor.h"

namespace {

// ---- monitor ---------------------------------------------------------------

std::mutex monitorLock;
KernelMonitor monitor{};
std::atomic<bool> monitored{false};

struct Observed {
    KernelCall call;
    bool active;
};

Observed observe(int32_t service, intptr_t a0 = 0, intptr_t a1 = 0, intptr_t a2 = 0) {
    return Observed{KernelCall{service, {a0, a1, a2}, 0}, monitored.load()};
}

int32_t before(Observed& o) {
    if (!o.active) return KERNEL_PROCEED;
    KernelMonitor m;
    {
        std::lock_guard<std::mutex> guard(monitorLock);
        m = monitor;
    }
    return m.before ? m.before(m.context, &o.call) : KERNEL_PROCEED;
}

template <typename T>
T after(Observed& o, T result) {
    if (o.active) {
        o.call.result = (intptr_t)result;
        KernelMonitor m;
        {
            std::lock_guard<std::mutex> guard(monitorLock);
            m = monitor;
        }
        if (m.after) m.after(m.context, &o.call);
    }
    return result;
}

void afterVoid(Observed& o) { after<intptr_t>(o, 0); }

// ---- operating-system calls -----------------------------------------------------

std::atomic<int64_t> osReadCalls{0};
std::atomic<int64_t> osWriteCalls{0};
std::atomic<int64_t> osSeekCalls{0};
std::atomic<int64_t> osReadAheadCalls{0};
std::atomic<int64_t> blocksWrittenBehind{0};
std::atomic<int32_t> ioThreads{0};
// Set by kernelHoldFileWrites: the I/O threads start no write until a
// caller has to wait for one.
std::atomic<bool> writesHeld{false};

// Open flags and permissions of the Windows runtime's low-level open.
constexpr int32_t OPEN_ACCESS_MASK = 0x0003;  // 0 read-only, 1 write-only, 2 read-write
constexpr int32_t OPEN_NOINHERIT = 0x0080;
constexpr int32_t OPEN_CREATE = 0x0100;
constexpr int32_t OPEN_TRUNCATE = 0x0200;
constexpr int32_t OPEN_EXCLUSIVE = 0x0400;
constexpr int32_t OPEN_BINARY = 0x8000;
// Appending and text mode are refused: the cache addresses a file by byte
// positions, which neither keeps.
constexpr int32_t OPEN_SUPPORTED =
    OPEN_ACCESS_MASK | OPEN_NOINHERIT | OPEN_CREATE | OPEN_TRUNCATE | OPEN_EXCLUSIVE | OPEN_BINARY;
constexpr int32_t PERMISSION_WRITE = 0x0080;

// Every descriptor is opened for reading too, so that the cache can fill a
// block that a write covers only in part; a write-only handle still refuses
// kernelRead.
#if defined(_WIN32)
int osOpen(const char* name, int32_t flags, int32_t permission) {
    int oflags = (flags & ~OPEN_ACCESS_MASK) | _O_BINARY;
    oflags |= (flags & OPEN_ACCESS_MASK) == 0 ? _O_RDONLY : _O_RDWR;
    return _open(name, oflags, permission & (_S_IREAD | _S_IWRITE));
}
int osClose(int fd) { return _close(fd); }
int64_t osSize(int fd) { return _filelengthi64(fd); }
#else
int osOpen(const char* name, int32_t flags, int32_t permission) {
    int oflags = O_CLOEXEC;
    oflags |= (flags & OPEN_ACCESS_MASK) == 0 ? O_RDONLY : O_RDWR;
    if (flags & OPEN_CREATE) oflags |= O_CREAT;
    if (flags & OPEN_EXCLUSIVE) oflags |= O_EXCL;
    const bool truncate = (flags & OPEN_TRUNCATE) != 0 && (flags & OPEN_ACCESS_MASK) != 0;
    if ((flags & OPEN_TRUNCATE) != 0 && !truncate) oflags |= O_TRUNC;  // read-only: as the system does it
    // Windows files are always readable; the write permission decides
    // whether a new file is read-only.
    const mode_t mode = (permission & PERMISSION_WRITE) ? 0666 : 0444;
    const int fd = open(name, oflags, mode);
    // A file that is empty already (a host's freshly made temporary file)
    // is not truncated: on some filesystems (ext4) a truncation makes the
    // close start writing the whole file out, on the caller's thread.
    struct stat st;
    if (fd >= 0 && truncate && (fstat(fd, &st) != 0 || st.st_size != 0) && ftruncate(fd, 0) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
int osClose(int fd) { return close(fd); }
int64_t osSize(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}
#endif

// ---- files -------------------------------------------------------------------

constexpr int64_t BLOCK_BYTES = 64 * 1024;
// Cached blocks per handle: one for each of the loader's streams (up to
// four channels and the byte counts) and a few to spare. More cost every
// miss a longer scan and every handle fresh pages, and gained nothing.
constexpr int BLOCK_COUNT = 8;
// Evicted dirty blocks waiting for the handle's I/O thread. A block's
// pwrite costs a fraction of the time the saver takes to fill the next one,
// so a few are enough to keep the caller from ever waiting on the disk;
// beyond that the caller waits for a place.
constexpr int WRITES_IN_FLIGHT = 8;
// The I/O thread is woken once this many blocks wait (or when the caller
// waits for it), and then writes all there are: a wake-up per block would
// cost the caller about what the write itself costs.
constexpr int WAKE_AFTER = 4;
// Blocks read ahead per read-only handle: the loader reads one stream per
// channel plus the byte-count table. Each stream has the next few blocks
// read ahead, enough to cover the time the I/O thread takes to wake: 2.5 MiB
// per handle at most, for five streams.
constexpr int READ_AHEAD_DEPTH = 8;
constexpr int READ_AHEAD_SLOTS = 5 * READ_AHEAD_DEPTH;

struct Block {
    int64_t index = -1;  // block number within the file; -1 while unused
    uint8_t* data = nullptr;
    // Bytes [dirtyBegin, dirtyEnd) of the block are newer than the file.
    int64_t dirtyBegin = 0;
    int64_t dirtyEnd = 0;
    uint64_t lastUse = 0;
};

// An evicted block on its way to the file: its whole current bytes, of
// which [begin, end) are to be written.
struct PendingWrite {
    int64_t index;
    uint8_t* data;
    int64_t begin;
    int64_t end;
};

// A block of a stream's window, read by the I/O thread.
struct ReadAhead {
    int64_t index = -1;  // -1 while free
    uint8_t* data = nullptr;
    bool queued = false;  // waits for the I/O thread
    bool ready = false;   // read: got and calls are set
    int64_t got = 0;      // bytes read, -1 when the read failed
    int64_t calls = 0;    // system reads it took
    uint64_t issued = 0;
};

// One open handle. A cached block always holds the file's current bytes
// over its whole range: what the operating system has, overlaid with the
// handle's writes (also those still on their way), and zeros beyond them.
//
// The caller's thread owns everything under its handle's lock. The handle's I/O
// thread, started at the first write-behind or read-ahead and joined at
// the close, takes the pending writes and read-aheads under `ioLock`; it
// touches nothing else of the handle but the descriptor.
struct File {
    int fd = -1;
    bool readable = false;
    bool writable = false;
    // A write to the operating system failed: data is lost, so every
    // further read, write and the close fail.
    bool failed = false;
    int64_t position = 0;
    int64_t size = 0;         // the file's length, including cached writes
    int64_t diskSize = 0;     // at least what the operating system holds, or will once pending writes land
    uint64_t clock = 0;
    Block blocks[BLOCK_COUNT];
    // The block the last call used: a stream's small reads and writes hit
    // the same block many times in a row.
    Block* lastBlock = nullptr;
    // Read-only handles: one bit per block read from the system so far. A
    // block is read ahead only the first time, so a stream that runs into
    // the part of the file another stream has read already stops reading
    // ahead there.
    uint64_t* fetched = nullptr;
    int64_t fetchedBlocks = 0;

    std::mutex ioLock;
    std::condition_variable ioWork;  // the I/O thread waits for work
    std::condition_variable ioDone;  // the caller waits for the I/O thread
    PendingWrite writes[WRITES_IN_FLIGHT];  // a ring, oldest first; the oldest is being written
    int writeHead = 0;
    int writeCount = 0;
    uint8_t* spare[WRITES_IN_FLIGHT] = {};  // buffers of writes done
    int spareCount = 0;
    ReadAhead readAhead[READ_AHEAD_SLOTS];
    uint64_t readAheadClock = 0;
    std::atomic<bool> writeLost{false};  // a write of the I/O thread failed
    bool ioStop = false;
    bool ioRunning = false;
    bool ioSleeping = false;  // the I/O thread waits for work
    // The I/O thread's own: the bytes it wrote since it last started their
    // disk write (startWriteback).
    int64_t unstartedFrom = 0;
    int64_t unstartedTo = 0;
    std::atomic<uint64_t> ioFinished{0};  // system calls of the I/O thread done, for a caller that spins
    std::thread io;

    // Windows: the descriptor's position, and the lock that keeps each
    // repositioning together with the read or write that follows it.
    std::mutex osLock;
    int64_t osPosition = -1;

    ~File() {
        // A handle never closed (the program ends with it open): its
        // thread is stopped, as its unwritten blocks are given up.
        if (io.joinable()) {
            {
                std::lock_guard<std::mutex> guard(ioLock);
                ioStop = true;
            }
            ioWork.notify_all();
            io.join();
        }
        for (Block& b : blocks) delete[] b.data;
        for (int k = 0; k < writeCount; ++k) delete[] writes[(writeHead + k) % WRITES_IN_FLIGHT].data;
        for (int i = 0; i < spareCount; ++i) delete[] spare[i];
        for (ReadAhead& r : readAhead) delete[] r.data;
        delete[] fetched;
    }
};

// One system read or write of count bytes at offset: the bytes moved, or
// -1. Reads add the calls they make to `calls`. Windows has no positioned
// read and write, so the descriptor is moved first unless it already
// stands there.
#if defined(_WIN32)
bool osPlace(File& f, int64_t offset) {
    if (f.osPosition == offset) return true;
    ++osSeekCalls;
    f.osPosition = _lseeki64(f.fd, offset, SEEK_SET) == offset ? offset : -1;
    return f.osPosition == offset;
}
int64_t osReadOnce(File& f, uint8_t* buffer, int64_t count, int64_t offset, int64_t& calls) {
    std::lock_guard<std::mutex> guard(f.osLock);
    if (!osPlace(f, offset)) return -1;
    ++calls;
    const int got = _read(f.fd, buffer, static_cast<unsigned>(count));
    f.osPosition = got < 0 ? -1 : offset + got;
    return got;
}
int64_t osWriteOnce(File& f, const uint8_t* buffer, int64_t count, int64_t offset) {
    std::lock_guard<std::mutex> guard(f.osLock);
    if (!osPlace(f, offset)) return -1;
    ++osWriteCalls;
    const int put = _write(f.fd, buffer, static_cast<unsigned>(count));
    f.osPosition = put < 0 ? -1 : offset + put;
    return put;
}
#else
int64_t osReadOnce(File& f, uint8_t* buffer, int64_t count, int64_t offset, int64_t& calls) {
    for (;;) {
        ++calls;
        const ssize_t got = pread(f.fd, buffer, static_cast<size_t>(count), offset);
        if (got >= 0 || errno != EINTR) return got;
    }
}
int64_t osWriteOnce(File& f, const uint8_t* buffer, int64_t count, int64_t offset) {
    for (;;) {
        ++osWriteCalls;
        const ssize_t put = pwrite(f.fd, buffer, static_cast<size_t>(count), offset);
        if (put >= 0 || errno != EINTR) return put;
    }
}
#endif

// Reads up to count bytes at offset; fewer only at the end of the file.
int64_t osReadAt(File& f, uint8_t* buffer, int64_t count, int64_t offset, int64_t& calls) {
    int64_t done = 0;
    while (done < count) {
        const int64_t got =
            osReadOnce(f, buffer + done, std::min<int64_t>(count - done, INT32_MAX), offset + done, calls);
        if (got < 0) return -1;
        if (got == 0) break;
        done += got;
    }
    return done;
}

// osReadAt on the caller's thread, counted at once.
int64_t osReadNow(File& f, uint8_t* buffer, int64_t count, int64_t offset) {
    int64_t calls = 0;
    const int64_t got = osReadAt(f, buffer, count, offset, calls);
    osReadCalls += calls;
    return got;
}

// Writes all count bytes at offset, extending the file when needed.
bool osWriteAt(File& f, const uint8_t* buffer, int64_t count, int64_t offset) {
    for (int64_t done = 0; done < count;) {
        const int64_t put = osWriteOnce(f, buffer + done, std::min<int64_t>(count - done, INT32_MAX), offset + done);
        if (put <= 0) return false;
        done += put;
    }
    return true;
}

// A short pause in a spin, easing the core for its sibling thread.
inline void spinPause() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// ---- the handle's I/O thread -------------------------------------------------------

bool readAheadQueued(const File& f) {
    for (const ReadAhead& r : f.readAhead)
        if (r.index >= 0 && !r.ready) return true;
    return false;
}

// Bytes written behind are sent on to the disk a mebibyte at a time,
// without waiting for them: where the system can, as ext4 (with its
// auto_da_alloc default) otherwise writes a file that replaces another
// all at once in the rename that puts it in place, on the thread of the
// program that closed it. A hint only: the bytes are already written.
constexpr int64_t WRITEBACK_BYTES = int64_t{1} << 20;

void startWriteback(File& f, int64_t at, int64_t count) {
#if defined(__linux__)
    if (f.unstartedTo != at) f.unstartedFrom = at;  // not the bytes after the last ones
    f.unstartedTo = at + count;
    if (f.unstartedTo - f.unstartedFrom < WRITEBACK_BYTES) return;
    sync_file_range(f.fd, f.unstartedFrom, f.unstartedTo - f.unstartedFrom, SYNC_FILE_RANGE_WRITE);
    f.unstartedFrom = f.unstartedTo;
#else
    (void)f;
    (void)at;
    (void)count;
#endif
}

// Writes the pending blocks in the order they were evicted (a block evicted
// twice lands in that order too), then reads ahead, until told to stop with
// nothing left. After a failed write the rest are dropped: the handle has
// failed and its file is lost anyway.
void ioThread(File* f) {
    std::unique_lock<std::mutex> hold(f->ioLock);
    for (;;) {
        ReadAhead* next = nullptr;
        for (ReadAhead& r : f->readAhead)
            if (r.queued && (next == nullptr || r.issued < next->issued)) next = &r;
        if (f->writeCount > 0 && !writesHeld.load()) {
            const PendingWrite w = f->writes[f->writeHead];
            const bool lost = f->writeLost.load();
            hold.unlock();
            const int64_t at = w.index * BLOCK_BYTES + w.begin;
            const bool ok = lost || osWriteAt(*f, w.data + w.begin, w.end - w.begin, at);
            if (ok && !lost) startWriteback(*f, at, w.end - w.begin);
            hold.lock();
            if (!ok) f->writeLost = true;
            if (ok && !lost) ++blocksWrittenBehind;
            f->writeHead = (f->writeHead + 1) % WRITES_IN_FLIGHT;
            --f->writeCount;
            f->spare[f->spareCount++] = w.data;
            f->ioFinished.fetch_add(1, std::memory_order_release);
            f->ioDone.notify_all();
        } else if (next != nullptr) {
            next->queued = false;
            uint8_t* data = next->data;
            const int64_t offset = next->index * BLOCK_BYTES;
            hold.unlock();
            int64_t calls = 0;
            const int64_t got = osReadAt(*f, data, BLOCK_BYTES, offset, calls);
            hold.lock();
            next->got = got;
            next->calls = calls;
            next->ready = true;
            f->ioFinished.fetch_add(1, std::memory_order_release);
            f->ioDone.notify_all();
        } else if (f->ioStop) {
            return;
        } else {
            f->ioSleeping = true;
            f->ioWork.wait(hold);
            f->ioSleeping = false;
        }
    }
}

// Starts the handle's I/O thread unless it runs. Called under ioLock.
bool startIo(File& f) {
    if (f.ioRunning) return true;
    try {
        f.io = std::thread(ioThread, &f);
    } catch (...) {
        return false;
    }
    f.ioRunning = true;
    ++ioThreads;
    return true;
}

// Waits under ioLock until `done` holds. A caller that waits lifts a hold
// on the writes, since what it waits for may be one of them.
//
// While the thread is at work, the caller first spins for about the time a
// block's system call takes: what it waits for is then mostly done, and
// going to sleep and being woken would cost it more than that.
constexpr int64_t SPIN_NANOSECONDS = 40000;

template <typename Done>
void waitIo(File& f, std::unique_lock<std::mutex>& hold, Done done) {
    if (done()) return;
    writesHeld.store(false);
    if (f.ioRunning && !f.ioSleeping) {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point until = Clock::now() + std::chrono::nanoseconds(SPIN_NANOSECONDS);
        bool late = false;
        while (!late && !f.ioSleeping) {
            const uint64_t seen = f.ioFinished.load(std::memory_order_acquire);
            hold.unlock();
            for (int k = 0; f.ioFinished.load(std::memory_order_acquire) == seen; ++k) {
                if (k % 64 == 63 && Clock::now() >= until) {
                    late = true;
                    break;
                }
                spinPause();
            }
            hold.lock();
            if (done()) return;
        }
    }
    if (f.ioSleeping) f.ioWork.notify_all();
    f.ioDone.wait(hold, done);
}

// Counts the system reads a read-ahead took, once it is taken or dropped.
void countReadAhead(const ReadAhead& r) {
    osReadCalls += r.calls;
    osReadAheadCalls += r.calls;
}

// Waits for every pending write and read-ahead, drops the blocks read ahead
// (counting their reads) and ends the I/O thread.
void stopIo(File& f) {
    {
        std::unique_lock<std::mutex> hold(f.ioLock);
        waitIo(f, hold, [&] { return f.writeCount == 0 && !readAheadQueued(f); });
        for (ReadAhead& r : f.readAhead) {
            if (r.index >= 0) countReadAhead(r);
            r.index = -1;
            r.ready = false;
        }
        f.ioStop = true;
        f.ioWork.notify_all();
    }
    if (f.ioRunning) {
        f.io.join();
        --ioThreads;
    }
    f.ioRunning = false;
}

enum class HandOff { queued, refused, lost };

// Hands a dirty block to the I/O thread and gives the block a fresh buffer,
// waiting while the most blocks are in flight. Refused when there is no
// thread or no memory for it: the caller then writes the block itself.
HandOff writeBehind(File& f, Block& b) {
    std::unique_lock<std::mutex> hold(f.ioLock);
    waitIo(f, hold, [&] { return f.writeCount < WRITES_IN_FLIGHT; });
    if (f.writeLost.load()) return HandOff::lost;
    uint8_t* fresh = f.spareCount > 0 ? f.spare[--f.spareCount] : new (std::nothrow) uint8_t[BLOCK_BYTES];
    if (fresh == nullptr) return HandOff::refused;
    if (!startIo(f)) {
        f.spare[f.spareCount++] = fresh;
        return HandOff::refused;
    }
    f.writes[(f.writeHead + f.writeCount) % WRITES_IN_FLIGHT] = PendingWrite{b.index, b.data, b.dirtyBegin, b.dirtyEnd};
    ++f.writeCount;
    b.data = fresh;
    if (f.writeCount >= WAKE_AFTER && f.ioSleeping) f.ioWork.notify_all();
    return HandOff::queued;
}

// Copies the newest bytes of block `index` that still wait to be written,
// if there are any.
bool fromPendingWrites(File& f, int64_t index, uint8_t* out) {
    std::lock_guard<std::mutex> guard(f.ioLock);
    for (int k = f.writeCount; k-- > 0;) {
        const PendingWrite& w = f.writes[(f.writeHead + k) % WRITES_IN_FLIGHT];
        if (w.index == index) {
            std::memcpy(out, w.data, static_cast<size_t>(BLOCK_BYTES));
            return true;
        }
    }
    return false;
}

// Waits until no pending write touches blocks [first, last), before the
// caller reads or writes them past the cache.
void waitForWrites(File& f, int64_t first, int64_t last) {
    std::unique_lock<std::mutex> hold(f.ioLock);
    waitIo(f, hold, [&] {
        for (int k = 0; k < f.writeCount; ++k) {
            const int64_t index = f.writes[(f.writeHead + k) % WRITES_IN_FLIGHT].index;
            if (index >= first && index < last) return false;
        }
        return true;
    });
}

// Takes block `index` from the read-ahead into `into`, waiting for its read
// if needed, and counts that read. Returns the bytes read, or -1 when the
// block was not read ahead or its read failed.
int64_t takeReadAhead(File& f, int64_t index, Block& into) {
    std::unique_lock<std::mutex> hold(f.ioLock);
    for (ReadAhead& r : f.readAhead) {
        if (r.index != index) continue;
        waitIo(f, hold, [&] { return r.ready; });
        countReadAhead(r);
        if (r.got >= 0) std::swap(r.data, into.data);
        r.index = -1;
        r.ready = false;
        return r.got;
    }
    return -1;
}

// Whether block `index` of a read-only handle has been read from the
// system; and marking it so.
bool wasFetched(const File& f, int64_t index) {
    return f.fetched == nullptr || index >= f.fetchedBlocks || (f.fetched[index / 64] >> (index % 64) & 1) != 0;
}
void markFetched(File& f, int64_t index) {
    if (f.fetched != nullptr && index < f.fetchedBlocks) f.fetched[index / 64] |= uint64_t{1} << (index % 64);
}

bool isCached(const File& f, int64_t index);

ReadAhead* aheadSlot(File& f, int64_t index) {
    for (ReadAhead& r : f.readAhead)
        if (r.index == index) return &r;
    return nullptr;
}

// A slot for one more block read ahead: a free one, else the one holding
// the block read ahead longest ago and never taken; none while every slot
// is still being read.
ReadAhead* freeAheadSlot(File& f) {
    ReadAhead* oldest = nullptr;
    for (ReadAhead& r : f.readAhead) {
        if (r.index < 0) return &r;
        if (r.ready && (oldest == nullptr || r.issued < oldest->issued)) oldest = &r;
    }
    return oldest;
}

// After a read missed at block `index` of a read-only handle, the one
// after a block read before (a stream, not a single look such as a header
// read): has the I/O thread read the blocks of the window after it, up to
// the end of the file or to a block read before (the part of another
// stream). A sleeping thread is woken only when at most half the window is
// read already: until then the blocks asked for wait for it, so that one
// wake-up reads a few blocks of every stream rather than one block.
void readAheadAfter(File& f, int64_t index) {
    if (f.fetched == nullptr || index == 0 || !wasFetched(f, index - 1)) return;
    int64_t wanted[READ_AHEAD_DEPTH];
    int n = 0;
    int read = 0;
    std::lock_guard<std::mutex> guard(f.ioLock);
    for (int64_t next = index + 1; next <= index + READ_AHEAD_DEPTH && next * BLOCK_BYTES < f.diskSize; ++next) {
        if (isCached(f, next)) {
            ++read;
        } else if (const ReadAhead* slot = aheadSlot(f, next)) {
            read += slot->ready ? 1 : 0;
        } else if (wasFetched(f, next)) {
            break;
        } else {
            wanted[n++] = next;
        }
    }
    if (n == 0 || !startIo(f)) return;
    int queued = 0;
    for (int k = 0; k < n; ++k) {
        ReadAhead* slot = freeAheadSlot(f);
        if (slot == nullptr) break;
        if (slot->data == nullptr) slot->data = new (std::nothrow) uint8_t[BLOCK_BYTES];
        if (slot->data == nullptr) break;
        if (slot->index >= 0) countReadAhead(*slot);  // dropped unused
        slot->index = wanted[k];
        slot->queued = true;
        slot->ready = false;
        slot->issued = ++f.readAheadClock;
        markFetched(f, wanted[k]);
        ++queued;
    }
    if (queued > 0 && f.ioSleeping && read <= READ_AHEAD_DEPTH / 2) f.ioWork.notify_all();
}

// ---- the cache -----------------------------------------------------------------------

Block* cachedBlock(File& f, int64_t index) {
    Block* hit = f.lastBlock;
    if (hit == nullptr || hit->index != index) {
        hit = nullptr;
        for (Block& b : f.blocks) {
            if (b.index == index) {
                hit = &b;
                break;
            }
        }
        if (hit == nullptr) return nullptr;
        f.lastBlock = hit;
    }
    hit->lastUse = ++f.clock;
    return hit;
}

bool isCached(const File& f, int64_t index) {
    if (f.lastBlock != nullptr && f.lastBlock->index == index) return true;
    for (const Block& b : f.blocks)
        if (b.index == index) return true;
    return false;
}

// Writes a block's dirty range back on the caller's thread. A failure
// latches on the handle.
bool flushBlock(File& f, Block& b) {
    if (b.dirtyEnd <= b.dirtyBegin) return true;
    const int64_t at = b.index * BLOCK_BYTES + b.dirtyBegin;
    const bool ok = osWriteAt(f, b.data + b.dirtyBegin, b.dirtyEnd - b.dirtyBegin, at);
    if (ok) f.diskSize = std::max(f.diskSize, at + b.dirtyEnd - b.dirtyBegin);
    b.dirtyBegin = b.dirtyEnd = 0;
    if (!ok) f.failed = true;
    return ok;
}

// Writes a block given up by the cache: behind the caller on the I/O
// thread, or here when that cannot be had.
bool evictBlock(File& f, Block& b) {
    if (b.dirtyEnd <= b.dirtyBegin) return true;
    switch (writeBehind(f, b)) {
        case HandOff::queued:
            f.diskSize = std::max(f.diskSize, b.index * BLOCK_BYTES + b.dirtyEnd);
            b.dirtyBegin = b.dirtyEnd = 0;
            return true;
        case HandOff::lost:
            f.failed = true;
            return false;
        case HandOff::refused:
            break;
    }
    // An older copy of the block may still be on its way; it must land first.
    waitForWrites(f, b.index, b.index + 1);
    return flushBlock(f, b);
}

// Writes every dirty block back, in file order.
bool flushAll(File& f) {
    Block* order[BLOCK_COUNT];
    int n = 0;
    for (Block& b : f.blocks)
        if (b.index >= 0 && b.dirtyEnd > b.dirtyBegin) order[n++] = &b;
    for (int i = 1; i < n; ++i) {  // a few blocks: insertion sort
        for (int j = i; j > 0 && order[j - 1]->index > order[j]->index; --j) std::swap(order[j - 1], order[j]);
    }
    bool ok = true;
    for (int i = 0; i < n; ++i) ok = flushBlock(f, *order[i]) && ok;
    return ok;
}

// The cached block `index`, brought in when missing: from the writes still
// pending, from the read-ahead or from the system. `overwritten` says that
// the caller replaces the whole block, so nothing needs reading.
Block* blockFor(File& f, int64_t index, bool overwritten) {
    if (Block* hit = cachedBlock(f, index)) return hit;
    Block* victim = &f.blocks[0];
    for (Block& b : f.blocks) {
        if (b.index < 0) {
            victim = &b;
            break;
        }
        if (b.lastUse < victim->lastUse) victim = &b;
    }
    if (victim->index >= 0 && !evictBlock(f, *victim)) return nullptr;
    victim->index = -1;
    if (victim->data == nullptr) {
        victim->data = new (std::nothrow) uint8_t[BLOCK_BYTES];
        if (victim->data == nullptr) return nullptr;
    }
    const int64_t start = index * BLOCK_BYTES;
    if (!overwritten && start < f.diskSize) {
        int64_t got = takeReadAhead(f, index, *victim);
        if (got < 0 && f.writable && fromPendingWrites(f, index, victim->data)) got = BLOCK_BYTES;
        if (got < 0) {
            got = osReadNow(f, victim->data, BLOCK_BYTES, start);
            if (got < 0) return nullptr;
            markFetched(f, index);
        }
        std::memset(victim->data + got, 0, static_cast<size_t>(BLOCK_BYTES - got));
        readAheadAfter(f, index);
    } else if (!overwritten) {
        std::memset(victim->data, 0, static_cast<size_t>(BLOCK_BYTES));
    }
    victim->index = index;
    victim->dirtyBegin = victim->dirtyEnd = 0;
    victim->lastUse = ++f.clock;
    f.lastBlock = victim;
    return victim;
}

// The number of whole blocks from `index` on, up to `limit`, that are not
// cached: such a run moves between the caller and the file directly.
int64_t uncachedRun(const File& f, int64_t index, int64_t limit) {
    int64_t n = 0;
    while (n < limit && !isCached(f, index + n)) ++n;
    return n;
}

// Walks the bytes [position, position + count) block by block and moves the
// position past them. Runs of whole blocks that are not cached go to
// direct(done, filePosition, length); every other piece to
// cached(block, offsetInBlock, done, length). Stops when one returns false.
template <typename Direct, typename Cached>
bool walkBlocks(File& f, int64_t count, Direct direct, Cached cached) {
    int64_t pos = f.position;
    int64_t done = 0;
    while (done < count) {
        const int64_t index = pos / BLOCK_BYTES;
        const int64_t offset = pos % BLOCK_BYTES;
        const int64_t run = offset == 0 ? uncachedRun(f, index, (count - done) / BLOCK_BYTES) : 0;
        int64_t length;
        if (run > 0) {
            length = run * BLOCK_BYTES;
            waitForWrites(f, index, index + run);
            if (!direct(done, pos, length)) return false;
        } else {
            length = std::min(BLOCK_BYTES - offset, count - done);
            if (!cached(index, offset, done, length)) return false;
        }
        done += length;
        pos += length;
    }
    f.position = pos;
    return true;
}

// A write of the I/O thread that failed fails the handle from the next call on.
bool usable(File& f) {
    if (f.writeLost.load()) f.failed = true;
    return f.fd >= 0 && !f.failed;
}

int64_t readFile(File& f, uint8_t* out, int64_t count) {
    if (!usable(f) || !f.readable) return -1;
    const int64_t n = std::max<int64_t>(0, std::min(count, f.size - f.position));
    const bool ok = walkBlocks(
        f, n,
        [&](int64_t done, int64_t pos, int64_t length) {
            // Bytes past what the operating system holds lie in a gap that
            // a later write opened; they read as zeros.
            const int64_t got = osReadNow(f, out + done, length, pos);
            if (got < 0) return false;
            std::memset(out + done + got, 0, static_cast<size_t>(length - got));
            return true;
        },
        [&](int64_t index, int64_t offset, int64_t done, int64_t length) {
            Block* b = blockFor(f, index, false);
            if (b == nullptr) return false;
            std::memcpy(out + done, b->data + offset, static_cast<size_t>(length));
            return true;
        });
    return ok ? n : -1;
}

int64_t writeFile(File& f, const uint8_t* in, int64_t count) {
    if (!usable(f) || !f.writable) return -1;
    if (count == 0) return 0;  // writes nothing, also past the end
    const bool ok = walkBlocks(
        f, count,
        [&](int64_t done, int64_t pos, int64_t length) {
            if (osWriteAt(f, in + done, length, pos)) {
                f.diskSize = std::max(f.diskSize, pos + length);
                return true;
            }
            f.failed = true;
            return false;
        },
        [&](int64_t index, int64_t offset, int64_t done, int64_t length) {
            Block* b = blockFor(f, index, length == BLOCK_BYTES);
            if (b == nullptr) return false;
            std::memcpy(b->data + offset, in + done, static_cast<size_t>(length));
            // One range per block: whatever lies between two written ranges
            // is already the file's content (or the zeros of a gap).
            if (b->dirtyEnd <= b->dirtyBegin) {
                b->dirtyBegin = offset;
                b->dirtyEnd = offset + length;
            } else {
                b->dirtyBegin = std::min(b->dirtyBegin, offset);
                b->dirtyEnd = std::max(b->dirtyEnd, offset + length);
            }
            return true;
        });
    if (!ok) return -1;
    f.size = std::max(f.size, f.position);
    return count;
}

// ---- handles ----------------------------------------------------------------------

// A handle number names a slot. Slots are made as the table grows and are
// never freed while the library is loaded, so a call finds its slot without
// the table's lock; a closed slot is taken again by a later open. The
// slot's lock keeps the calls on one handle in order (calls on different
// handles never wait for each other); its generation, odd while a file is
// open in it, tells a call that began before a close (and perhaps a new
// open of the same number) from one on the file now open there. A slot
// fills a cache line of its own, so that threads on neighbouring handles do
// not slow each other down.
// The lock that keeps the calls on one handle in order. Taking it is one
// atomic exchange and giving it back a plain store: right after the module
// has filled a row, an atomic instruction has to wait for all those stores
// to land, which made the unlock of a mutex as costly as its lock. Nothing
// wakes a thread that finds the lock taken (two threads on one handle, a
// close while a call runs), so it spins a little, then yields, then takes
// short naps until the lock is free.
class CallLock {
public:
    void lock() {
        for (int tries = 0; taken_.exchange(true, std::memory_order_acquire);) {
            while (taken_.load(std::memory_order_relaxed)) {
                if (tries < 64) {
                    spinPause();
                } else if (tries < 128) {
                    std::this_thread::yield();
                } else {
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                }
                ++tries;
            }
        }
    }
    void unlock() { taken_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> taken_{false};
};

struct alignas(64) Slot {
    CallLock lock;
    std::atomic<uint32_t> generation{0};
    File* file = nullptr;  // under lock
};

constexpr int32_t SLOTS_PER_CHUNK = 1024;
constexpr int32_t SLOT_CHUNKS = 1024;

// tableLock orders the opens and closes: which slots are taken, the making
// of chunks. Lock order: tableLock, a slot's lock, a file's ioLock.
std::mutex tableLock;
std::atomic<Slot*> slotChunks[SLOT_CHUNKS];
std::vector<bool> slotTaken;  // under tableLock
std::atomic<int32_t> openHandles{0};

Slot* slotFor(int32_t handle) {
    if (handle < 0 || handle >= SLOTS_PER_CHUNK * SLOT_CHUNKS) return nullptr;
    Slot* chunk = slotChunks[handle / SLOTS_PER_CHUNK].load(std::memory_order_acquire);
    return chunk == nullptr ? nullptr : &chunk[handle % SLOTS_PER_CHUNK];
}

// The file open in a handle, with the handle's lock held for the call; no
// file when the handle is not open, or was closed after the call began.
struct HeldFile {
    std::unique_lock<CallLock> hold;
    File* file = nullptr;
};

HeldFile holdFile(int32_t handle) {
    HeldFile held;
    Slot* slot = slotFor(handle);
    if (slot == nullptr) return held;
    const uint32_t generation = slot->generation.load(std::memory_order_acquire);
    if ((generation & 1) == 0) return held;
    held.hold = std::unique_lock<CallLock>(slot->lock);
    if (slot->generation.load(std::memory_order_relaxed) == generation) held.file = slot->file;
    return held;
}

// Puts an open file in the lowest free slot: its handle, or -1.
int32_t takeSlot(File* file) {
    std::lock_guard<std::mutex> guard(tableLock);
    size_t index = 0;
    while (index < slotTaken.size() && slotTaken[index]) ++index;
    if (index >= static_cast<size_t>(SLOTS_PER_CHUNK) * SLOT_CHUNKS) return -1;
    std::atomic<Slot*>& chunk = slotChunks[index / SLOTS_PER_CHUNK];
    if (chunk.load(std::memory_order_relaxed) == nullptr) {
        Slot* made = new (std::nothrow) Slot[SLOTS_PER_CHUNK];
        if (made == nullptr) return -1;
        chunk.store(made, std::memory_order_release);
    }
    if (index == slotTaken.size()) slotTaken.push_back(true);
    slotTaken[index] = true;
    ++openHandles;
    Slot& slot = chunk.load(std::memory_order_relaxed)[index % SLOTS_PER_CHUNK];
    std::lock_guard<CallLock> hold(slot.lock);
    slot.file = file;
    slot.generation.fetch_add(1, std::memory_order_release);
    return static_cast<int32_t>(index);
}

// Takes the file out of an open handle, once the calls on it are done, and
// frees the slot for the next open; null when the handle is not open.
File* releaseSlot(int32_t handle) {
    Slot* slot = slotFor(handle);
    if (slot == nullptr) return nullptr;
    File* file;
    {
        std::lock_guard<CallLock> hold(slot->lock);
        if ((slot->generation.load(std::memory_order_relaxed) & 1) == 0) return nullptr;
        file = slot->file;
        slot->file = nullptr;
        slot->generation.fetch_add(1, std::memory_order_release);
    }
    std::lock_guard<std::mutex> guard(tableLock);
    slotTaken[static_cast<size_t>(handle)] = false;
    --openHandles;
    return file;
}

// Calls visit(file) on every open file, each under its handle's lock.
template <typename Visit>
void forEachOpenFile(Visit visit) {
    std::lock_guard<std::mutex> guard(tableLock);
    for (size_t index = 0; index < slotTaken.size(); ++index) {
        if (!slotTaken[index]) continue;
        Slot& slot = slotChunks[index / SLOTS_PER_CHUNK].load(std::memory_order_relaxed)[index % SLOTS_PER_CHUNK];
        std::lock_guard<CallLock> hold(slot.lock);
        if (slot.file != nullptr) visit(*slot.file);
    }
}

// When the library is unloaded or the program ends: the files of handles
// never closed have their I/O threads stopped, as their unwritten blocks
// are given up, and the table goes.
struct SlotTable {
    ~SlotTable() {
        for (int32_t handle = 0; handle < SLOTS_PER_CHUNK * SLOT_CHUNKS; ++handle) {
            if (slotChunks[handle / SLOTS_PER_CHUNK].load() == nullptr) break;
            delete releaseSlot(handle);
        }
        for (std::atomic<Slot*>& chunk : slotChunks) delete[] chunk.exchange(nullptr);
    }
} slotTable;

// ---- memory and palettes ---------------------------------------------------------

std::atomic<int32_t> liveBlocks{0};
// -1: new blocks are cleared; 0 to 255: filled with that byte.
std::atomic<int32_t> allocFill{-1};

struct Palette {
    int32_t count;
    RgbQuad entries[BITMAP_COLOR_ENTRIES];
};

}  // namespace

FLT_EXTERN_C {

int32_t FLT_CDECL kernelOpen(const char* fileName, int32_t flags, int32_t permission) {
    Observed o = observe(KERNEL_SERVICE_OPEN, (intptr_t)fileName, flags, permission);
    if (before(o) != KERNEL_PROCEED || fileName == nullptr) return after<int32_t>(o, -1);
    if ((flags & ~OPEN_SUPPORTED) != 0 || (flags & OPEN_ACCESS_MASK) == OPEN_ACCESS_MASK) {
        return after<int32_t>(o, -1);
    }
    const int fd = osOpen(fileName, flags, permission);
    if (fd < 0) return after<int32_t>(o, -1);
    const int64_t size = osSize(fd);
    File* file = new (std::nothrow) File;
    if (size < 0 || file == nullptr) {
        delete file;
        osClose(fd);
        return after<int32_t>(o, -1);
    }
    file->fd = fd;
    file->readable = (flags & OPEN_ACCESS_MASK) != 1;
    file->writable = (flags & OPEN_ACCESS_MASK) != 0;
    file->size = file->diskSize = size;
    file->osPosition = 0;
    if (file->readable && !file->writable) {
        file->fetchedBlocks = size / BLOCK_BYTES + 1;
        file->fetched = new (std::nothrow) uint64_t[static_cast<size_t>(file->fetchedBlocks / 64 + 1)]();
    }
    const int32_t handle = takeSlot(file);
    if (handle < 0) {
        osClose(fd);
        delete file;
    }
    return after<int32_t>(o, handle);
}

int32_t FLT_CDECL kernelRead(int32_t handle, void* buffer, uint32_t count) {
    Observed o = observe(KERNEL_SERVICE_READ, handle, (intptr_t)buffer, count);
    const int32_t fault = before(o);
    if (fault != KERNEL_PROCEED && static_cast<uint32_t>(fault) < count) count = static_cast<uint32_t>(fault);
    if (buffer == nullptr && count > 0) return after<int32_t>(o, -1);
    const HeldFile held = holdFile(handle);
    if (held.file == nullptr) return after<int32_t>(o, -1);
    if (count > INT32_MAX) count = INT32_MAX;
    const int64_t got = readFile(*held.file, static_cast<uint8_t*>(buffer), count);
    return after<int32_t>(o, static_cast<int32_t>(got));
}

int32_t FLT_CDECL kernelSeek(int32_t handle, int32_t offset, int32_t origin) {
    Observed o = observe(KERNEL_SERVICE_SEEK, handle, offset, origin);
    if (before(o) != KERNEL_PROCEED) return after<int32_t>(o, -1);
    const HeldFile held = holdFile(handle);
    File* file = held.file;
    if (file == nullptr) return after<int32_t>(o, -1);
    int64_t base;
    switch (origin) {
        case 0: base = 0; break;
        case 1: base = file->position; break;
        case 2: base = file->size; break;
        default: return after<int32_t>(o, -1);
    }
    const int64_t target = base + offset;
    if (file->fd < 0 || target < 0 || target > INT32_MAX) return after<int32_t>(o, -1);
    file->position = target;
    return after<int32_t>(o, static_cast<int32_t>(target));
}

int32_t FLT_CDECL kernelWrite(int32_t handle, const void* buffer, uint32_t count) {
    Observed o = observe(KERNEL_SERVICE_WRITE, handle, (intptr_t)buffer, count);
    const int32_t fault = before(o);
    if (fault != KERNEL_PROCEED && static_cast<uint32_t>(fault) < count) count = static_cast<uint32_t>(fault);
    if (buffer == nullptr && count > 0) return after<int32_t>(o, -1);
    const HeldFile held = holdFile(handle);
    if (held.file == nullptr) return after<int32_t>(o, -1);
    if (count > INT32_MAX) count = INT32_MAX;
    const int64_t put = writeFile(*held.file, static_cast<const uint8_t*>(buffer), count);
    return after<int32_t>(o, static_cast<int32_t>(put));
}

int32_t FLT_CDECL kernelClose(int32_t handle) {
    Observed o = observe(KERNEL_SERVICE_CLOSE, handle);
    // A fault still closes the handle, and reports the close as failed, as
    // a write-back that lost data does.
    const bool fault = before(o) != KERNEL_PROCEED;
    // The handle is closed at once: later calls on it fail, and an open may
    // take its number while the file's last writes still go out here.
    File* file = releaseSlot(handle);
    if (file == nullptr) return after<int32_t>(o, -1);
    stopIo(*file);
    const bool flushed = !file->writeLost.load() && flushAll(*file);
    const bool closed = osClose(file->fd) == 0;
    file->fd = -1;
    const bool ok = flushed && closed && !file->failed && !fault;
    delete file;
    return after<int32_t>(o, ok ? 0 : -1);
}

void* FLT_STDCALL kernelAlloc(uint32_t size) {
    Observed o = observe(KERNEL_SERVICE_ALLOC, size);
    if (before(o) != KERNEL_PROCEED) return after<void*>(o, nullptr);
    // Cleared unless a fill byte was set (kernelSetAllocFill); a 0-byte
    // request still gets a distinct block.
    const int32_t fill = allocFill.load();
    void* block = fill < 0 ? std::calloc(size ? size : 1, 1) : std::malloc(size ? size : 1);
    if (block && fill >= 0) std::memset(block, fill, size ? size : 1);
    if (block) ++liveBlocks;
    return after<void*>(o, block);
}

void FLT_CDECL kernelSetAllocFill(int32_t fill) { allocFill = fill < 0 || fill > 255 ? -1 : fill; }

void FLT_STDCALL kernelFree(void* block) {
    Observed o = observe(KERNEL_SERVICE_FREE, (intptr_t)block);
    before(o);
    if (block) {
        --liveBlocks;
        std::free(block);
    }
    afterVoid(o);
}

KernelPalette FLT_STDCALL kernelPaletteFromTable(const RgbQuad* firstEntry, int32_t entryCount) {
    Observed o = observe(KERNEL_SERVICE_PALETTE_FROM_TABLE, (intptr_t)firstEntry, entryCount);
    if (before(o) != KERNEL_PROCEED || firstEntry == nullptr || entryCount < 0 ||
        entryCount > BITMAP_COLOR_ENTRIES) {
        return after<KernelPalette>(o, nullptr);
    }
    Palette* palette = new (std::nothrow) Palette{};
    if (palette) {
        palette->count = entryCount;
        std::memcpy(palette->entries, firstEntry, sizeof(RgbQuad) * entryCount);
    }
    return after<KernelPalette>(o, palette);
}

KernelPalette FLT_STDCALL kernelGreyPalette(int32_t bitDepth) {
    Observed o = observe(KERNEL_SERVICE_GREY_PALETTE, bitDepth);
    if (before(o) != KERNEL_PROCEED || bitDepth < 1 || bitDepth > 8) return after<KernelPalette>(o, nullptr);
    Palette* palette = new (std::nothrow) Palette{};
    if (palette) {
        palette->count = 1 << bitDepth;
        for (int32_t i = 0; i < palette->count; ++i) {
            const uint8_t level = static_cast<uint8_t>(i * 255 / (palette->count - 1));
            palette->entries[i] = RgbQuad{level, level, level, 0};
        }
    }
    return after<KernelPalette>(o, palette);
}

void FLT_STDCALL kernelFillGreyTable(BitmapRecord* bitmap) {
    Observed o = observe(KERNEL_SERVICE_FILL_GREY_TABLE, (intptr_t)bitmap);
    before(o);
    for (int32_t i = 0; bitmap != nullptr && i < BITMAP_COLOR_ENTRIES; ++i) {
        const uint8_t level = static_cast<uint8_t>(i);
        bitmap->colorTable[i] = RgbQuad{level, level, level, 0};
    }
    afterVoid(o);
}

int32_t FLT_STDCALL kernelIsGreyTable(const BitmapRecord* bitmap) {
    Observed o = observe(KERNEL_SERVICE_IS_GREY_TABLE, (intptr_t)bitmap);
    if (before(o) != KERNEL_PROCEED || bitmap == nullptr) return after<int32_t>(o, 0);
    for (int32_t i = 0; i < BITMAP_COLOR_ENTRIES; ++i) {
        const RgbQuad& e = bitmap->colorTable[i];
        if (e.red != i || e.green != i || e.blue != i) return after<int32_t>(o, 0);
    }
    return after<int32_t>(o, 1);
}

void FLT_STDCALL kernelLoadFinished(BitmapRecord* bitmap) {
    Observed o = observe(KERNEL_SERVICE_LOAD_FINISHED, (intptr_t)bitmap);
    before(o);
    afterVoid(o);
}

void FLT_CDECL kernelSetMonitor(const KernelMonitor* newMonitor) {
    std::lock_guard<std::mutex> guard(monitorLock);
    monitor = newMonitor ? *newMonitor : KernelMonitor{};
    monitored.store(newMonitor != nullptr);
}

int32_t FLT_CDECL kernelPaletteEntries(KernelPalette object, RgbQuad* entries, int32_t maxEntries) {
    const Palette* palette = static_cast<const Palette*>(object);
    if (palette == nullptr) return 0;
    const int32_t n = palette->count < maxEntries ? palette->count : maxEntries;
    if (entries && n > 0) std::memcpy(entries, palette->entries, sizeof(RgbQuad) * n);
    return palette->count;
}

void FLT_CDECL kernelPaletteRelease(KernelPalette object) { delete static_cast<Palette*>(object); }

int32_t FLT_CDECL kernelOpenHandleCount(void) {
    return openHandles.load();
}

int32_t FLT_CDECL kernelLiveBlockCount(void) { return liveBlocks.load(); }

void FLT_CDECL kernelHoldFileWrites(int32_t hold) {
    writesHeld.store(hold != 0);
    if (hold != 0) return;
    forEachOpenFile([](File& f) {
        std::lock_guard<std::mutex> io(f.ioLock);
        f.ioWork.notify_all();
    });
}

void FLT_CDECL kernelFileStatistics(KernelFileStatistics* statistics) {
    if (statistics == nullptr) return;
    statistics->osReads = osReadCalls.load();
    statistics->osWrites = osWriteCalls.load();
    statistics->osSeeks = osSeekCalls.load();
    statistics->osReadsAhead = osReadAheadCalls.load();
    statistics->blocksWrittenBehind = blocksWrittenBehind.load();
    statistics->readAheadBlocks = READ_AHEAD_DEPTH;
    statistics->ioThreads = ioThreads.load();
    statistics->cacheBlockBytes = static_cast<int32_t>(BLOCK_BYTES);
    statistics->cacheBlocks = BLOCK_COUNT;
}

}  // extern "C"
