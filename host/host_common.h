// What the host's commands share: finding the host's object behind a
// bitmap record in a callback, the host's own callback results, and
// reporting a result code.
#pragma once

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

#include "../interface/results.h"
#include "../interface/host_records.h"
#include "../interface/requests.h"
#include "filter_module.h"

// A callback that stops a job returns one of these; the entry point hands
// it back and the host reports the reason it kept.
constexpr int32_t HOST_RESULT_STOPPED = 2;          // deliverRows, fetchRows
constexpr int32_t HOST_RESULT_NOT_PREPARED = -100;  // prepareSource

// Callbacks receive only a bitmap record and 32-bit values, so the host
// keeps the address of its object in the record's first bytes, which are
// the host's own (bytes 0 to 39), with a mark that tells it is there.
struct HostRecordTag {
    uint32_t mark;
    uint32_t serial;
    void* owner;
};
static_assert(sizeof(HostRecordTag) <= sizeof(BitmapRecord::hostBytes0), "the tag fits the host's bytes");

constexpr uint32_t HOST_RECORD_MARK = 0x48445350;  // "PSDH"

inline void attachOwner(BitmapRecord& record, void* owner, uint32_t serial) {
    const HostRecordTag tag{HOST_RECORD_MARK, serial, owner};
    std::memcpy(record.hostBytes0, &tag, sizeof tag);
}

// The object attached to a record, or null when the record carries none.
template <typename T>
T* ownerOf(const BitmapRecord* record, uint32_t serial) {
    if (record == nullptr) return nullptr;
    HostRecordTag tag;
    std::memcpy(&tag, record->hostBytes0, sizeof tag);
    if (tag.mark != HOST_RECORD_MARK || tag.serial != serial) return nullptr;
    return static_cast<T*>(tag.owner);
}

// The serial a record's tag carries (0 when it carries none).
inline uint32_t recordSerial(const BitmapRecord* record) {
    HostRecordTag tag;
    std::memcpy(&tag, record->hostBytes0, sizeof tag);
    return tag.mark == HOST_RECORD_MARK ? tag.serial : 0;
}

// A number that tells one job's records from another's.
uint32_t nextJobSerial();

// Writes "what: NAME (value): meaning" for a module result, or the host's
// own reason for a result its callbacks made.
void reportResult(std::ostream& err, const char* what, int32_t result, const std::string& hostReason);

// Opens a file through the kernel and describes it with fltInfo; with
// headerBlock, also reads the file's 30-byte header block into it. On
// failure reports it under `what` and returns false.
bool describeFile(const FilterModule& module, const std::string& path, const char* what, ImageInfo& info,
                  uint8_t* headerBlock, std::ostream& err);

// Row bytes padded to 4, in 64 bits.
inline uint64_t paddedRow(uint64_t width, uint64_t bitsPerPixel) { return (width * bitsPerPixel + 31) / 32 * 4; }
