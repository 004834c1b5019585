// fltInfo on arbitrary file bytes, through a handle the host opened.
#include <cstring>

#include "fuzz_kernel.h"
#include "interface/filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzkernel::Session session;
    fuzzkernel::addFile("input.psd", data, size);
    const int32_t handle = fuzzkernel::hostOpen("input.psd");

    ImageInfo info;
    std::memset(&info, 0xA5, sizeof info);
    InfoRequest request{};
    request.file = handle;
    request.info = &info;
    const int32_t result = fltInfo(&request);

    if (result != FLT_OK && result != FLT_ERR_READ && result != FLT_ERR_NOTPSD && result != FLT_ERR_VARIANT &&
        result != FLT_ERR_SEEK) {
        fuzzkernel::fail("fltInfo returned a result outside its table");
    }
    const fuzzkernel::Counters c = fuzzkernel::counters();
    if (c.openHandles != 1 || c.closes != 0) fuzzkernel::fail("fltInfo closed the host's handle");
    if (c.allocs != 0) fuzzkernel::fail("fltInfo asked for memory");
    if (result == FLT_OK && (info.format != PSD_FORMAT_ID || info.fixedValue3 != 1)) {
        fuzzkernel::fail("fltInfo succeeded without filling the record");
    }
    fuzzkernel::hostClose(handle);
    return 0;
}
