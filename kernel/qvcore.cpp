// Stand-in for the host's imaging kernel: files, memory blocks, palette
// objects and the bitmap-record services the filter module imports.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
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

// ---- files -------------------------------------------------------------------

struct File {
    int fd;
    int64_t position;
};

std::mutex fileLock;
std::vector<File*> files;

File* fileFor(int32_t handle) {
    std::lock_guard<std::mutex> guard(fileLock);
    if (handle < 0 || static_cast<size_t>(handle) >= files.size()) return nullptr;
    return files[handle];
}

#if defined(_WIN32)
int osOpen(const char* name, int32_t flags, int32_t permission) {
    return _open(name, flags, permission);
}
int64_t osRead(int fd, void* buffer, uint32_t count, int64_t offset) {
    if (_lseeki64(fd, offset, SEEK_SET) < 0) return -1;
    return _read(fd, buffer, count);
}
int64_t osWrite(int fd, const void* buffer, uint32_t count, int64_t offset) {
    if (_lseeki64(fd, offset, SEEK_SET) < 0) return -1;
    return _write(fd, buffer, count);
}
int64_t osSize(int fd) { return _lseeki64(fd, 0, SEEK_END); }
void osClose(int fd) { _close(fd); }
#else
// Maps the Windows runtime's open flags and permissions to POSIX ones.
int osOpen(const char* name, int32_t flags, int32_t permission) {
    int oflags = O_CLOEXEC;
    switch (flags & 3) {
        case 0: oflags |= O_RDONLY; break;
        case 1: oflags |= O_WRONLY; break;
        case 2: oflags |= O_RDWR; break;
        default: return -1;
    }
    if (flags & 0x0008) oflags |= O_APPEND;
    if (flags & 0x0100) oflags |= O_CREAT;
    if (flags & 0x0200) oflags |= O_TRUNC;
    if (flags & 0x0400) oflags |= O_EXCL;
    const mode_t mode = (permission & 0x80) ? 0666 : 0444;
    return open(name, oflags, mode);
}
int64_t osRead(int fd, void* buffer, uint32_t count, int64_t offset) {
    return pread(fd, buffer, count, offset);
}
int64_t osWrite(int fd, const void* buffer, uint32_t count, int64_t offset) {
    return pwrite(fd, buffer, count, offset);
}
int64_t osSize(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_size : -1;
}
void osClose(int fd) { close(fd); }
#endif

// ---- memory and palettes ---------------------------------------------------------

std::atomic<int32_t> liveBlocks{0};

struct Palette {
    int32_t count;
    RgbQuad entries[BITMAP_COLOR_ENTRIES];
};

}  // namespace

FLT_EXTERN_C {

int32_t FLT_CDECL kernelOpen(const char* fileName, int32_t flags, int32_t permission) {
    Observed o = observe(KERNEL_SERVICE_OPEN, (intptr_t)fileName, flags, permission);
    if (before(o) != KERNEL_PROCEED || fileName == nullptr) return after<int32_t>(o, -1);
    const int fd = osOpen(fileName, flags, permission);
    if (fd < 0) return after<int32_t>(o, -1);
    File* file = new File{fd, 0};
    std::lock_guard<std::mutex> guard(fileLock);
    for (size_t i = 0; i < files.size(); ++i) {
        if (files[i] == nullptr) {
            files[i] = file;
            return after<int32_t>(o, static_cast<int32_t>(i));
        }
    }
    files.push_back(file);
    return after<int32_t>(o, static_cast<int32_t>(files.size() - 1));
}

int32_t FLT_CDECL kernelRead(int32_t handle, void* buffer, uint32_t count) {
    Observed o = observe(KERNEL_SERVICE_READ, handle, (intptr_t)buffer, count);
    const int32_t fault = before(o);
    if (fault != KERNEL_PROCEED && static_cast<uint32_t>(fault) < count) count = static_cast<uint32_t>(fault);
    File* file = fileFor(handle);
    if (file == nullptr) return after<int32_t>(o, -1);
    if (count > INT32_MAX) count = INT32_MAX;
    int64_t got = osRead(file->fd, buffer, count, file->position);
    if (got < 0) return after<int32_t>(o, -1);
    file->position += got;
    return after<int32_t>(o, static_cast<int32_t>(got));
}

int32_t FLT_CDECL kernelSeek(int32_t handle, int32_t offset, int32_t origin) {
    Observed o = observe(KERNEL_SERVICE_SEEK, handle, offset, origin);
    if (before(o) != KERNEL_PROCEED) return after<int32_t>(o, -1);
    File* file = fileFor(handle);
    if (file == nullptr) return after<int32_t>(o, -1);
    int64_t base;
    switch (origin) {
        case 0: base = 0; break;
        case 1: base = file->position; break;
        case 2: base = osSize(file->fd); break;
        default: return after<int32_t>(o, -1);
    }
    const int64_t target = base + offset;
    if (base < 0 || target < 0 || target > INT32_MAX) return after<int32_t>(o, -1);
    file->position = target;
    return after<int32_t>(o, static_cast<int32_t>(target));
}

int32_t FLT_CDECL kernelWrite(int32_t handle, const void* buffer, uint32_t count) {
    Observed o = observe(KERNEL_SERVICE_WRITE, handle, (intptr_t)buffer, count);
    const int32_t fault = before(o);
    if (fault != KERNEL_PROCEED && static_cast<uint32_t>(fault) < count) count = static_cast<uint32_t>(fault);
    File* file = fileFor(handle);
    if (file == nullptr) return after<int32_t>(o, -1);
    if (count > INT32_MAX) count = INT32_MAX;
    int64_t put = osWrite(file->fd, buffer, count, file->position);
    if (put < 0) return after<int32_t>(o, -1);
    file->position += put;
    return after<int32_t>(o, static_cast<int32_t>(put));
}

int32_t FLT_CDECL kernelClose(int32_t handle) {
    Observed o = observe(KERNEL_SERVICE_CLOSE, handle);
    before(o);
    File* file = nullptr;
    {
        std::lock_guard<std::mutex> guard(fileLock);
        if (handle >= 0 && static_cast<size_t>(handle) < files.size()) {
            file = files[handle];
            files[handle] = nullptr;
        }
    }
    if (file == nullptr) return after<int32_t>(o, -1);
    osClose(file->fd);
    delete file;
    return after<int32_t>(o, 0);
}

void* FLT_STDCALL kernelAlloc(uint32_t size) {
    Observed o = observe(KERNEL_SERVICE_ALLOC, size);
    if (before(o) != KERNEL_PROCEED) return after<void*>(o, nullptr);
    // Cleared, so that no stale memory reaches an image; a 0-byte request
    // still gets a distinct block.
    void* block = std::calloc(size ? size : 1, 1);
    if (block) ++liveBlocks;
    return after<void*>(o, block);
}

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
    Palette* palette = new Palette{};
    palette->count = entryCount;
    std::memcpy(palette->entries, firstEntry, sizeof(RgbQuad) * entryCount);
    return after<KernelPalette>(o, palette);
}

KernelPalette FLT_STDCALL kernelGreyPalette(int32_t bitDepth) {
    Observed o = observe(KERNEL_SERVICE_GREY_PALETTE, bitDepth);
    if (before(o) != KERNEL_PROCEED || bitDepth < 1 || bitDepth > 8) return after<KernelPalette>(o, nullptr);
    Palette* palette = new Palette{};
    palette->count = 1 << bitDepth;
    for (int32_t i = 0; i < palette->count; ++i) {
        const uint8_t level = static_cast<uint8_t>(i * 255 / (palette->count - 1));
        palette->entries[i] = RgbQuad{level, level, level, 0};
    }
    return after<KernelPalette>(o, palette);
}

void FLT_STDCALL kernelFillGreyTable(BitmapRecord* bitmap) {
    Observed o = observe(KERNEL_SERVICE_FILL_GREY_TABLE, (intptr_t)bitmap);
    before(o);
    for (int32_t i = 0; i < BITMAP_COLOR_ENTRIES; ++i) {
        const uint8_t level = static_cast<uint8_t>(i);
        bitmap->colorTable[i] = RgbQuad{level, level, level, 0};
    }
    afterVoid(o);
}

int32_t FLT_STDCALL kernelIsGreyTable(const BitmapRecord* bitmap) {
    Observed o = observe(KERNEL_SERVICE_IS_GREY_TABLE, (intptr_t)bitmap);
    if (before(o) != KERNEL_PROCEED) return after<int32_t>(o, 0);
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
    std::lock_guard<std::mutex> guard(fileLock);
    int32_t n = 0;
    for (File* f : files) n += f != nullptr;
    return n;
}

int32_t FLT_CDECL kernelLiveBlockCount(void) { return liveBlocks.load(); }

}  // extern "C"
