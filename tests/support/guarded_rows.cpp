/*
 * Allocates a buffer whose end touches a page without access, with VirtualAlloc on Windows and
 * mmap elsewhere. The constructor maps, protects and fills; the destructor returns the whole
 * mapping. A failed step aborts the process, so a constructed object has its guard page.
 */
#include "guarded_rows.h"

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
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    return system.dwPageSize;
#else
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
}

[[noreturn]] void cannotGuard() {
    std::fprintf(stderr, "cannot make a guarded row buffer\n");
    std::abort();
}

}  // namespace

// Whole readable pages for the buffer, then one page with no access; the
// buffer is placed at the end of the readable pages.
GuardedRowBuffer::GuardedRowBuffer(size_t size, uint8_t fill) : size_(size) {
    const size_t page = pageSize();
    // Rounds up to whole pages: with 4096-byte pages, 5000 bytes give 8192 and 0 bytes give 0.
    const size_t usable = (size + page - 1) / page * page;
    mapped_ = usable + page;
#if defined(_WIN32)
    base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, mapped_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old = 0;
    if (base_ == nullptr || !VirtualProtect(base_ + usable, page, PAGE_NOACCESS, &old)) cannotGuard();
#else
    void* mapping = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) cannotGuard();
    base_ = static_cast<uint8_t*>(mapping);
    if (mprotect(base_ + usable, page, PROT_NONE) != 0) cannotGuard();
#endif
    // In that example data_ lies 3192 bytes into the mapping, so it is generally not page-aligned.
    data_ = base_ + usable - size;
    std::memset(data_, fill, size);
}

GuardedRowBuffer::~GuardedRowBuffer() {
#if defined(_WIN32)
    // MEM_RELEASE demands size 0 and the address VirtualAlloc returned, so base_, not data_.
    VirtualFree(base_, 0, MEM_RELEASE);
#else
    munmap(base_, mapped_);
#endif
}
