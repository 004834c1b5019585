// A kernel for fuzzing: the twelve services over in-memory files, with
// strict bookkeeping. A file name maps to a byte buffer (a read-only view of
// the fuzz input, or a buffer a save writes), so no call touches the disk.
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
// would grow a file past kFileLimit.
constexpr uint32_t kAllocLimit = 64u << 20;
constexpr size_t kFileLimit = 256u << 20;

// The fill of a new block.
constexpr uint8_t kBlockFill = 0xCD;

// Forgets every file, closes every handle, frees every block and palette
// object, clears the counters and the fault. Call before each input.
void reset();

// Makes `name` a read-only file holding the given bytes (not copied: they
// must outlive its use).
void addFile(const std::string& name, const uint8_t* data, size_t size);

// The bytes of a file a save wrote, or null when there is none.
const std::vector<uint8_t>* writtenFile(const std::string& name);

// Makes the n-th failable call from now fail (1-based; 0 disables). Failable
// are open, read, seek, write, alloc and the two palette services: open and
// seek return -1, alloc and the palette services null, a read or write moves
// half of what was asked.
void failNthCall(uint32_t n);
// True once the planned fault has been injected.
bool faultInjected();

// Opens a file as the host does before fltInfo; aborts when it cannot.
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
