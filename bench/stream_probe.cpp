// One load or save of a large PSD file, for timing and peak memory from the
// outside (/usr/bin/time -v, valgrind massif) and from the inside (peak RSS
// before and after).
//
//   psd_stream_probe samples DIR [WIDTH HEIGHT [NAME]]
//                                                  rgb_rle, rgb_raw, grey_rle, grey_raw .psd, or NAME alone
//   psd_stream_probe load FILE                     fltInfo + fltLoad, rows copied to one host row
//   psd_stream_probe save FILE WIDTH HEIGHT BITS   fltSave (1, 8 or 24) from a bank of 16 rows
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "bench_images.h"
#include "kernel/kernel_monitor.h"

namespace {

// The kernel blocks the module holds: live bytes and their peak, counted
// by a kernel monitor from kernelAlloc and kernelFree.
struct BlockAccount {
    // Maps each live block's address to the size requested for it. The release path looks blocks
    // up by address alone, so the size has to be remembered here.
    std::map<intptr_t, int64_t> live;
    int64_t bytes = 0;
    // Only ever rises. Allocating 100 and 50, freeing the 100, then allocating 30 leaves bytes at
    // 80 and peak at 150.
    int64_t peak = 0;
};
BlockAccount blocks;

void FLT_CDECL countBlocks(void*, const KernelCall* call) {
    // An allocation whose result is 0 gave no block, so it must not add to the totals.
    if (call->service == KERNEL_SERVICE_ALLOC && call->result != 0) {
        blocks.live[call->result] = call->args[0];
        blocks.bytes += call->args[0];
        if (blocks.bytes > blocks.peak) blocks.peak = blocks.bytes;
    } else if (call->service == KERNEL_SERVICE_FREE) {
        // An address that was never recorded is ignored, which keeps bytes equal to the sum of the
        // sizes in live.
        auto it = blocks.live.find(call->args[0]);
        if (it != blocks.live.end()) {
            // The size is subtracted first, because erase invalidates the iterator.
            blocks.bytes -= it->second;
            blocks.live.erase(it);
        }
    }
}

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Rates are in units of 10^6 bytes and come from the pixel bytes, not the file size: 36,000,000
// pixel bytes in 0.5 s print as 72.0 MB/s.
void report(const char* what, double s, uint64_t pixelBytes, uint64_t fileBytes, long rssBefore) {
    KernelFileStatistics files{};
    kernelFileStatistics(&files);
    std::printf("%s: %.3f s, %.1f MB/s of pixels (%.1f MB), file %.1f MB\n", what, s, pixelBytes / 1e6 / s,
                pixelBytes / 1e6, fileBytes / 1e6);
    std::printf("  module's kernel blocks at most %lld bytes; peak RSS %ld KiB before, %ld KiB after\n",
                static_cast<long long>(blocks.peak), rssBefore, bench::peakRssKiB());
    std::printf("  kernel file calls to the system: %lld reads, %lld writes (cache of %d x %d bytes)\n",
                static_cast<long long>(files.osReads), static_cast<long long>(files.osWrites), files.cacheBlocks,
                files.cacheBlockBytes);
}

// Returns the exit status 2 for a wrong command line, so main can return the call directly; a
// failed load, save or write exits with 1.
int usage() {
    std::fprintf(stderr,
                 "usage: psd_stream_probe samples DIR [WIDTH HEIGHT [NAME]]\n"
                 "       psd_stream_probe load FILE\n"
                 "       psd_stream_probe save FILE WIDTH HEIGHT BITS\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const KernelMonitor monitor{nullptr, nullptr, countBlocks};
    // Installed before any command runs, so the account starts empty and sees the blocks of the
    // whole operation. The monitor is a local of main and outlives every call below.
    kernelSetMonitor(&monitor);
    const std::string command = argv[1];
    // argc counts the program and the command too, so 4 would be a width without a height and
    // falls through to the usage text.
    if (command == "samples" && (argc == 3 || argc == 5 || argc == 6)) {
        const uint32_t width = argc >= 5 ? static_cast<uint32_t>(std::atoi(argv[3])) : 4000;
        const uint32_t height = argc >= 5 ? static_cast<uint32_t>(std::atoi(argv[4])) : 3000;
        const char* only = argc == 6 ? argv[5] : nullptr;
        bool wrote = false;
        for (const bench::SampleFile& s : bench::kSampleFiles) {
            // The name must match exactly, without the .psd suffix that is added below.
            if (only && std::strcmp(only, s.name) != 0) continue;
            wrote = true;
            const std::string path = std::string(argv[2]) + "/" + s.name + ".psd";
            if (!bench::writePsd(path, bench::ImageSpec{width, height, s.channels, s.packed})) {
                std::fprintf(stderr, "cannot write %s\n", path.c_str());
                return 1;
            }
            std::printf("%s %llu bytes\n", path.c_str(), static_cast<unsigned long long>(bench::fileSize(path)));
        }
        if (!wrote) {
            std::fprintf(stderr, "no sample file is called %s\n", only);
            return 2;
        }
        return 0;
    }
    if (command == "load" && argc == 3) {
        // Peak RSS is a high-water mark, so it is read before the work; the later figure differs
        // only if the load pushes past it.
        const long before = bench::peakRssKiB();
        const auto start = std::chrono::steady_clock::now();
        const bench::LoadOutcome outcome = bench::loadPsd(argv[2]);
        // The clock stops before the result check, the file size query and the printing, so none
        // of them is timed.
        const double s = seconds(start);
        if (outcome.result != 1) {
            std::fprintf(stderr, "load: result %d after %u rows\n", outcome.result, outcome.rows);
            return 1;
        }
        report("load", s, outcome.pixelBytes, bench::fileSize(argv[2]), before);
        return 0;
    }
    if (command == "save" && argc == 6) {
        // Constructed before the first RSS reading and the clock start, so the cost of
        // construction stays out of the measured time.
        const bench::SaveSource source(static_cast<uint32_t>(std::atoi(argv[3])),
                                       static_cast<uint32_t>(std::atoi(argv[4])), std::atoi(argv[5]), 16);
        const long before = bench::peakRssKiB();
        const auto start = std::chrono::steady_clock::now();
        const int32_t result = bench::savePsd(argv[2], source);
        const double s = seconds(start);
        if (result != 1) {
            std::fprintf(stderr, "save: result %d\n", result);
            return 1;
        }
        // Widening rowBytes first makes the product 64-bit: 90,000 bytes by 50,000 rows is
        // 4,500,000,000, more than 32 bits hold.
        report("save", s, uint64_t{source.rowBytes} * source.height, bench::fileSize(argv[2]), before);
        return 0;
    }
    // Reached by an unknown command and by a known one with the wrong number of arguments.
    return usage();
}
