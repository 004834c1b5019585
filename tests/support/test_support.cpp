/*
 * Shared helpers for the tests: the loaded filter module, temporary directories, whole-file
 * access, the corpus manifest, SHA-256, bitmap records and guarded memory. Setup that no test can
 * do without, such as the module or a temporary directory, aborts the process on failure. Missing
 * optional data, such as the corpus, yields an empty result that the caller can test for.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#if defined(_WIN32)
#include <direct.h>
#include <windows.h>
#else
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifndef PSD_CORPUS_DIR
#define PSD_CORPUS_DIR ""
#endif

// Loads the module on the first call and returns the same object from then on, so the tests in one
// process share a single instance.
const FilterModule& filterModule() {
    static FilterModule module;
    static bool loaded = false;
    if (!loaded) {
        std::string error;
        if (!filterModuleOpen(module, "", error)) {
            std::fprintf(stderr, "cannot load the filter module: %s\n", error.c_str());
            std::abort();
        }
        loaded = true;
    }
    return module;
}

namespace {

std::string tempBase() {
#if defined(_WIN32)
    char buffer[MAX_PATH];
    DWORD n = GetTempPathA(MAX_PATH, buffer);
    std::string base(buffer, n);
    // GetTempPathA ends its result with a separator, and the callers add their own.
    if (!base.empty() && (base.back() == '\\' || base.back() == '/')) base.pop_back();
    return base;
#else
    const char* t = std::getenv("TMPDIR");
    return t && *t ? t : "/tmp";
#endif
}

void removeTree(const std::string& dir) {
#if defined(_WIN32)
    WIN32_FIND_DATAA data;
    HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &data);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            std::string name = data.cFileName;
            // Following these two entries would recurse into the same directory or climb out of
            // it.
            if (name == "." || name == "..") continue;
            std::string p = dir + "\\" + name;
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) removeTree(p);
            else {
                // DeleteFileA refuses read-only files, so the attribute is cleared first.
                SetFileAttributesA(p.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileA(p.c_str());
            }
        } while (FindNextFileA(h, &data));
        // The search handle has to be closed first, since an open one can keep the directory from
        // being removed.
        FindClose(h);
    }
    RemoveDirectoryA(dir.c_str());
#else
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
#endif
}

}  // namespace

TempDir::TempDir() {
    // Shared by all objects in the process, while the process id keeps parallel test processes
    // apart.
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 1000; ++attempt) {
#if defined(_WIN32)
        std::string candidate = tempBase() + "\\psdtest-" + std::to_string(GetCurrentProcessId()) + "-" +
                                std::to_string(counter++);
        if (_mkdir(candidate.c_str()) == 0) {
            root_ = candidate;
            return;
        }
#else
        std::string candidate = tempBase() + "/psdtest-" + std::to_string(getpid()) + "-" +
                                std::to_string(counter++);
        // Creating the directory is what claims the name: mkdir fails if it exists, for instance
        // as a leftover under a reused process id, and the next number is tried.
        if (mkdir(candidate.c_str(), 0700) == 0) {
            root_ = candidate;
            return;
        }
#endif
    }
    std::fprintf(stderr, "cannot make a temporary directory\n");
    std::abort();
}

TempDir::~TempDir() { removeTree(root_); }

// Only joins the names; nothing is created.
std::string TempDir::path(const std::string& name) const {
#if defined(_WIN32)
    return root_ + "\\" + name;
#else
    return root_ + "/" + name;
#endif
}

void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Records a non-fatal failure, so the calling test carries on.
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // An unreadable file and an empty one give the same result; fileExists tells them apart.
    if (!in) return {};
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool fileExists(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return static_cast<bool>(in);
}

std::string corpusDir() {
    const char* env = std::getenv("PSD_CORPUS_DIR");
    // A non-empty environment variable takes precedence over the directory compiled in.
    std::string dir = env && *env ? env : PSD_CORPUS_DIR;
    if (dir.empty()) return {};
    // A directory without a readable manifest counts as no corpus.
    if (!fileExists(dir + "/manifest.tsv")) return {};
    return dir;
}

std::vector<std::string> splitString(const std::string& s, char separator) {
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(s);
    while (std::getline(in, item, separator)) out.push_back(item);
    // getline yields no item after a final separator, so the empty last field is added here:
    // "a,b," gives three items, while an empty string gives none.
    if (!s.empty() && s.back() == separator) out.push_back("");
    return out;
}

std::vector<ManifestRow> readManifest() {
    std::vector<ManifestRow> rows;
    const std::string dir = corpusDir();
    if (dir.empty()) return rows;
    std::ifstream in(dir + "/manifest.tsv");
    std::string line;
    if (!std::getline(in, line)) return rows;
    const std::vector<std::string> header = splitString(line, '\t');
    while (std::getline(in, line)) {
        // Drops the carriage return that a file with Windows line ends leaves on the last field.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        std::vector<std::string> fields = splitString(line, '\t');
        ManifestRow row;
        // Fields are keyed by the header's column names. A short line leaves its last columns
        // unset, and surplus fields are dropped.
        for (size_t i = 0; i < header.size() && i < fields.size(); ++i) row[header[i]] = fields[i];
        rows.push_back(row);
    }
    return rows;
}

// ---- SHA-256 -------------------------------------------------------------------

namespace {

// The round constants of SHA-256, one for each of the 64 rounds.
constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be from 1 to 31, as a shift by 32 is undefined.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Mixes one 64-byte block into the running state h, which carries the result from block to block.
void compress(uint32_t h[8], const uint8_t block[64]) {
    uint32_t w[64];
    // Bytes are joined most significant first, so the result does not depend on the host's byte
    // order.
    for (int i = 0; i < 16; ++i)
        w[i] = (uint32_t(block[4 * i]) << 24) | (uint32_t(block[4 * i + 1]) << 16) |
               (uint32_t(block[4 * i + 2]) << 8) | block[4 * i + 3];
    // Each further word depends on words up to 16 places back, so they must be computed in
    // ascending order.
    for (int i = 16; i < 64; ++i) {
        uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
        uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
        uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // The variables move down one place, last first, so that each is copied before it is
        // overwritten; t1 and t2 already hold what the old values contributed.
        hh = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adds to the old state instead of replacing it, which chains the blocks together.
    h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += hh;
}

}  // namespace

std::string sha256Hex(const uint8_t* data, size_t n) {
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    size_t i = 0;
    for (; i + 64 <= n; i += 64) compress(h, data + i);
    uint8_t tail[128] = {};
    // Between 0 and 63 bytes are left over for the padded tail.
    size_t rest = n - i;
    std::memcpy(tail, data + i, rest);
    tail[rest] = 0x80;
    // The marker byte and the 8-byte length need 9 bytes after the rest: 55 leftover bytes still
    // fit one block, 56 need a second.
    size_t tailLen = rest + 9 <= 64 ? 64 : 128;
    uint64_t bits = static_cast<uint64_t>(n) * 8;
    // Writes the message length in bits, most significant byte first, at the very end of the tail.
    // Three bytes of input give 24, so the last byte is 0x18.
    for (int k = 0; k < 8; ++k) tail[tailLen - 1 - k] = static_cast<uint8_t>(bits >> (8 * k));
    compress(h, tail);
    if (tailLen == 128) compress(h, tail + 64);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (uint32_t v : h)
        for (int k = 28; k >= 0; k -= 4) out.push_back(hex[(v >> k) & 15]);
    return out;
}

BitmapRecord makeBitmap(int32_t height, int32_t bitsPerPixel, uint32_t bytesPerLine, uint8_t fill) {
    BitmapRecord b;
    // Fills the whole record first, so every field not set below holds the fill pattern, and a
    // test can notice if it is used.
    std::memset(&b, fill, sizeof b);
    b.height = height;
    b.bitsPerPixel = bitsPerPixel;
    b.bytesPerLine = bytesPerLine;
    return b;
}

uint32_t paddedRowBytes(uint32_t width, int32_t bitsPerPixel) {
    return fltPaddedRowBytes(width, static_cast<uint32_t>(bitsPerPixel));
}

// Whole pages for the block, then one page with no access.
GuardedBlock::GuardedBlock(size_t size) : size_(size) {
#if defined(_WIN32)
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    const size_t page = system.dwPageSize;
#else
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
    // A size that is already a multiple of the page stays as it is; otherwise the spare bytes end
    // up in front of the block, where an access does not fault.
    const size_t usable = (size + page - 1) / page * page;
    mapped_ = usable + page;
#if defined(_WIN32)
    base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, mapped_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old = 0;
    if (base_ == nullptr || !VirtualProtect(base_ + usable, page, PAGE_NOACCESS, &old)) {
        std::fprintf(stderr, "cannot make a guarded block\n");
        std::abort();
    }
#else
    void* mapping = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // The protection is attempted only once the mapping is known to be good.
    if (mapping == MAP_FAILED || mprotect(static_cast<uint8_t*>(mapping) + usable, page, PROT_NONE) != 0) {
        std::fprintf(stderr, "cannot make a guarded block\n");
        std::abort();
    }
    base_ = static_cast<uint8_t*>(mapping);
#endif
    // The block is not filled here; fresh pages from either system call read as zero.
    data_ = base_ + usable - size;
}

GuardedBlock::~GuardedBlock() {
#if defined(_WIN32)
    VirtualFree(base_, 0, MEM_RELEASE);
#else
    // munmap needs the full length, guard page included, which is why mapped_ is kept.
    munmap(base_, mapped_);
#endif
}
