// fltInfo on arbitrary file bytes, through a handle the host opened, with a
// kernel fault at a chosen call. The query must end in a result of its
// table, leave the handle open, ask for no memory, never succeed after a
// read or seek that failed, and on success describe the header's size.
#include <cstring>

#include "fuzz_inputs.h"
#include "fuzz_kernel.h"
#include "interface/filter.h"
#include "kernel/kernel_monitor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < fuzzinput::kInfoPrefix) return 0;
    const uint8_t* file = data + fuzzinput::kInfoPrefix;
    const size_t fileSize = size - fuzzinput::kInfoPrefix;
    fuzzkernel::Session session;
    fuzzkernel::addFile("input.psd", file, fileSize);
    const int32_t handle = fuzzkernel::hostOpen("input.psd");

    ImageInfo info;
    std::memset(&info, 0xA5, sizeof info);
    InfoRequest request{};
    request.file = handle;
    request.info = &info;
    fuzzkernel::planFault(fuzzkernel::parseFault(data[0], static_cast<uint8_t>(data[1] & 3)));
    const int32_t result = fltInfo(&request);
    const fuzzkernel::FaultReport fault = fuzzkernel::faultReport();
    fuzzkernel::planFault(fuzzkernel::FaultPlan{});

    if (result != FLT_OK && result != FLT_ERR_READ && result != FLT_ERR_NOTPSD && result != FLT_ERR_VARIANT &&
        result != FLT_ERR_SEEK) {
        fuzzkernel::fail("fltInfo returned a result outside its table");
    }
    const fuzzkernel::Counters c = fuzzkernel::counters();
    if (c.openHandles != 1 || c.closes != 0) fuzzkernel::fail("fltInfo closed the host's handle");
    if (c.allocs != 0) fuzzkernel::fail("fltInfo asked for memory");
    if (result == FLT_OK && fault.effective &&
        (fault.service == KERNEL_SERVICE_READ || fault.service == KERNEL_SERVICE_SEEK)) {
        fuzzkernel::fail("fltInfo reported success after a kernel fault");
    }
    if (result == FLT_OK) {
        if (info.format != PSD_FORMAT_ID || info.fixedValue3 != 1) {
            fuzzkernel::fail("fltInfo succeeded without filling the record");
        }
        if (info.width != fuzzinput::be32(file + 18) || info.height != fuzzinput::be32(file + 14)) {
            fuzzkernel::fail("fltInfo: width or height not the header's");
        }
    }
    fuzzkernel::hostClose(handle);
    return 0;
}
