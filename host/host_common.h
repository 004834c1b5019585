// What the host's commands share: finding the host's object behind a
// bitmap record in a callback, the host's own callback results, describing
// a file with fltInfo, and reporting a result code.
#pragma once

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

#include "../interface/host_records.h"
#include "../interface/requests.h"
#include "../interface/results.h"
#include "filter_module.h"

// A callback that stops a job returns one of these; the entry point hands
// it back and the host reports the reason it kept.
constexpr int32_t HOST_RESULT_STOPPED = 2;          // deliverRows, fetchRows
constexpr int32_t HOST_RESULT_NOT_PREPARED = -100;  // prepareSource

// Callbacks receive only a bitmap record and 32-bit values, so the host
// keeps the address of its object in the record's first bytes, which are
// the host's own (bytes 0 to 39), with a mark and the job's serial, which
// the 32-bit user value carries, to tell it is there.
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

// "NAME (value): meaning" for a module result, or the host's own reason
// for a result its callbacks made.
std::string resultText(int32_t result, const std::string& hostReason);
// The result's name ("FLT_OK"), or null for a value the module never makes.
const char* resultName(int32_t result);

// Opens a file through the kernel and describes it with fltInfo; returns
// the result (FLT_ERR_OPEN when the kernel cannot open it).
int32_t describeFile(const FilterModule& module, const std::string& path, ImageInfo& info);

// Hands over a palette object the module made: the kernel's services have
// no release, so the host keeps them until the process ends.
void keepPalette(KernelPalette palette);
