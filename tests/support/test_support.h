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

// A bitmap record filled with a sentinel byte, with the fields a host sets
// before fltLoad.
BitmapRecord makeBitmap(int32_t height, int32_t bitsPerPixel, uint32_t bytesPerLine, uint8_t fill = 0xA5);

// Bytes of a row of `width` pixels at bitsPerPixel, padded to 4 bytes.
uint32_t paddedRowBytes(uint32_t width, int32_t bitsPerPixel);

std::vector<std::string> splitString(const std::string& s, char separator);
