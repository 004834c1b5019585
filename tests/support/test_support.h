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
constexpr uint32_t RECORD_SENTINEL_WORD = 0xA5A5A5A5u;

// An ImageInfo all of whose bytes are the sentinel, as a host hands it in.
ImageInfo sentinelImageInfo();

// A bitmap record filled with a sentinel byte, with the fields a host sets
// before fltLoad.
BitmapRecord makeBitmap(int32_t height, int32_t bitsPerPixel, uint32_t bytesPerLine,
                        uint8_t fill = RECORD_SENTINEL);

std::vector<std::string> splitString(const std::string& s, char separator);
