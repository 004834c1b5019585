// Host-side extensions of the stand-in kernel: a call monitor for tests and
// access to palette objects. The module never uses these.
#pragma once

#include <stdint.h>

#include "../interface/abi.h"
#include "../interface/host_records.h"

// Services, numbered by their ordinals.
enum : int32_t {
    KERNEL_SERVICE_LOAD_FINISHED = 134,
    KERNEL_SERVICE_IS_GREY_TABLE = 147,
    KERNEL_SERVICE_GREY_PALETTE = 185,
    KERNEL_SERVICE_PALETTE_FROM_TABLE = 186,
    KERNEL_SERVICE_FILL_GREY_TABLE = 187,
    KERNEL_SERVICE_ALLOC = 203,
    KERNEL_SERVICE_FREE = 208,
    KERNEL_SERVICE_CLOSE = 217,
    KERNEL_SERVICE_OPEN = 218,
    KERNEL_SERVICE_READ = 219,
    KERNEL_SERVICE_SEEK = 220,
    KERNEL_SERVICE_WRITE = 221,
};

// One service call: its arguments in order (pointers and numbers widened to
// intptr_t) and, after the call, its result (0 for services without one).
struct KernelCall {
    int32_t service;
    intptr_t args[3];
    intptr_t result;
};

// Returned by a monitor's before hook to let the call run as usual.
constexpr int32_t KERNEL_PROCEED = -1;

// before: called ahead of every service. KERNEL_PROCEED runs it; any other
// value makes it fail: a read or write then moves at most that many bytes,
// open and seek return -1, alloc and the palette services return null and
// the grey-table test returns 0; close still closes the handle but returns
// -1, as when its write-back fails. Free, the grey-table fill and the
// load-finished call cannot fail and always run.
// after: called once the service has run, with its result.
typedef int32_t(FLT_CDECL* KernelBeforeFn)(void* context, const KernelCall* call);
typedef void(FLT_CDECL* KernelAfterFn)(void* context, const KernelCall* call);

struct KernelMonitor {
    void* context;
    KernelBeforeFn before;
    KernelAfterFn after;
};

// File handles read and write through a cache of `cacheBlocks` blocks of
// `cacheBlockBytes` each. A dirty block the cache gives up is handed to the
// handle's own I/O thread, which writes it while the caller goes on (a few
// blocks at most are on their way; beyond that the caller waits); reads and
// writes of such a block see its newest bytes. On a read-only handle, a
// read that misses the block after one read before (a stream) has the I/O
// thread read the next blocks ahead, each block of the file once at most.
// kernelClose waits for all of it, writes the rest back and ends the thread.
//
// The counters add up, over all handles since the library was loaded, the
// operating-system calls the file services made: reads, writes and
// repositionings (the last only where the system has no positioned read
// and write), those of the I/O threads included. A read ahead is counted
// when its block is taken or dropped, so that a handle's count is complete
// at its close and does not depend on the I/O thread's timing. Of them,
// `osReadsAhead` were reads ahead; `blocksWrittenBehind` counts the blocks
// the I/O threads wrote. A stream has up to `readAheadBlocks` blocks read
// ahead. `ioThreads` is the number of I/O threads running now.
//
// A failed write-back latches on its handle: every later read and write on
// it returns -1 and kernelClose returns -1. A write of the I/O thread that
// fails does the same from the handle's next call on, or at the latest at
// its close. kernelClose also returns -1 for a handle that is not open;
// otherwise 0.
//
// Each handle caches on its own: two handles on one file do not see each
// other's writes before the writer's kernelClose. kernelOpen takes the
// access modes 0 to 2 and the create, truncate, exclusive, no-inherit and
// binary flags; appending and text mode are refused (-1), and files are
// always binary. kernelSeek also takes origin 2 (from the end).
struct KernelFileStatistics {
    int64_t osReads;
    int64_t osWrites;
    int64_t osSeeks;
    int32_t cacheBlockBytes;
    int32_t cacheBlocks;
    int64_t osReadsAhead;
    int64_t blocksWrittenBehind;
    int32_t readAheadBlocks;
    int32_t ioThreads;
};

FLT_EXTERN_C {
// Installs a monitor (copied), or removes it when null.
void FLT_CDECL kernelSetMonitor(const KernelMonitor* monitor);

// Copies up to maxEntries entries of a palette object into entries and
// returns its entry count; 0 for a null object.
int32_t FLT_CDECL kernelPaletteEntries(KernelPalette palette, RgbQuad* entries, int32_t maxEntries);

// Releases a palette object made by the kernel; null is ignored.
void FLT_CDECL kernelPaletteRelease(KernelPalette palette);

// New blocks from kernelAlloc: cleared (fill outside 0 to 255, the
// default) or filled with the byte `fill`, as a kernel that does not clear
// them would leave stale memory.
void FLT_CDECL kernelSetAllocFill(int32_t fill);

// Handles currently open; blocks currently allocated.
int32_t FLT_CDECL kernelOpenHandleCount(void);
int32_t FLT_CDECL kernelLiveBlockCount(void);

// Fills in the file statistics (see KernelFileStatistics); null is ignored.
void FLT_CDECL kernelFileStatistics(KernelFileStatistics* statistics);

// hold != 0: the I/O threads start no write of an evicted block, so that a
// test finds blocks on their way; the hold ends with hold = 0 or as soon as
// a file call has to wait for the I/O thread (a full set of blocks on their
// way, a read or write past the cache over one of them, a close).
void FLT_CDECL kernelHoldFileWrites(int32_t hold);
}
