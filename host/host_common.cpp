/*
 * Helpers the host's commands share: job serials, wording for result codes, a guarded fltInfo call
 * and a process-wide store of palettes.
 */
#include "host_common.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "../interface/kernel.h"

uint32_t nextJobSerial() {
    // Atomic, so jobs on different threads get different serials; the first one returned is
    // 0x5345, and a repeat comes only after 32 bits wrap.
    static std::atomic<uint32_t> serial{0x5344};
    return ++serial;
}

const char* resultName(int32_t result) {
    const FltResultInfo* entry = fltResultInfo(result);
    return entry ? entry->name : nullptr;
}

std::string resultText(int32_t result, const std::string& hostReason) {
    const FltResultInfo* entry = fltResultInfo(result);
    // The module's table wins over the host's reason except for 2: with a reason kept, that reason
    // is returned alone.
    if (entry && (result != HOST_RESULT_STOPPED || hostReason.empty())) {
        return std::string(entry->name) + " (" + std::to_string(result) + "): " + entry->meaning;
    }
    // The host stopped the job itself: its reason is the whole story.
    if (!hostReason.empty()) return hostReason;
    return "result " + std::to_string(result) + " (a value the module does not make itself)";
}

int32_t describeFile(const FilterModule& module, const std::string& path, ImageInfo& info) {
    // Cleared first, so a failed open leaves no fields of an earlier file.
    info = ImageInfo{};
    const int32_t handle = kernelOpen(path.c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    if (handle < 0) return FLT_ERR_OPEN;
    InfoRequest request{0, handle, &info};
    const int32_t result = module.info(&request);
    kernelClose(handle);
    // Ends the text even if the module filled the whole array.
    info.compression[sizeof info.compression - 1] = 0;
    return result;
}

void keepPalette(KernelPalette palette) {
    if (palette == nullptr) return;
    static std::mutex lock;
    // Never destroyed: the objects stay reachable until the process ends.
    static std::vector<KernelPalette>* kept = new std::vector<KernelPalette>();
    std::lock_guard<std::mutex> guard(lock);
    kept->push_back(palette);
}
