// What every fuzz kernel shares: aborting with a message, the host's
// fltInfo call and the check that a call gave back all it took.
#include <cstdio>
#include <cstdlib>

#include "fuzz_kernel.h"
#include "interface/filter.h"

namespace fuzzkernel {

void fail(const char* what) {
    std::fprintf(stderr, "fuzz kernel: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

int32_t hostInfo(const std::string& name, ImageInfo& info) {
    const int32_t handle = hostOpen(name);
    InfoRequest request{};
    request.file = handle;
    request.info = &info;
    const int32_t result = fltInfo(&request);
    hostClose(handle);
    return result;
}

void expectBalanced(const char* entryPoint) {
    const Counters c = counters();
    if (c.openHandles != 0 || c.liveBlocks != 0) {
        std::fprintf(stderr, "%s left %d handles open and %d blocks allocated\n", entryPoint, c.openHandles,
                     c.liveBlocks);
        fail("resources not given back");
    }
}

}  // namespace fuzzkernel
