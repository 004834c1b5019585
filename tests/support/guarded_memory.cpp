#include "guarded_memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

size_t pageSize() {
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
#else
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "GuardedBlock: %s failed\n", what);
    std::abort();
}

}  // namespace

GuardedBlock::GuardedBlock(size_t size, uint8_t fill) : size_(size) {
    const size_t page = pageSize();
    const size_t dataPages = (size + page - 1) / page;
    mappingSize_ = (dataPages + 1) * page;
#if defined(_WIN32)
    mapping_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, mappingSize_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (mapping_ == nullptr) fail("VirtualAlloc");
    DWORD previous;
    if (!VirtualProtect(mapping_ + dataPages * page, page, PAGE_NOACCESS, &previous)) fail("VirtualProtect");
#else
    void* m = mmap(nullptr, mappingSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) fail("mmap");
    mapping_ = static_cast<uint8_t*>(m);
    if (mprotect(mapping_ + dataPages * page, page, PROT_NONE) != 0) fail("mprotect");
#endif
    data_ = mapping_ + dataPages * page - size;
    std::memset(data_, fill, size);
}

GuardedBlock::GuardedBlock(const std::vector<uint8_t>& bytes) : GuardedBlock(bytes.size()) {
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
}

GuardedBlock::~GuardedBlock() {
#if defined(_WIN32)
    VirtualFree(mapping_, 0, MEM_RELEASE);
#else
    munmap(mapping_, mappingSize_);
#endif
}
