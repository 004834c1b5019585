// The fuzz kernel's interface over the stand-in kernel, for replaying inputs
// against the built module: files are real files in the working folder, the
// module is loaded at run time as a host loads it (psdfilter.dll by ordinal
// under Wine, libpsdfilter.so natively), and the kernel's call monitor does
// the bookkeeping and injects the planned faults exactly where the
// in-memory kernel of fuzz_kernel.cpp does, with the same block fill.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "fuzz_kernel.h"
#include "host/filter_module.h"
#include "interface/filter.h"
#include "interface/kernel.h"
#include "kernel/kernel_monitor.h"

namespace fuzzkernel {
namespace {

// Shadows what the kernel does, as seen through the monitor: before consults it to judge a call,
// and after updates it with the outcome. The handles, blocks and file contents themselves belong
// to the kernel.
struct State {
    std::map<int32_t, bool> handles;  // open handle -> opened for writing
    std::map<void*, uint32_t> blocks;
    std::vector<KernelPalette> palettes;
    std::set<std::string> files;    // made for this input, removed by reset
    std::set<std::string> written;  // opened for writing
    // One buffer serves all writtenFile calls, so a later successful call replaces the bytes an
    // earlier one returned.
    std::vector<uint8_t> writtenBytes;
    Counters counters{};
    FaultPlan plan;
    uint32_t failableCalls = 0;
    bool pending = false;
    FaultReport report{};
    bool hostCall = false;  // the host's own open: counted, never faulted
};

State& state() {
    static State s;
    return s;
}

// Has to name the same services that ask faultNow in the in-memory kernel, or the nth call of a
// replay would be a different one.
bool failable(int32_t service) {
    switch (service) {
        case KERNEL_SERVICE_OPEN:
        case KERNEL_SERVICE_READ:
        case KERNEL_SERVICE_SEEK:
        case KERNEL_SERVICE_WRITE:
        case KERNEL_SERVICE_ALLOC:
        case KERNEL_SERVICE_PALETTE_FROM_TABLE:
        case KERNEL_SERVICE_GREY_PALETTE:
            return true;
        default:
            return false;
    }
}

// The map holds handles that after saw opened and not yet closed, so a second close aborts here.
void expectHandle(const State& s, intptr_t handle, const char* service) {
    if (s.handles.count(static_cast<int32_t>(handle)) == 0) {
        std::fprintf(stderr, "%s: handle %d was never opened or is closed\n", service, static_cast<int32_t>(handle));
        fail("bad handle");
    }
}

// What a faulted read or write may move.
int32_t faultedLimit(uint8_t kind, uint32_t count) {
    // Of 10 bytes, half allows 5 and one short allows 9. The test for 0 keeps count - 1 from
    // wrapping round.
    switch (kind) {
        case kFaultHalf: return static_cast<int32_t>(count / 2);
        case kFaultOneShort: return static_cast<int32_t>(count > 0 ? count - 1 : 0);
        default: return 0;  // nothing, or an error: the kernel moves no byte
    }
}

// Judges a service call ahead of the kernel: it aborts on misuse, returns KERNEL_PROCEED to let
// the call through, or returns another value for a refusal or a fault. The misuse checks come
// first, so they apply whether or not a fault is due.
int32_t FLT_CDECL before(void*, const KernelCall* call) {
    State& s = state();
    s.pending = false;
    switch (call->service) {
        case KERNEL_SERVICE_READ: expectHandle(s, call->args[0], "kernelRead"); break;
        case KERNEL_SERVICE_SEEK: expectHandle(s, call->args[0], "kernelSeek"); break;
        case KERNEL_SERVICE_WRITE: expectHandle(s, call->args[0], "kernelWrite"); break;
        case KERNEL_SERVICE_CLOSE: {
            expectHandle(s, call->args[0], "kernelClose");
            // The map value is true only for handles opened for writing, so closing a read handle
            // proceeds even under closeFails. expectHandle has proved that the entry exists, so
            // the lookup adds none.
            if (s.plan.closeFails && s.handles[static_cast<int32_t>(call->args[0])]) {
                s.report.closeFailed = true;
                return 0;
            }
            return KERNEL_PROCEED;
        }
        case KERNEL_SERVICE_FREE:
            if (call->args[0] == 0) fail("kernelFree of a null block");
            if (s.blocks.count(reinterpret_cast<void*>(call->args[0])) == 0) {
                fail("kernelFree of a block the kernel did not hand out");
            }
            return KERNEL_PROCEED;
        case KERNEL_SERVICE_PALETTE_FROM_TABLE:
            if (call->args[0] == 0) fail("kernelPaletteFromTable without a table");
            if (call->args[1] != 2 && call->args[1] != BITMAP_COLOR_ENTRIES) {
                fail("kernelPaletteFromTable: entry count not 2 or 256");
            }
            break;
        case KERNEL_SERVICE_GREY_PALETTE:
            if (call->args[0] != 8) fail("kernelGreyPalette: depth not 8");
            break;
        default: break;
    }
    // The host's own open, services that cannot be faulted and an unset plan leave failableCalls
    // alone. The block limit still holds: 1048576 bytes proceed and 1048577 are refused.
    if (s.hostCall || !failable(call->service) || s.plan.nthCall == 0) {
        if (call->service == KERNEL_SERVICE_ALLOC && static_cast<uint32_t>(call->args[0]) > kAllocLimit) return 0;
        return KERNEL_PROCEED;
    }
    // An oversized request is counted before it is refused, so it uses up a call number. With
    // nthCall 2, an open followed by an alloc puts the fault on the alloc.
    if (++s.failableCalls != s.plan.nthCall) {
        if (call->service == KERNEL_SERVICE_ALLOC && static_cast<uint32_t>(call->args[0]) > kAllocLimit) return 0;
        return KERNEL_PROCEED;
    }
    s.report.injected = true;
    // Provisional for a read or write, which after settles from the actual result; for the other
    // services it stands.
    s.report.effective = true;
    s.report.service = call->service;
    if (call->service == KERNEL_SERVICE_READ || call->service == KERNEL_SERVICE_WRITE) {
        s.pending = true;
        return faultedLimit(s.plan.kind, static_cast<uint32_t>(call->args[2]));
    }
    return 0;
}

// Records what before cannot know yet: the handle number, the block address or the bytes moved. A
// failed open leaves no entry, and a refused alloc raises allocs alone.
void FLT_CDECL after(void*, const KernelCall* call) {
    State& s = state();
    Counters& c = s.counters;
    switch (call->service) {
        case KERNEL_SERVICE_OPEN:
            if (call->result >= 0) {
                const bool writable = (call->args[1] & 3) != 0;
                s.handles[static_cast<int32_t>(call->result)] = writable;
                if (writable) s.written.insert(reinterpret_cast<const char*>(call->args[0]));
                ++c.opens;
                ++c.openHandles;
            }
            break;
        case KERNEL_SERVICE_CLOSE:
            // Done whatever the result, so a close that was made to fail also ends the handle.
            s.handles.erase(static_cast<int32_t>(call->args[0]));
            --c.openHandles;
            ++c.closes;
            if (c.loadFinished > 0) ++c.closesAfterLoadFinished;
            break;
        case KERNEL_SERVICE_READ:
        case KERNEL_SERVICE_WRITE:
            // pending is true only if before faulted this very call, because before clears it at
            // each start. Asking for 10 and getting 5 is effective; asking for 0 and getting 0 is
            // not.
            if (s.pending) s.report.effective = call->result != call->args[2];
            s.pending = false;
            break;
        case KERNEL_SERVICE_ALLOC:
            ++c.allocs;
            if (call->result != 0) {
                void* block = reinterpret_cast<void*>(call->result);
                const uint32_t size = static_cast<uint32_t>(call->args[0]);
                // The address is first known here. Just the requested size is filled, so a block
                // of 0 bytes is left untouched.
                std::memset(block, kBlockFill, size);
                s.blocks[block] = size;
                ++c.liveBlocks;
            }
            break;
        case KERNEL_SERVICE_FREE:
            s.blocks.erase(reinterpret_cast<void*>(call->args[0]));
            --c.liveBlocks;
            break;
        case KERNEL_SERVICE_PALETTE_FROM_TABLE:
        case KERNEL_SERVICE_GREY_PALETTE:
            // Remembered so that reset can release them; a null from a failed call is not kept.
            if (call->result != 0) s.palettes.push_back(reinterpret_cast<KernelPalette>(call->result));
            break;
        case KERNEL_SERVICE_LOAD_FINISHED:
            ++c.loadFinished;
            c.handlesOpenAtLoadFinished += static_cast<uint32_t>(c.openHandles);
            c.loadFinishedBitmap = reinterpret_cast<const BitmapRecord*>(call->args[0]);
            break;
        default: break;
    }
}

void installMonitor() {
    // Both reset and hostOpen come here, and the flag limits the registration to once per process,
    // whichever runs first.
    static bool installed = false;
    if (installed) return;
    const KernelMonitor monitor{nullptr, before, after};
    kernelSetMonitor(&monitor);
    installed = true;
}

// Loads the module at the first entry point call and keeps it for later ones, so reset does not
// give the next input a freshly loaded module. A failed load aborts.
const FilterModule& module() {
    static FilterModule m;
    static bool loaded = false;
    if (!loaded) {
        std::string error;
        if (!filterModuleOpen(m, "", error)) {
            std::fprintf(stderr, "cannot load the filter module: %s\n", error.c_str());
            fail("no module");
        }
        loaded = true;
    }
    return m;
}

}  // namespace

void reset() {
    installMonitor();
    State& s = state();
    for (KernelPalette p : s.palettes) kernelPaletteRelease(p);
    s.palettes.clear();
    for (const std::string& name : s.files) std::remove(name.c_str());
    // A name in both sets is removed twice; the second attempt finds no file, and its result is
    // ignored.
    for (const std::string& name : s.written) std::remove(name.c_str());
    s.files.clear();
    s.written.clear();
    s.counters = Counters{};
    // The handle and block maps outlive the reset, so the counters start from their sizes. With
    // one block still live, liveBlocks starts at 1 and freeing that block brings it to 0, not -1.
    s.counters.openHandles = static_cast<int32_t>(s.handles.size());
    s.counters.liveBlocks = static_cast<int32_t>(s.blocks.size());
    s.plan = FaultPlan{};
    s.failableCalls = 0;
    s.pending = false;
    s.report = FaultReport{};
}

void addFile(const std::string& name, const uint8_t* data, size_t size) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    // A stream that could not be opened also fails the write, so one test covers both.
    if (!out) fail("cannot write an input file");
    state().files.insert(name);
}

// Reads the file again at each call, so the bytes are a snapshot that later writes do not change.
// A name never opened for writing gives null, even if addFile made it.
const std::vector<uint8_t>* writtenFile(const std::string& name) {
    State& s = state();
    if (s.written.count(name) == 0) return nullptr;
    std::ifstream in(name, std::ios::binary);
    if (!in) return nullptr;
    s.writtenBytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return &s.writtenBytes;
}

// Numbering starts again at the next failable call, while the counters and open handles are kept,
// so a plan can be set partway through an input.
void planFault(const FaultPlan& plan) {
    State& s = state();
    s.plan = plan;
    s.failableCalls = 0;
    s.pending = false;
    s.report = FaultReport{};
}

FaultReport faultReport() { return state().report; }

int32_t hostOpen(const std::string& name) {
    installMonitor();
    State& s = state();
    // Raised around this one call only, so that before lets it through without counting it as
    // failable. after still records the handle, which later reads and hostClose depend on.
    s.hostCall = true;
    const int32_t handle = kernelOpen(name.c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    s.hostCall = false;
    if (handle < 0) fail("host could not open its own file");
    return handle;
}

// Passes through before and after like a close by the module, so it raises the closes counter, and
// a handle that is already closed aborts.
void hostClose(int32_t handle) { kernelClose(handle); }

Counters counters() { return state().counters; }

}  // namespace fuzzkernel

// The entry points, from the module loaded at run time.
FLT_EXTERN_C int32_t FLT_STDCALL fltInfo(InfoRequest* request) { return fuzzkernel::module().info(request); }
// Going through module() at each call means that whichever entry point is used first triggers the
// load. The request is handed on unchanged, and the module's result comes back as it is.
FLT_EXTERN_C int32_t FLT_STDCALL fltLoad(LoadRequest* request) { return fuzzkernel::module().load(request); }
FLT_EXTERN_C int32_t FLT_STDCALL fltSave(SaveRequest* request) { return fuzzkernel::module().save(request); }
