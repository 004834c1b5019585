/*
 * Serves kernel calls from memory, injects at most one counted fault per plan, and aborts when a
 * caller misuses a handle, block or palette table. A single State object holds all files, handles,
 * blocks, palettes and counters, so reset has to run between inputs. The harness adds files and
 * plans a fault, the module then enters through the C functions at the end, and the harness reads
 * back counters, report and written bytes. A failable service asks faultNow whether its turn has
 * come; reads and writes do so through faultedCount and finish in settle.
 */
#include "fuzz_kernel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "interface/filter.h"
#include "interface/kernel.h"
#include "kernel/kernel_monitor.h"

namespace fuzzkernel {
namespace {

// The contents start as a borrowed view and move into bytes at the first writable open. From then
// on written stays true and data() and size() answer from bytes, even when it is empty.
struct File {
    const uint8_t* view = nullptr;  // read-only bytes, when not written
    size_t viewSize = 0;
    std::vector<uint8_t> bytes;     // the contents once opened for writing
    bool written = false;

    const uint8_t* data() const { return written ? bytes.data() : view; }
    size_t size() const { return written ? bytes.size() : viewSize; }
};

// Points at a File that the state owns. The position may lie past the end of the file, since
// kernelSeek accepts targets up to INT32_MAX.
struct Handle {
    File* file;
    int64_t position;
    bool writable;
};

// The count is 2 or 256. With 2, the later entries stay zero from the value initialisation in
// make_unique.
struct Palette {
    int32_t count;
    RgbQuad entries[BITMAP_COLOR_ENTRIES];
};

struct State {
    std::map<std::string, std::unique_ptr<File>> files;
    // A handle number is an index here. Closing leaves a null slot, so the other numbers keep
    // their meaning.
    std::vector<Handle*> handles;
    std::set<void*> blocks;
    // Held by pointer so that palette addresses already given out survive the growth of the
    // vector.
    std::vector<std::unique_ptr<Palette>> palettes;
    Counters counters{};
    FaultPlan plan;
    uint32_t failableCalls = 0;
    bool pending = false;  // the read or write under way is the fault
    FaultReport report{};
};

State& state() {
    static State s;
    return s;
}

// True when this failable call is the planned fault.
bool faultNow(int32_t service) {
    State& s = state();
    if (s.plan.nthCall == 0) return false;
    // Calls are counted only while a plan is set. With nthCall 3, two failable calls pass, the
    // third is hit and the fourth no longer matches, so the plan fires once.
    if (++s.failableCalls != s.plan.nthCall) return false;
    s.report.injected = true;
    s.report.effective = true;
    s.report.service = service;
    // A read or write settles whether it moved fewer bytes; any other
    // faulted call failed outright.
    s.pending = service == KERNEL_SERVICE_READ || service == KERNEL_SERVICE_WRITE;
    return true;
}

// A read or write of count bytes that may be the planned fault: how many
// bytes it moves, or -1 for an error.
int64_t faultedCount(int32_t service, uint32_t count) {
    // For 10 bytes asked, half gives 5, nothing gives 0 and one short gives 9. The signed 64-bit
    // result leaves room for -1 beside the full range of count.
    if (!faultNow(service)) return count;
    switch (state().plan.kind) {
        case kFaultHalf: return count / 2;
        case kFaultNothing: return 0;
        case kFaultOneShort: return count > 0 ? count - 1 : 0;
        default: return -1;
    }
}

// The planned fault only counts as effective when the call moved fewer bytes
// than asked (a faulted read of 0 bytes still succeeds).
int32_t settle(uint32_t asked, int32_t result) {
    State& s = state();
    // Asking for 10 and moving 5 is effective; asking for 0 and moving 0 is not. Every exit of
    // kernelRead and kernelWrite after faultedCount goes through here, so that pending cannot leak
    // into a later call.
    if (s.pending) s.report.effective = result != static_cast<int32_t>(asked);
    s.pending = false;
    return result;
}

Handle& handleFor(int32_t handle, const char* service) {
    State& s = state();
    if (handle < 0 || static_cast<size_t>(handle) >= s.handles.size() || s.handles[handle] == nullptr) {
        std::fprintf(stderr, "%s: handle %d was never opened or is closed\n", service, handle);
        fail("bad handle");
    }
    return *s.handles[handle];
}

int32_t openFile(const char* fileName, int32_t flags) {
    State& s = state();
    const bool create = (flags & 0x0100) != 0;
    const bool truncate = (flags & 0x0200) != 0;
    const bool writable = (flags & 3) != 0;
    auto it = s.files.find(fileName);
    File* file;
    if (it == s.files.end()) {
        // An unknown name without the create flag fails before any handle or counter changes.
        if (!create) return -1;
        auto created = std::make_unique<File>();
        created->written = true;
        file = created.get();
        s.files.emplace(fileName, std::move(created));
    } else {
        file = it->second.get();
        // Read handles already open on this File see the copy as well, because they fetch data()
        // and size() afresh at each call.
        if (writable && !file->written) {  // copy the view before it changes
            file->bytes.assign(file->view, file->view + file->viewSize);
            file->written = true;
        }
        if (truncate) file->bytes.clear();
    }
    Handle* h = new Handle{file, 0, writable};
    ++s.counters.opens;
    ++s.counters.openHandles;
    // The lowest free slot is reused: with 0, 1 and 2 opened and 1 closed, the next open returns 1
    // again.
    for (size_t i = 0; i < s.handles.size(); ++i) {
        if (s.handles[i] == nullptr) {
            s.handles[i] = h;
            return static_cast<int32_t>(i);
        }
    }
    s.handles.push_back(h);
    return static_cast<int32_t>(s.handles.size() - 1);
}

}  // namespace

void reset() {
    State& s = state();
    for (Handle* h : s.handles) delete h;
    s.handles.clear();
    for (void* b : s.blocks) std::free(b);
    s.blocks.clear();
    s.palettes.clear();
    s.files.clear();
    s.counters = Counters{};
    s.plan = FaultPlan{};
    s.failableCalls = 0;
    s.pending = false;
    s.report = FaultReport{};
}

// Keeps the pointer and makes no copy, so data must stay valid while the file is used as a view.
// Adding a name again destroys the earlier File, to which open handles would still point, so add
// files before opening them.
void addFile(const std::string& name, const uint8_t* data, size_t size) {
    auto file = std::make_unique<File>();
    file->view = data;
    file->viewSize = size;
    state().files[name] = std::move(file);
}

// The result points into the File itself: it shows later writes, and it ends with reset or another
// addFile of that name. A file opened for writing counts even if no byte was written.
const std::vector<uint8_t>* writtenFile(const std::string& name) {
    auto it = state().files.find(name);
    if (it == state().files.end() || !it->second->written) return nullptr;
    return &it->second->bytes;
}

void planFault(const FaultPlan& plan) {
    State& s = state();
    s.plan = plan;
    s.failableCalls = 0;
    s.pending = false;
    s.report = FaultReport{};
}

FaultReport faultReport() { return state().report; }

// Goes straight to openFile, past faultNow, so this open neither takes the fault nor uses up a
// call number, though it does raise the opens counter.
int32_t hostOpen(const std::string& name) {
    const int32_t handle = openFile(name.c_str(), KERNEL_OPEN_READ);
    if (handle < 0) fail("host could not open its own file");
    return handle;
}

void hostClose(int32_t handle) { kernelClose(handle); }

Counters counters() { return state().counters; }

}  // namespace fuzzkernel

using fuzzkernel::fail;
using fuzzkernel::faultedCount;
using fuzzkernel::faultNow;
using fuzzkernel::settle;
using fuzzkernel::handleFor;
using fuzzkernel::state;

FLT_EXTERN_C {

int32_t FLT_CDECL kernelOpen(const char* fileName, int32_t flags, int32_t permission) {
    (void)permission;
    // Misuse aborts before the fault is considered, here and in the other failable services with
    // such checks, so a planned fault cannot hide a bad call.
    if (fileName == nullptr) fail("kernelOpen with a null name");
    if (faultNow(KERNEL_SERVICE_OPEN)) return -1;
    return fuzzkernel::openFile(fileName, flags);
}

int32_t FLT_CDECL kernelRead(int32_t handle, void* buffer, uint32_t count) {
    fuzzkernel::Handle& h = handleFor(handle, "kernelRead");
    const uint32_t asked = count;
    const int64_t allowed = faultedCount(KERNEL_SERVICE_READ, count);
    if (allowed < 0) return settle(asked, -1);
    count = static_cast<uint32_t>(allowed);
    // Keeps the number of bytes within the int32_t result.
    if (count > INT32_MAX) count = INT32_MAX;
    const size_t size = h.file->size();
    size_t n = 0;
    // A position at or past the end moves nothing and returns 0. With 10 bytes in the file,
    // position 7 and count 8, n becomes 3.
    if (h.position < static_cast<int64_t>(size)) {
        n = size - static_cast<size_t>(h.position);
        if (n > count) n = count;
    }
    if (n > 0) std::memcpy(buffer, h.file->data() + h.position, n);
    h.position += static_cast<int64_t>(n);
    return settle(asked, static_cast<int32_t>(n));
}

int32_t FLT_CDECL kernelSeek(int32_t handle, int32_t offset, int32_t origin) {
    fuzzkernel::Handle& h = handleFor(handle, "kernelSeek");
    if (faultNow(KERNEL_SERVICE_SEEK)) return -1;
    int64_t base;
    switch (origin) {
        case KERNEL_SEEK_SET: base = 0; break;
        case KERNEL_SEEK_CUR: base = h.position; break;
        case 2: base = static_cast<int64_t>(h.file->size()); break;
        default: return -1;
    }
    // The sum is 64 bits wide, so it cannot overflow before the range check. A refused seek leaves
    // the position as it was.
    const int64_t target = base + offset;
    if (target < 0 || target > INT32_MAX) return -1;
    h.position = target;
    return static_cast<int32_t>(target);
}

int32_t FLT_CDECL kernelWrite(int32_t handle, const void* buffer, uint32_t count) {
    fuzzkernel::Handle& h = handleFor(handle, "kernelWrite");
    if (!h.writable) return -1;
    const uint32_t asked = count;
    const int64_t allowed = faultedCount(KERNEL_SERVICE_WRITE, count);
    if (allowed < 0) return settle(asked, -1);
    count = static_cast<uint32_t>(allowed);
    if (count > INT32_MAX) count = INT32_MAX;
    std::vector<uint8_t>& bytes = h.file->bytes;
    const size_t end = static_cast<size_t>(h.position) + count;
    // A write that would end past the limit moves no byte at all, rather than the part that fits.
    if (end > fuzzkernel::kFileLimit) return settle(asked, 0);
    if (end > bytes.size()) bytes.resize(end, 0);  // a write past the end extends the file
    if (count > 0) std::memcpy(bytes.data() + h.position, buffer, count);
    h.position += count;
    return settle(asked, static_cast<int32_t>(count));
}

int32_t FLT_CDECL kernelClose(int32_t handle) {
    fuzzkernel::Handle& h = handleFor(handle, "kernelClose");
    fuzzkernel::State& s = state();
    // Worked out before the delete below, after which h must not be used.
    const bool failed = h.writable && s.plan.closeFails;
    delete &h;
    // The null slot makes a second close abort in handleFor and lets openFile reuse the number.
    s.handles[handle] = nullptr;
    --s.counters.openHandles;
    ++s.counters.closes;
    if (s.counters.loadFinished > 0) ++s.counters.closesAfterLoadFinished;
    if (failed) s.report.closeFailed = true;
    return failed ? -1 : 0;
}

void* FLT_STDCALL kernelAlloc(uint32_t size) {
    fuzzkernel::State& s = state();
    ++s.counters.allocs;
    // faultNow stands first so that an oversized request still uses up a call number. Refused
    // requests are already in allocs.
    if (faultNow(KERNEL_SERVICE_ALLOC) || size > fuzzkernel::kAllocLimit) return nullptr;
    // Exactly size bytes (none for 0), so that any byte outside is caught.
    void* block = std::malloc(size);
    // malloc(0) may return null; one byte then gives an empty request an address of its own.
    if (block == nullptr) block = std::malloc(1);
    if (block == nullptr) return nullptr;
    std::memset(block, fuzzkernel::kBlockFill, size);
    s.blocks.insert(block);
    ++s.counters.liveBlocks;
    return block;
}

void FLT_STDCALL kernelFree(void* block) {
    fuzzkernel::State& s = state();
    if (block == nullptr) fail("kernelFree of a null block");
    // erase returns 0 for an address not in the set, which also catches a second free before
    // std::free sees it.
    if (s.blocks.erase(block) == 0) fail("kernelFree of a block the kernel did not hand out");
    std::free(block);
    --s.counters.liveBlocks;
}

KernelPalette FLT_STDCALL kernelPaletteFromTable(const RgbQuad* firstEntry, int32_t entryCount) {
    if (firstEntry == nullptr) fail("kernelPaletteFromTable without a table");
    if (entryCount != 2 && entryCount != BITMAP_COLOR_ENTRIES) fail("kernelPaletteFromTable: entry count not 2 or 256");
    if (faultNow(KERNEL_SERVICE_PALETTE_FROM_TABLE)) return nullptr;
    auto palette = std::make_unique<fuzzkernel::Palette>();
    palette->count = entryCount;
    // Only entryCount entries are read, so a table of two is enough when the count is 2.
    std::memcpy(palette->entries, firstEntry, sizeof(RgbQuad) * entryCount);
    state().palettes.push_back(std::move(palette));
    return state().palettes.back().get();
}

KernelPalette FLT_STDCALL kernelGreyPalette(int32_t bitDepth) {
    if (bitDepth != 8) fail("kernelGreyPalette: depth not 8");
    if (faultNow(KERNEL_SERVICE_GREY_PALETTE)) return nullptr;
    auto palette = std::make_unique<fuzzkernel::Palette>();
    palette->count = BITMAP_COLOR_ENTRIES;
    for (int32_t i = 0; i < BITMAP_COLOR_ENTRIES; ++i) {
        const uint8_t level = static_cast<uint8_t>(i);
        palette->entries[i] = RgbQuad{level, level, level, 0};
    }
    state().palettes.push_back(std::move(palette));
    return state().palettes.back().get();
}

void FLT_STDCALL kernelFillGreyTable(BitmapRecord* bitmap) {
    for (int32_t i = 0; i < BITMAP_COLOR_ENTRIES; ++i) {
        const uint8_t level = static_cast<uint8_t>(i);
        bitmap->colorTable[i] = RgbQuad{level, level, level, 0};
    }
}

int32_t FLT_STDCALL kernelIsGreyTable(const BitmapRecord* bitmap) {
    for (int32_t i = 0; i < BITMAP_COLOR_ENTRIES; ++i) {
        const RgbQuad& e = bitmap->colorTable[i];
        // The fourth field is not compared, so its value does not stop a table from counting as
        // grey.
        if (e.red != i || e.green != i || e.blue != i) return 0;
    }
    return 1;
}

void FLT_STDCALL kernelLoadFinished(BitmapRecord* bitmap) {
    fuzzkernel::State& s = state();
    ++s.counters.loadFinished;
    // Adds up over calls: two loads that each finish with one handle open give 2. Handles from
    // hostOpen count too.
    s.counters.handlesOpenAtLoadFinished += static_cast<uint32_t>(s.counters.openHandles);
    s.counters.loadFinishedBitmap = bitmap;
}

}  // extern "C"
