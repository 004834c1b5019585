// Throughput of the PackBits row codec and of fltLoad / fltSave on large
// images through the stand-in kernel (files in a temporary directory).
// bytes_per_second counts decoded pixel bytes: a row's bytes for the codec,
// channels x width x height for a load or a save.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "bench_images.h"
#include "reader/packbits_decode.h"
#include "writer/packbits_encode.h"

// How the loader decodes a row's first channel and the later ones (a build
// of an earlier loader can name packBitsDecodeRow for both).
#ifndef PSD_BENCH_FIRST_CHANNEL_DECODE
#define PSD_BENCH_FIRST_CHANNEL_DECODE packBitsDecodeRowClearing
#endif
#ifndef PSD_BENCH_LATER_CHANNEL_DECODE
// A replacement must accept the same five arguments and return the number of bytes produced, which
// decodePixelRows compares with its target.
#define PSD_BENCH_LATER_CHANNEL_DECODE packBitsDecodeRowOr
#endif

namespace {

using bench::RowKind;

constexpr RowKind kKinds[] = {RowKind::Flat, RowKind::Noisy, RowKind::Photo};
constexpr size_t kRowBytes = 4000;
constexpr uint32_t kRowsPerKind = 64;  // distinct rows, cycled, so caches see some variety

// ---- PackBits codec ---------------------------------------------------------------

void encodeRows(benchmark::State& state, RowKind kind) {
    // The rows are built before the timed loop, so generating them does not count towards the
    // encoder's time.
    std::vector<std::vector<uint8_t>> rows;
    for (uint32_t i = 0; i < kRowsPerKind; ++i) rows.push_back(bench::makeRow(kind, kRowBytes, i));
    std::vector<uint8_t> out(static_cast<size_t>(packBitsWorstCase(kRowBytes)));
    uint64_t packedBytes = 0;
    size_t i = 0;
    for (auto _ : state) {
        const int32_t n = packBitsEncodeRow(rows[i].data(), static_cast<int32_t>(kRowBytes), out.data());
        // Together with ClobberMemory this keeps the compiler from dropping the call or its writes
        // to out, which nothing else reads.
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
        packedBytes += static_cast<uint64_t>(n);
        i = (i + 1) % rows.size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRowBytes));
    // Total packed bytes over total input bytes, across all iterations. A row of 4000 equal bytes
    // needs at least 32 runs of up to 128, 64 bytes or a ratio of 0.016; a row without runs grows
    // by a header byte per 128 literals, to 4032 bytes or 1.008.
    state.counters["packed_ratio"] =
        static_cast<double>(packedBytes) / static_cast<double>(state.iterations() * kRowBytes);
}

// Decodes into channel 0 of an interleaved row of `stride` channels, as the
// loader does.
void decodeRows(benchmark::State& state, RowKind kind, int32_t stride) {
    std::vector<std::vector<uint8_t>> packed;
    for (uint32_t i = 0; i < kRowsPerKind; ++i) {
        const std::vector<uint8_t> row = bench::makeRow(kind, kRowBytes, i);
        std::vector<uint8_t> p(static_cast<size_t>(packBitsWorstCase(kRowBytes)));
        // The encoder runs while the argument is evaluated, with p still at worst-case size; only
        // then does resize cut p to the packed length, keeping the bytes written.
        p.resize(static_cast<size_t>(packBitsEncodeRow(row.data(), static_cast<int32_t>(kRowBytes), p.data())));
        packed.push_back(std::move(p));
    }
    std::vector<uint8_t> out(kRowBytes * stride);
    size_t i = 0;
    for (auto _ : state) {
        const std::vector<uint8_t>& p = packed[i];
        // The target counts bytes of one channel, not of the interleaved row, so it is 4000 at
        // either stride. At stride 3 the last byte written is at 3999 * 3 = 11997.
        const int32_t n = packBitsDecodeRow(p.data(), static_cast<int32_t>(p.size()), out.data(), stride,
                                            static_cast<int32_t>(kRowBytes));
        if (n != static_cast<int32_t>(kRowBytes)) state.SkipWithError("row did not decode");
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        i = (i + 1) % packed.size();
    }
    // Counts the 4000 decoded bytes whatever the stride, so the rates at stride 1 and 3 compare
    // directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRowBytes));
}

// A whole pixel row, the loader's work on the run-length path: the packed
// rows of channels 0, 1 and 2 decoded into one interleaved row of `stride`
// channels (3, or 4 with byte 3 never decoded), each channel the way the
// loader decodes it. Every row is checked once first.
void decodePixelRows(benchmark::State& state, RowKind kind, int32_t stride) {
    constexpr int32_t kChannels = 3;
    std::vector<std::vector<std::vector<uint8_t>>> packed(kRowsPerKind);
    // Starts at zero, and at stride 4 byte 3 of each pixel stays so. The comparison below
    // therefore also demands that decoding leaves that byte zero, not merely that three channels
    // are right.
    std::vector<std::vector<uint8_t>> interleaved(kRowsPerKind, std::vector<uint8_t>(kRowBytes * stride));
    for (uint32_t i = 0; i < kRowsPerKind; ++i) {
        for (int32_t c = 0; c < kChannels; ++c) {
            // Each channel of each row gets its own seed, 0 to 191: row 2 uses 6, 7 and 8.
            const std::vector<uint8_t> row = bench::makeRow(kind, kRowBytes, i * kChannels + c);
            std::vector<uint8_t> p(static_cast<size_t>(packBitsWorstCase(kRowBytes)));
            p.resize(static_cast<size_t>(packBitsEncodeRow(row.data(), static_cast<int32_t>(kRowBytes), p.data())));
            packed[i].push_back(std::move(p));
            for (size_t x = 0; x < kRowBytes; ++x) interleaved[i][x * stride + c] = row[x];
        }
    }
    const int32_t target = static_cast<int32_t>(kRowBytes);
    std::vector<uint8_t> out(kRowBytes * stride);
    // The buffer is reused and still holds the previous row, so channel 0 has to come first: its
    // clearing form, with the fill of the last pixel, resets the later bytes before the other
    // channels are combined into them.
    auto decodeRow = [&](size_t i) {
        bool good = true;
        for (int32_t c = 0; c < kChannels; ++c) {
            const std::vector<uint8_t>& p = packed[i][c];
            const int32_t n = static_cast<int32_t>(p.size());
            const int32_t produced = c == 0 ? PSD_BENCH_FIRST_CHANNEL_DECODE(p.data(), n, out.data(), stride, target)
                                            : PSD_BENCH_LATER_CHANNEL_DECODE(p.data(), n, out.data() + c, stride, target);
            // The decoder has already run when good is tested, so a failed channel does not stop
            // the later ones from being decoded.
            good = good && produced == target;
            // The loader's step after channel 0: the last pixel's later
            // bytes to 0.
            if (c == 0) std::fill(out.end() - (stride - 1), out.end(), uint8_t{0});
        }
        return good;
    };
    // Runs before the timed loop and also compares the bytes; the loop itself does neither check,
    // so it times the decoding alone.
    for (size_t i = 0; i < kRowsPerKind; ++i) {
        if (!decodeRow(i) || out != interleaved[i]) {
            state.SkipWithError("a pixel row did not decode to its channels");
            return;
        }
    }
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(decodeRow(i));
        benchmark::ClobberMemory();
        i = (i + 1) % kRowsPerKind;
    }
    // Counts the three decoded channels, 12000 bytes a row, at stride 4 too, where the untouched
    // fourth byte is left out.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRowBytes * kChannels));
}

// ---- fltLoad and fltSave of 4000 x 3000 images --------------------------------------

constexpr uint32_t kWidth = 4000;
// loadFile also takes this as the number of rows a complete load must deliver.
constexpr uint32_t kHeight = 3000;

// Ties the temporary directory to the object's lifetime: created with it, removed with all its
// files by the destructor.
struct Files {
    std::string dir = bench::makeTempDir();
    std::map<std::string, std::string> paths;
    ~Files() { bench::removeTempDir(dir); }
};

// Constructed on the first call, so a run of codec benchmarks alone creates no directory.
// Destroyed at normal exit, which includes the std::exit in sampleFile.
Files& files() {
    static Files f;
    return f;
}

// The sample file of that name, written on first use.
const std::string& sampleFile(const std::string& name, uint16_t channels, bool packed) {
    Files& f = files();
    // The name alone is the key; channels and packed matter only on the call that writes the file.
    // The library may call a benchmark function several times while it settles the iteration
    // count, and the later calls find the file here.
    auto it = f.paths.find(name);
    if (it != f.paths.end()) return it->second;
    const std::string path = f.dir + "/" + name + ".psd";
    if (!bench::writePsd(path, bench::ImageSpec{kWidth, kHeight, channels, packed})) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
    // Callers may keep the reference, because a std::map does not move its elements when others
    // are inserted.
    return f.paths.emplace(name, path).first->second;
}

void loadFile(benchmark::State& state, const std::string& name, uint16_t channels, bool packed) {
    // Fetched before the loop, so writing the sample file is not timed.
    const std::string& path = sampleFile(name, channels, packed);
    uint64_t pixels = 0;
    for (auto _ : state) {
        const bench::LoadOutcome outcome = bench::loadPsd(path);
        if (outcome.result != 1 || outcome.rows != kHeight) state.SkipWithError("load failed");
        // An RGB load adds 4000 * 3 * 3000 = 36,000,000 bytes, a greyscale one 12,000,000.
        pixels += outcome.pixelBytes;
    }
    state.SetBytesProcessed(static_cast<int64_t>(pixels));
    state.counters["file_MiB"] = static_cast<double>(bench::fileSize(path)) / (1 << 20);
}

void saveFile(benchmark::State& state, int32_t bitsPerPixel) {
    // Built once outside the loop. Its default bank of 256 rows takes about 3 MB at 24 bits,
    // against 36 MB for the whole picture.
    const bench::SaveSource source(kWidth, kHeight, bitsPerPixel);
    // One path per depth, used by every iteration; the size reported at the end is that of the
    // file left there.
    const std::string path = files().dir + "/saved_" + std::to_string(bitsPerPixel) + ".psd";
    for (auto _ : state) {
        if (bench::savePsd(path, source) != 1) state.SkipWithError("save failed");
    }
    // Widened to 64 bits before multiplying. A save counts 36,000,000 bytes at 24 bits and 500 *
    // 3000 = 1,500,000 at 1 bit.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * uint64_t{source.rowBytes} * kHeight));
    state.counters["file_MiB"] = static_cast<double>(bench::fileSize(path)) / (1 << 20);
}

// Registering only stores the functions with their arguments; no sample file is written until a
// load benchmark runs. The temporary name strings may die after each statement, since the library
// keeps its own copy.
void registerAll() {
    for (RowKind kind : kKinds) {
        const std::string k = bench::rowKindName(kind);
        benchmark::RegisterBenchmark(("PackBitsEncodeRow/" + k + "/4000").c_str(), encodeRows, kind);
        for (int32_t stride : {1, 3}) {
            benchmark::RegisterBenchmark(
                ("PackBitsDecodeRow/" + k + "/4000/stride" + std::to_string(stride)).c_str(), decodeRows, kind,
                stride);
        }
        for (int32_t stride : {3, 4}) {
            benchmark::RegisterBenchmark(
                ("PackBitsDecodePixelRow/" + k + "/4000/stride" + std::to_string(stride)).c_str(), decodePixelRows,
                kind, stride);
        }
    }
    // Load rates are taken from wall-clock time, as are the save rates below, because CPU time
    // would leave out the waiting for file reads and writes.
    for (const bench::SampleFile& f : bench::kSampleFiles) {
        benchmark::RegisterBenchmark((std::string("fltLoad/4000x3000/") + f.name).c_str(), loadFile,
                                     std::string(f.name), f.channels, f.packed)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    for (int32_t bits : {24, 8, 1}) {
        const char* form = bits == 24 ? "rgb" : bits == 8 ? "grey" : "bitmap";
        benchmark::RegisterBenchmark((std::string("fltSave/4000x3000/") + form).c_str(), saveFile, bits)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
}

}  // namespace

int main(int argc, char** argv) {
    registerAll();
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the options it knows from argv, so anything left is unknown; it is
    // reported and the program ends before a benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
