// Shared helpers for the test suites: the loaded filter module, temporary
// files, the PSD corpus and its manifest, SHA-256 and bitmap records.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/filter_module.h"
#include "interface/filter.h"
#include "psd_builder.h"

// The module, loaded once per test program from next to the program.
const FilterModule& filterModule();

// A fresh directory for one test, removed with its files afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path(const std::string& name) const;
    const std::string& root() const { return root_; }

private:
    std::string root_;
};

void writeFile(const std::string& path, const Bytes& bytes);
Bytes readFile(const std::string& path);
bool fileExists(const std::string& path);

// The corpus folder (empty when the tests cannot find it).
std::string corpusDir();

using ManifestRow = std::map<std::string, std::string>;
// The rows of manifest.tsv, each keyed by column name.
std::vector<ManifestRow> readManifest();

std::string sha256Hex(const uint8_t* data, size_t n);
inline std::string sha256Hex(const Bytes& b) { return sha256Hex(b.data(), b.size()); }

// What tests fill the bytes of host records with that the module must not
// read: non-zero, and every 32-bit word of it is negative, so that a field
// read by mistake shows as a huge or negative size.
constexpr uint8_t RECORD_SENTINEL = 0xA5;

// A bitmap record filled with a sentinel byte, with the fields a host sets
// before fltLoad.
BitmapRecord makeBitmap(int32_t height, int32_t bitsPerPixel, uint32_t bytesPerLine,
                        uint8_t fill = RECORD_SENTINEL);

// Bytes of a row of `width` pixels at bitsPerPixel, padded to 4 bytes.
uint32_t paddedRowBytes(uint32_t width, int32_t bitsPerPixel);

// A block of memory whose last byte is the last readable one: the page after
// it has no access, so a read or write one byte past the block faults at
// once, natively and under Wine, not only under AddressSanitizer.
class GuardedBlock {
public:
    explicit GuardedBlock(size_t size);
    ~GuardedBlock();
    GuardedBlock(const GuardedBlock&) = delete;
    GuardedBlock& operator=(const GuardedBlock&) = delete;
    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    uint8_t* base_ = nullptr;
    size_t mapped_ = 0;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

std::vector<std::string> splitString(const std::string& s, char separator);
