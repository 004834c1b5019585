// The kernel a fuzz target runs on, and the checks every target shares.
//
// Two implementations sit behind this header:
// - fuzz_kernel.cpp, for fuzzing: the twelve services over in-memory files,
//   linked with the module's code. A file name maps to a byte buffer (a
//   read-only view of the fuzz input, or a buffer a save writes), so no call
//   touches the disk.
// - fuzz_kernel_host.cpp, for replaying inputs against the built module
//   (psdfilter.dll and QVCORE.dll under Wine, or the native libraries): the
//   stand-in kernel's real files, watched and faulted through its call
//   monitor, and the module loaded at run time.
// Both behave the same for every input, so a replay reaches the same
// results as the fuzzer did.
//
// Whatever the module must never do aborts at once, so that the fuzzer sees
// it as a crash: using a handle it was not given, closing twice, freeing a
// null or foreign block, asking a palette of an odd entry count. Blocks are
// allocated at their exact size and filled with a non-zero pattern, so the
// sanitizer catches a byte outside and nothing relies on cleared memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "interface/requests.h"

// Harness code the fuzzer need not be steered by (checks, reference models,
// pixel sources): left out of the coverage instrumentation, which keeps runs
// fast and the feedback about the module.
#if defined(__clang__)
#define FUZZ_UNINSTRUMENTED __attribute__((no_sanitize("coverage")))
#else
#define FUZZ_UNINSTRUMENTED
#endif

namespace fuzzkernel {

// Larger block requests fail (the kernel has no memory), as do writes that
// would grow a file past kFileLimit. Small limits keep every input fast.
constexpr uint32_t kAllocLimit = 1u << 20;
constexpr size_t kFileLimit = 16u << 20;

// The fill of a new block.
constexpr uint8_t kBlockFill = 0xCD;

// Forgets every file, closes every handle, frees every block and palette
// object, clears the counters and the fault. Call before each input.
void reset();

// One input's run: reset at the start and again at the end, so that the
// run gives back all it took (libFuzzer reruns inputs that do not).
struct Session {
    Session() { reset(); }
    ~Session() { reset(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
};

// Makes `name` a read-only file holding the given bytes.
void addFile(const std::string& name, const uint8_t* data, size_t size);

// The bytes of a file a save wrote, or null when there is none.
const std::vector<uint8_t>* writtenFile(const std::string& name);

// ---- faults -------------------------------------------------------------------
// Failable are open, read, seek, write, alloc and the two palette services.
// The planned fault hits the nth of them from now (1-based; 0 none): open and
// seek return -1, alloc and the palette services null, and a read or write
// moves what the kind says.
enum FaultKind : uint8_t {
    kFaultHalf = 0,      // half of the bytes asked for
    kFaultNothing = 1,   // no byte
    kFaultOneShort = 2,  // one byte fewer
    kFaultError = 3,     // -1
};

struct FaultPlan {
    uint32_t nthCall = 0;
    uint8_t kind = kFaultHalf;
    // kernelClose of a handle open for writing returns -1, as when the
    // kernel's write-back fails (the handle is closed all the same).
    bool closeFails = false;
};

// A fault plan from two input bytes: the call number, and the kind in bits
// 0-1 with bit 2 for a failing close.
inline FaultPlan parseFault(uint8_t nthCall, uint8_t kindBits) {
    FaultPlan plan;
    plan.nthCall = nthCall;
    plan.kind = static_cast<uint8_t>(kindBits & 3);
    plan.closeFails = (kindBits & 4) != 0;
    return plan;
}

void planFault(const FaultPlan& plan);

struct FaultReport {
    bool injected;     // the planned call came
    bool effective;    // and its result differs from what was asked
    int32_t service;   // its KERNEL_SERVICE_* number
    bool closeFailed;  // a close returned -1
};
FaultReport faultReport();

// ---- the host's side ------------------------------------------------------------
// Opens a file as the host does before fltInfo (never faulted); aborts when
// it cannot.
int32_t hostOpen(const std::string& name);
void hostClose(int32_t handle);
// fltInfo on a file, through a handle opened and closed as the host does.
int32_t hostInfo(const std::string& name, ImageInfo& info);

struct Counters {
    int32_t openHandles;
    int32_t liveBlocks;
    uint32_t allocs;
    uint32_t opens;
    uint32_t closes;
    uint32_t loadFinished;
    // Handles open when kernelLoadFinished was called, and kernelClose
    // calls after it: the loader closes its file first.
    uint32_t handlesOpenAtLoadFinished;
    uint32_t closesAfterLoadFinished;
    const BitmapRecord* loadFinishedBitmap;
};
Counters counters();

// Aborts with a message.
[[noreturn]] void fail(const char* what);

// Aborts unless every handle the module opened is closed and every block it
// obtained is freed.
void expectBalanced(const char* entryPoint);

}  // namespace fuzzkernel
