// Reference host: drives the filter module as an imaging host does.
#include <cstdio>
#include <cstring>
#include <string>

#include "../interface/kernel.h"
#include "filter_module.h"

namespace {

int reportResult(const char* what, int32_t result) {
    const FltResultInfo* entry = fltResultInfo(result);
    if (entry) {
        std::fprintf(stderr, "%s: %s (%d): %s\n", what, entry->name, result, entry->meaning);
    } else {
        std::fprintf(stderr, "%s: result %d\n", what, result);
    }
    return 1;
}

int commandInfo(const FilterModule& module, const char* path) {
    const int32_t handle = kernelOpen(path, KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    if (handle < 0) {
        std::fprintf(stderr, "info: cannot open %s\n", path);
        return 1;
    }
    ImageInfo info{};
    InfoRequest request{};
    request.file = handle;
    request.info = &info;
    const int32_t result = module.info(&request);
    kernelClose(handle);
    if (result != FLT_OK) return reportResult("info", result);
    std::printf("format          %u\n", info.format);
    std::printf("width           %u\n", info.width);
    std::printf("height          %u\n", info.height);
    std::printf("bits per pixel  %d\n", info.bitsPerPixel);
    std::printf("image size      %u\n", info.imageSize);
    std::printf("compression     %s\n", info.compression[0] ? info.compression : "none");
    return 0;
}

void usage() {
    std::fprintf(stderr, "usage: psdhost info FILE.psd\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        usage();
        return 2;
    }
    FilterModule module;
    std::string error;
    if (!filterModuleOpen(module, "", error)) {
        std::fprintf(stderr, "psdhost: %s\n", error.c_str());
        return 1;
    }
    int status = 2;
    if (std::strcmp(argv[1], "info") == 0) {
        status = commandInfo(module, argv[2]);
    } else {
        usage();
    }
    filterModuleClose(module);
    return status;
}
