// Throughput of each path of the PackBits codec on the same rows: rows of
// the synthetic photograph (sky runs over textured ground), noise and flat
// rows, 4000 bytes each. Decoding is measured at stride 1 and spread into an
// interleaved RGB row (the three channel rows of a pixel row, stride 3), as
// the loader does; encoding on single channel rows, the photograph's also
// over 1000 distinct rows, whose packets the branch predictor cannot learn
// as it learns those of a few rows cycled. Before it is timed, every path's
// output is checked against the plain codec of the tests, so that all paths
// are timed doing the same work.
//
// An earlier version of the codec can be measured beside the present one:
// configure with PSD_BENCH_CODEC_BASELINE set to a folder holding its
// packbits_decode.{h,cpp} and packbits_encode.{h,cpp} and the headers they
// include from their own folder (for instance from `git show
// REV:reader/packbits_decode.cpp`); its functions are renamed at compile
// time and appear as the path "Baseline". Run with
// --benchmark_repetitions=N --benchmark_enable_random_interleaving=true to
// alternate the paths and get medians.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "bench_images.h"
#include "tests/reference/packbits_paths.h"
#include "tests/reference/packbits_reference.h"
#include "writer/packbits_encode.h"

#if defined(PSD_BENCH_CODEC_BASELINE)
int32_t baselinePackBitsDecodeRow(const uint8_t* source, int32_t sourceLength, uint8_t* destination, int32_t stride,
                                  int32_t target);
int32_t baselinePackBitsEncodeRow(const uint8_t* row, int32_t rowBytes, uint8_t* out);
#endif

namespace {

using bench::RowKind;
using Bytes = std::vector<uint8_t>;

constexpr size_t kRowBytes = 4000;
constexpr uint32_t kRows = 96;  // distinct rows, cycled
// Photo rows for the encoder also come as many distinct rows as this, too
// many for the branch predictor to learn their packets, as in a real save.
constexpr uint32_t kManyRows = 1000;
constexpr uint32_t kImageHeight = 3000;

using reference::DecodePath;
using reference::EncodePath;

// The module's paths, and the earlier codec where one is built in.
std::vector<DecodePath> decodePaths() {
    std::vector<DecodePath> paths(std::begin(reference::DECODE_PATHS), std::end(reference::DECODE_PATHS));
#if defined(PSD_BENCH_CODEC_BASELINE)
    paths.insert(paths.begin(), DecodePath{"Baseline", baselinePackBitsDecodeRow, nullptr, nullptr});
#endif
    return paths;
}

std::vector<EncodePath> encodePaths() {
    std::vector<EncodePath> paths(std::begin(reference::ENCODE_PATHS), std::end(reference::ENCODE_PATHS));
#if defined(PSD_BENCH_CODEC_BASELINE)
    paths.insert(paths.begin(), EncodePath{"Baseline", baselinePackBitsEncodeRow});
#endif
    return paths;
}

enum class Content { Photo, Noisy, Flat };
const char* contentName(Content c) { return c == Content::Photo ? "photo" : c == Content::Noisy ? "noisy" : "flat"; }

// Channel row `channel` of row number `i` of `rowCount` of the chosen
// content.
Bytes makeChannelRow(Content content, uint32_t i, uint32_t channel, uint32_t rowCount = kRows) {
    if (content == Content::Photo) {
        // Rows spread over the whole picture, so sky and ground in their
        // proportions.
        const uint32_t y = i * (kImageHeight / rowCount);
        Bytes row(kRowBytes);
        for (size_t x = 0; x < kRowBytes; ++x) row[x] = bench::photoSample(static_cast<uint32_t>(x), y, channel);
        return row;
    }
    return bench::makeRow(content == Content::Noisy ? RowKind::Noisy : RowKind::Flat, kRowBytes, i * 3 + channel);
}

// How the loader decodes channel c of a row on this path: channel 0 in the
// clearing form, the others in the OR form, where the path has them.
reference::DecodeRow decoderFor(const DecodePath& path, int32_t c) {
    const reference::DecodeRow form = c == 0 ? path.decodeClearing : path.decodeOr;
    return form != nullptr ? form : path.decode;
}

// The loader's step after channel 0's clearing form: the last pixel's
// later bytes, which that form does not reach, to 0.
void clearLastPixel(Bytes& row, int32_t stride) {
    for (int32_t c = 1; c < stride; ++c) row[row.size() - static_cast<size_t>(stride - c)] = 0;
}

Bytes pack(const Bytes& row) { return reference::packBitsEncode(row.data(), static_cast<int32_t>(row.size())); }

// The packed channel rows of one pixel row into `out`; false if one is bad.
bool decodePixelRow(const DecodePath& path, const std::vector<Bytes>& packed, Bytes& out, int32_t stride,
                    int32_t target) {
    bool good = true;
    for (int32_t c = 0; c < stride; ++c) {
        const Bytes& p = packed[static_cast<size_t>(c)];
        good = decoderFor(path, c)(p.data(), static_cast<int32_t>(p.size()), out.data() + c, stride, target) == target &&
               good;
        if (c == 0) clearLastPixel(out, stride);
    }
    return good;
}

// Decodes the channels of every row into one interleaved row of `stride`
// channels (1 or 3) per iteration, as the loader does.
void decodeRows(benchmark::State& state, DecodePath path, Content content, int32_t stride) {
    std::vector<std::vector<Bytes>> packed(kRows);
    std::vector<Bytes> interleaved(kRows, Bytes(kRowBytes * stride));
    for (uint32_t i = 0; i < kRows; ++i) {
        for (int32_t c = 0; c < stride; ++c) {
            const Bytes row = makeChannelRow(content, i, static_cast<uint32_t>(c));
            packed[i].push_back(pack(row));
            for (size_t x = 0; x < kRowBytes; ++x) interleaved[i][x * stride + c] = row[x];
        }
    }
    const int32_t target = static_cast<int32_t>(kRowBytes);
    Bytes out(kRowBytes * stride);
    for (uint32_t i = 0; i < kRows; ++i) {
        if (!decodePixelRow(path, packed[i], out, stride, target)) {
            state.SkipWithError("a row did not decode");
            return;
        }
        if (out != interleaved[i]) {
            state.SkipWithError("decoded bytes differ");
            return;
        }
    }

    uint32_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(decodePixelRow(path, packed[i], out, stride, target));
        benchmark::ClobberMemory();
        i = (i + 1) % kRows;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRowBytes * stride));
}

void encodeRows(benchmark::State& state, EncodePath path, Content content, uint32_t rowCount) {
    std::vector<Bytes> rows;
    for (uint32_t i = 0; i < rowCount; ++i) rows.push_back(makeChannelRow(content, i, i % 3, rowCount));
    Bytes out(static_cast<size_t>(packBitsWorstCase(kRowBytes)));
    uint64_t packedBytes = 0;
    for (const Bytes& row : rows) {
        const int32_t n = path.encode(row.data(), static_cast<int32_t>(kRowBytes), out.data());
        if (Bytes(out.begin(), out.begin() + (n < 0 ? 0 : n)) != pack(row)) {
            state.SkipWithError("packets differ from the greedy rules");
            return;
        }
        packedBytes += static_cast<uint64_t>(n);
    }

    uint32_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(path.encode(rows[i].data(), static_cast<int32_t>(kRowBytes), out.data()));
        benchmark::ClobberMemory();
        i = (i + 1) % rowCount;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRowBytes));
    state.counters["packed_ratio"] = static_cast<double>(packedBytes) / static_cast<double>(rowCount * kRowBytes);
}

const bool registered = [] {
    const Content contents[] = {Content::Photo, Content::Noisy, Content::Flat};
    for (Content content : contents) {
        for (int32_t stride : {1, 3}) {
            for (const DecodePath& path : decodePaths()) {
                const std::string name = std::string("decode/") + contentName(content) + "/stride" +
                                         std::to_string(stride) + "/" + path.name;
                benchmark::RegisterBenchmark(name.c_str(), decodeRows, path, content, stride);
            }
        }
        for (const EncodePath& path : encodePaths()) {
            const std::string name = std::string("encode/") + contentName(content) + "/" + path.name;
            benchmark::RegisterBenchmark(name.c_str(), encodeRows, path, content, kRows);
        }
    }
    for (const EncodePath& path : encodePaths()) {
        const std::string name = "encode/photo_" + std::to_string(kManyRows) + "_rows/" + path.name;
        benchmark::RegisterBenchmark(name.c_str(), encodeRows, path, Content::Photo, kManyRows);
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
