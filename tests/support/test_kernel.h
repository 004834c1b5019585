// A recording, fault-injecting layer over the stand-in kernel: it installs
// the kernel's call monitor for its lifetime, records every service call in
// order and can make chosen calls fail.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/kernel_monitor.h"

struct RecordedCall {
    int32_t service;
    intptr_t args[3];
    intptr_t result;
    std::string fileName;  // kernelOpen's name
    bool faulted;
};

class TestKernel {
public:
    TestKernel();
    ~TestKernel();
    TestKernel(const TestKernel&) = delete;
    TestKernel& operator=(const TestKernel&) = delete;

    // Makes the n-th (1-based) call of any failable service fail; a read or
    // write then moves at most `limit` bytes. n = 0 clears the fault.
    void failNthCall(int n, int32_t limit = 0);
    // Makes the occurrence-th (1-based) call of one service fail. This also
    // takes kernelClose, which then closes the handle and returns -1, as a
    // lost write-back does; failNthCall counts only the failable services.
    void failService(int32_t service, int occurrence, int32_t limit = 0);

    // Fills every block kernelAlloc hands out from now on with `pattern`, as
    // a kernel that does not clear new blocks leaves them.
    void dirtyNewBlocks(uint8_t pattern) {
        dirtyBlocks_ = true;
        dirtyPattern_ = pattern;
    }

    const std::vector<RecordedCall>& calls() const { return calls_; }
    std::vector<int32_t> services() const;
    int count(int32_t service) const;
    // Calls that can fail (open, read, seek, write, alloc, palettes, grey test).
    int failableCount() const;
    void clear();

    // True while every handle opened and every block obtained during the
    // recording has been given back.
    bool balanced() const;

    static bool failable(int32_t service);
    static const char* serviceName(int32_t service);

    // Monitor hooks.
    static int32_t before(void* self, const KernelCall* call);
    static void after(void* self, const KernelCall* call);

private:

    std::vector<RecordedCall> calls_;
    int failableSeen_ = 0;
    int failNth_ = 0;
    int32_t failServiceId_ = 0;
    int failOccurrence_ = 0;
    int32_t limit_ = 0;
    bool pendingFault_ = false;
    bool dirtyBlocks_ = false;
    uint8_t dirtyPattern_ = 0;
    int32_t handlesAtStart_ = 0;
    int32_t blocksAtStart_ = 0;
};
