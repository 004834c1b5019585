#include "mapped_file.h"

#include <cstring>

#include "optional_thread.h"

#if !defined(_WIN32)
#include <csetjmp>
#include <csignal>
#include <mutex>

#include <sys/mman.h>
#include <unistd.h>
#endif

#if !defined(_WIN32)
namespace {

// SIGBUS from a mapped page that the file no longer has jumps back to the
// copy that touched it; any other SIGBUS ends the process as it would have.
// The jump target is per thread, so that jobs of a batch copy at once.
// Volatile: the compiler must not drop or move its stores around the copy,
// which it knows does not read it.
thread_local sigjmp_buf* volatile copyJump = nullptr;

extern "C" void onBusError(int signalNumber) {
    if (copyJump != nullptr) siglongjmp(*copyJump, 1);
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}

void catchBusErrors() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = onBusError;
        // Not blocked while handled, so that the jump out leaves the signal
        // mask as it was without saving it on every copy.
        action.sa_flags = SA_NODEFER;
        sigemptyset(&action.sa_mask);
        sigaction(SIGBUS, &action, nullptr);
    });
}

}  // namespace
#endif

#if !defined(_WIN32)
namespace {

uint64_t pageBytes() {
    static const uint64_t page = [] {
        const long got = sysconf(_SC_PAGESIZE);
        return got > 0 ? static_cast<uint64_t>(got) : uint64_t{4096};
    }();
    return page;
}

}  // namespace
#endif

MappedFile::~MappedFile() { unmapWindow(); }

void MappedFile::unmapWindow() {
    if (populating_.joinable()) populating_.join();
#if !defined(_WIN32)
    if (bytes_ != nullptr) munmap(const_cast<uint8_t*>(bytes_), windowBytes_);
#endif
    bytes_ = nullptr;
    windowBytes_ = 0;
}

bool MappedFile::mapWindow(uint64_t offset, size_t n) {
#if defined(_WIN32)
    (void)offset;
    (void)n;
    return false;
#else
    unmapWindow();
    const uint64_t start = offset / pageBytes() * pageBytes();
    uint64_t end = offset + n;
    if (end - start < windowBytesWanted_) end = start + windowBytesWanted_;
    if (end > size_) end = size_;
    if (end - start > SIZE_MAX) return false;
    // The window's pages are mapped at once, not one fault at a time: on a
    // thread of their own where the system can be asked to (the copies
    // from the window's start go on meanwhile and find their pages mapped,
    // or map them themselves), else by the mapping call.
    const size_t length = static_cast<size_t>(end - start);
    int flags = MAP_PRIVATE;
#if defined(MAP_POPULATE) && !defined(MADV_POPULATE_READ)
    flags |= MAP_POPULATE;
#endif
    void* at = mmap(nullptr, length, PROT_READ, flags, fd_, static_cast<off_t>(start));
    if (at == MAP_FAILED) return false;
    bytes_ = static_cast<const uint8_t*>(at);
    windowStart_ = start;
    windowBytes_ = length;
#if defined(MADV_POPULATE_READ)
    // Pages the file no longer has make the call fail, not fault: the copy
    // that reaches them reports it.
    // Without a thread the copies map the pages themselves.
    populating_ = threadIfPossible([at, length] { madvise(at, length, MADV_POPULATE_READ); });
#endif
    return true;
#endif
}

bool MappedFile::map(std::FILE* file, uint64_t size) {
#if defined(_WIN32)
    (void)file;
    (void)size;
    return false;
#else
    if (bytes_ != nullptr || size == 0) return false;
    catchBusErrors();
    fd_ = fileno(file);
    size_ = size;
    if (!mapWindow(0, 0)) {
        fd_ = -1;
        size_ = 0;
        return false;
    }
    return true;
#endif
}

bool MappedFile::copy(uint8_t* to, uint64_t offset, size_t n) {
    if (bytes_ == nullptr || offset > size_ || n > size_ - offset) return false;
    if (offset < windowStart_ || offset + n > windowStart_ + windowBytes_) {
        if (!mapWindow(offset, n)) return false;
    }
    const uint8_t* from = bytes_ + (offset - windowStart_);
#if defined(_WIN32)
    std::memcpy(to, from, n);
    return true;
#else
    sigjmp_buf jump;
    if (sigsetjmp(jump, 0) != 0) {
        copyJump = nullptr;
        return false;
    }
    copyJump = &jump;
    std::memcpy(to, from, n);
    copyJump = nullptr;
    return true;
#endif
}
