/*
 * Hooks into the kernel's monitor to log service calls and to make a chosen one fail. For each
 * call, before() decides whether it is faulted and after() appends the finished record, with
 * pendingFault_ carrying the decision between them. Fault positions and the leak check both count
 * from construction or from the last clear().
 */
#include "test_kernel.h"

#include <algorithm>
#include <cstring>

namespace {

#if defined(_WIN32) && defined(__i386__)
#define TK_CDECL __attribute__((cdecl))
#else
#define TK_CDECL
#endif

// Declared ahead because the constructor needs their addresses. They give the static hooks the
// cdecl convention on 32-bit x86 Windows.
int32_t TK_CDECL beforeThunk(void* self, const KernelCall* call);
void TK_CDECL afterThunk(void* self, const KernelCall* call);

}  // namespace

TestKernel::TestKernel() {
    handlesAtStart_ = kernelOpenHandleCount();
    blocksAtStart_ = kernelLiveBlockCount();
    KernelMonitor monitor{this, beforeThunk, afterThunk};
    kernelSetMonitor(&monitor);
}

// The monitor holds this object's address, so it must be removed before the object goes away.
TestKernel::~TestKernel() { kernelSetMonitor(nullptr); }

void TestKernel::failNthCall(int n, int32_t limit) {
    // The two ways of choosing a fault exclude each other: setting one clears the other. The
    // counter is not reset here, so calls already seen count towards n.
    failNth_ = n;
    failServiceId_ = 0;
    limit_ = limit;
}

void TestKernel::failService(int32_t service, int occurrence, int32_t limit) {
    failNth_ = 0;
    failServiceId_ = service;
    // Compared with the calls already in the log: after two recorded reads, occurrence 3 hits the
    // next read.
    failOccurrence_ = occurrence;
    limit_ = limit;
}

std::vector<int32_t> TestKernel::services() const {
    std::vector<int32_t> out;
    for (const RecordedCall& c : calls_) out.push_back(c.service);
    return out;
}

int TestKernel::count(int32_t service) const {
    return static_cast<int>(std::count_if(calls_.begin(), calls_.end(),
                                          [&](const RecordedCall& c) { return c.service == service; }));
}

int TestKernel::failableCount() const {
    return static_cast<int>(std::count_if(calls_.begin(), calls_.end(),
                                          [](const RecordedCall& c) { return failable(c.service); }));
}

// Starts a new log and new baselines but keeps a chosen fault and the block pattern, so the same
// fault can strike again in the next recording.
void TestKernel::clear() {
    calls_.clear();
    failableSeen_ = 0;
    handlesAtStart_ = kernelOpenHandleCount();
    blocksAtStart_ = kernelLiveBlockCount();
}

bool TestKernel::balanced() const {
    // Compares totals, so giving back something obtained before the baseline also makes this
    // false.
    return kernelOpenHandleCount() == handlesAtStart_ && kernelLiveBlockCount() == blocksAtStart_;
}

// Close is left out on purpose of failNthCall's count; before() admits it separately for
// failService.
bool TestKernel::failable(int32_t service) {
    switch (service) {
        case KERNEL_SERVICE_OPEN:
        case KERNEL_SERVICE_READ:
        case KERNEL_SERVICE_SEEK:
        case KERNEL_SERVICE_WRITE:
        case KERNEL_SERVICE_ALLOC:
        case KERNEL_SERVICE_PALETTE_FROM_TABLE:
        case KERNEL_SERVICE_GREY_PALETTE:
        case KERNEL_SERVICE_IS_GREY_TABLE:
            return true;
        default:
            return false;
    }
}

const char* TestKernel::serviceName(int32_t service) {
    switch (service) {
        case KERNEL_SERVICE_LOAD_FINISHED: return "kernelLoadFinished";
        case KERNEL_SERVICE_IS_GREY_TABLE: return "kernelIsGreyTable";
        case KERNEL_SERVICE_GREY_PALETTE: return "kernelGreyPalette";
        case KERNEL_SERVICE_PALETTE_FROM_TABLE: return "kernelPaletteFromTable";
        case KERNEL_SERVICE_FILL_GREY_TABLE: return "kernelFillGreyTable";
        case KERNEL_SERVICE_ALLOC: return "kernelAlloc";
        case KERNEL_SERVICE_FREE: return "kernelFree";
        case KERNEL_SERVICE_CLOSE: return "kernelClose";
        case KERNEL_SERVICE_OPEN: return "kernelOpen";
        case KERNEL_SERVICE_READ: return "kernelRead";
        case KERNEL_SERVICE_SEEK: return "kernelSeek";
        case KERNEL_SERVICE_WRITE: return "kernelWrite";
        default: return "unknown";
    }
}

int32_t TestKernel::before(void* selfPtr, const KernelCall* call) {
    TestKernel& self = *static_cast<TestKernel*>(selfPtr);
    self.pendingFault_ = false;
    const bool counted = failable(call->service);
    if (counted) ++self.failableSeen_;
    bool fault = counted && self.failNth_ > 0 && self.failableSeen_ == self.failNth_;
    // A service that is neither failable nor close is left alone even if failService named it.
    if (self.failServiceId_ == call->service && (counted || call->service == KERNEL_SERVICE_CLOSE)) {
        // Starts at 1 for the current call, which after() has yet to add to the log.
        int seen = 1;
        for (const RecordedCall& c : self.calls_) seen += c.service == call->service;
        fault = fault || seen == self.failOccurrence_;
    }
    self.pendingFault_ = fault;
    // On a fault the kernel receives the limit, which for a read or write is the number of bytes
    // it may still move.
    return fault ? self.limit_ : KERNEL_PROCEED;
}

void TestKernel::after(void* selfPtr, const KernelCall* call) {
    TestKernel& self = *static_cast<TestKernel*>(selfPtr);
    RecordedCall rec{call->service, {call->args[0], call->args[1], call->args[2]}, call->result, {},
                     self.pendingFault_};
    // Copies the name into the record, so that it stays readable whatever the caller does with its
    // buffer.
    if (call->service == KERNEL_SERVICE_OPEN && call->args[0] != 0) {
        rec.fileName = reinterpret_cast<const char*>(call->args[0]);
    }
    // Runs once the block exists and before the record is stored; args[0] is the requested size.
    // Failed allocations have nothing to fill.
    if (call->service == KERNEL_SERVICE_ALLOC && call->result != 0 && self.dirtyBlocks_) {
        std::memset(reinterpret_cast<void*>(call->result), self.dirtyPattern_, static_cast<size_t>(call->args[0]));
    }
    self.pendingFault_ = false;
    self.calls_.push_back(rec);
}

namespace {

int32_t TK_CDECL beforeThunk(void* self, const KernelCall* call) { return TestKernel::before(self, call); }
void TK_CDECL afterThunk(void* self, const KernelCall* call) { TestKernel::after(self, call); }

}  // namespace
