// fltLoad on arbitrary file bytes, with the bitmap record's height, depth
// and line size chosen by the input (or taken from fltInfo, as a host does),
// a row callback that may stop the load, and an optional kernel fault.
//
// Checked on every input: the file is closed and every block freed; the row
// callback always gets the request's bitmap and user value, one row, and the
// same buffer, whose bytes past what the channels fill are 0 (never what the
// kernel left in the block); kernelLoadFinished comes at most once, after
// the close; a kernel fault that took bytes or a seek away never ends in
// FLT_OK.
#include <cstring>

#include "fuzz_inputs.h"
#include "fuzz_kernel.h"
#include "interface/filter.h"
#include "kernel/kernel_monitor.h"

namespace {

constexpr uint32_t kUserData = 0x5EED1234u;
constexpr int32_t kStopValue = 7;
constexpr uint8_t kHostFill = 0x5A;

struct Delivery {
    BitmapRecord* bitmap;
    uint32_t bytesPerLine;
    uint32_t filled;  // bytes of a row the channels write, from the header
    uint32_t stopAtRow;
    uint32_t rows;
    const uint8_t* rowData;
    uint32_t checksum;
};

Delivery* delivery = nullptr;

FUZZ_UNINSTRUMENTED int32_t FLT_CDECL deliverRows(BitmapRecord* bitmap, uint8_t* rowData, int32_t rowCount, uint32_t userData) {
    Delivery& d = *delivery;
    if (bitmap != d.bitmap) fuzzkernel::fail("deliverRows: not the request's bitmap");
    if (rowCount != 1) fuzzkernel::fail("deliverRows: row count not 1");
    if (userData != kUserData) fuzzkernel::fail("deliverRows: user value changed");
    if (rowData == nullptr) fuzzkernel::fail("deliverRows: no row");
    if (d.rowData != nullptr && rowData != d.rowData) fuzzkernel::fail("deliverRows: the row buffer moved");
    d.rowData = rowData;
    // The whole line must be readable, as a host copies it: its first and
    // last byte lie in the row buffer.
    if (d.bytesPerLine > 0) d.checksum ^= rowData[0] + 31u * rowData[d.bytesPerLine - 1];
    static const uint8_t zeros[4096] = {};
    for (uint32_t i = d.filled; i < d.bytesPerLine;) {
        const uint32_t n = d.bytesPerLine - i < sizeof zeros ? d.bytesPerLine - i : sizeof zeros;
        if (std::memcmp(rowData + i, zeros, n) != 0) fuzzkernel::fail("deliverRows: a byte no channel writes is not 0");
        i += n;
    }
    ++d.rows;
    return d.rows == d.stopAtRow ? kStopValue : FLT_OK;
}

// What a host sets up for a file fltInfo describes; false when it would
// not load it.
bool hostParameters(fuzzinput::LoadParams& p) {
    ImageInfo info{};
    if (fuzzkernel::hostInfo("input.psd", info) != FLT_OK) return false;
    const uint64_t line = fltPaddedRowBytes64(info.width, static_cast<uint32_t>(info.bitsPerPixel));
    if (info.height > static_cast<uint32_t>(fuzzinput::kMaxHeight) || line > fuzzkernel::kAllocLimit) return false;
    p.bitsPerPixel = info.bitsPerPixel;
    p.height = static_cast<int32_t>(info.height);
    p.bytesPerLine = static_cast<uint32_t>(line);
    return true;
}

// A value from the result table, or the callback's own.
bool knownResult(int32_t r) { return r == kStopValue || fltResultInfo(r) != nullptr; }

// The bytes of a row that the header's channels fill: channels x
// channelRowBytes; everything when the header is one the loader refuses.
FUZZ_UNINSTRUMENTED uint32_t filledBytes(const uint8_t* file, size_t size) {
    if (size < 24) return UINT32_MAX;
    const int64_t channels = static_cast<int16_t>(fuzzinput::be16(file + 12));
    const int64_t columns = static_cast<uint32_t>(fuzzinput::be16(file + 18) << 16 | fuzzinput::be16(file + 20));
    const int64_t depth = static_cast<int16_t>(fuzzinput::be16(file + 22));
    if (channels < 1 || depth < 0 || columns > INT32_MAX) return UINT32_MAX;
    const int64_t filled = channels * ((depth * columns + 7) >> 3);
    return filled > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(filled);
}

// A fault that leaves the loader without what it asked for.
bool harmfulFault(const fuzzkernel::FaultReport& f) {
    if (!f.effective) return false;
    return f.service == KERNEL_SERVICE_OPEN || f.service == KERNEL_SERVICE_READ || f.service == KERNEL_SERVICE_SEEK ||
           f.service == KERNEL_SERVICE_ALLOC;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < fuzzinput::kLoadPrefix) return 0;
    fuzzinput::LoadParams p = fuzzinput::parseLoad(data);
    const uint8_t* file = data + fuzzinput::kLoadPrefix;
    const size_t fileSize = size - fuzzinput::kLoadPrefix;
    fuzzkernel::Session session;
    fuzzkernel::addFile("input.psd", file, fileSize);
    if (p.asHost && !hostParameters(p)) return 0;
    p.height = fuzzinput::boundedHeight(p.height, p.bytesPerLine, file, fileSize);

    BitmapRecord* bitmap = new BitmapRecord;
    std::memset(bitmap, kHostFill, sizeof *bitmap);
    bitmap->height = p.height;
    bitmap->bitsPerPixel = p.bitsPerPixel;
    bitmap->bytesPerLine = p.bytesPerLine;

    Delivery d{bitmap, p.bytesPerLine, filledBytes(file, fileSize), p.stopAtRow, 0, nullptr, 0};
    delivery = &d;
    LoadRequest request{};
    request.fileName = "input.psd";
    request.bitmap = bitmap;
    request.deliverRows = deliverRows;
    request.userData = kUserData;

    const fuzzkernel::Counters before = fuzzkernel::counters();
    fuzzkernel::planFault(fuzzkernel::parseFault(static_cast<uint8_t>(p.failCall), p.faultKind));
    const int32_t result = fltLoad(&request);
    delivery = nullptr;
    const fuzzkernel::FaultReport fault = fuzzkernel::faultReport();
    fuzzkernel::planFault(fuzzkernel::FaultPlan{});

    fuzzkernel::expectBalanced("fltLoad");
    const fuzzkernel::Counters c = fuzzkernel::counters();
    if (!knownResult(result)) fuzzkernel::fail("fltLoad returned a result it has no reason for");
    if (c.loadFinished > 1) fuzzkernel::fail("kernelLoadFinished called more than once");
    if (c.loadFinished == 1 && (c.handlesOpenAtLoadFinished != 0 || c.closesAfterLoadFinished != 0)) {
        fuzzkernel::fail("kernelLoadFinished called before the file was closed");
    }
    if (c.loadFinished == 1 && c.loadFinishedBitmap != bitmap) fuzzkernel::fail("kernelLoadFinished: not the bitmap");
    const uint32_t opens = c.opens - before.opens;
    if (opens > 1 || c.closes - before.closes != opens) fuzzkernel::fail("fltLoad closed other than once");
    if (result == FLT_ERR_DEPTH && (opens != 0 || c.allocs != before.allocs)) {
        fuzzkernel::fail("depth refused after opening");
    }
    if (result == FLT_OK && p.height > 0 && d.rows != static_cast<uint32_t>(p.height)) {
        fuzzkernel::fail("fltLoad succeeded without delivering every row");
    }
    if (d.rows > static_cast<uint32_t>(p.height > 0 ? p.height : 0)) fuzzkernel::fail("more rows than the height");
    if (result == FLT_OK && harmfulFault(fault)) fuzzkernel::fail("fltLoad reported success after a kernel fault");
    delete bitmap;
    return 0;
}
