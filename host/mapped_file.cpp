#include "mapped_file.h"

#include <cstring>

#if !defined(_WIN32)
#include <csetjmp>
#include <csignal>
#include <mutex>

#include <sys/mman.h>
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

MappedFile::~MappedFile() {
#if !defined(_WIN32)
    if (bytes_ != nullptr) munmap(const_cast<uint8_t*>(bytes_), static_cast<size_t>(size_));
#endif
}

bool MappedFile::map(std::FILE* file, uint64_t size) {
#if defined(_WIN32)
    (void)file;
    (void)size;
    return false;
#else
    if (bytes_ != nullptr || size == 0 || size > SIZE_MAX) return false;
    catchBusErrors();
    // The pages are mapped at once, not one fault at a time.
    int flags = MAP_PRIVATE;
#if defined(MAP_POPULATE)
    flags |= MAP_POPULATE;
#endif
    void* at = mmap(nullptr, static_cast<size_t>(size), PROT_READ, flags, fileno(file), 0);
    if (at == MAP_FAILED) return false;
    bytes_ = static_cast<const uint8_t*>(at);
    size_ = size;
    return true;
#endif
}

bool MappedFile::copy(uint8_t* to, uint64_t offset, size_t n) const {
    if (bytes_ == nullptr || offset > size_ || n > size_ - offset) return false;
#if defined(_WIN32)
    std::memcpy(to, bytes_ + offset, n);
    return true;
#else
    sigjmp_buf jump;
    if (sigsetjmp(jump, 0) != 0) {
        copyJump = nullptr;
        return false;
    }
    copyJump = &jump;
    std::memcpy(to, bytes_ + offset, n);
    copyJump = nullptr;
    return true;
#endif
}
