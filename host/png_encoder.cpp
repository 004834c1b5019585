// PNG writer: rows in strips, each strip filtered and deflated on a worker
// thread, the strips written in order as IDAT chunks of one zlib stream.
//
//   signature, IHDR, [PLTE], IDAT per strip, IEND
//
// The zlib stream: the two header bytes lead the first strip's chunk; each
// strip is a raw deflate stream of its own ending in a sync flush (an empty
// stored block, so the next strip starts on a byte boundary), the last one
// ending in a final block; the Adler-32 of the whole filtered image, combined
// from the strips' in order, closes the last strip's chunk.
#include "png_encoder.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "optional_thread.h"
#include "png_runtime.h"

namespace {

// zlib's functions, loaded when the first encoder opens.
const PngRuntime& zlib() { return *pngRuntime(); }

// Raw bytes per strip, about: large enough that a fresh deflate state at
// each strip costs little (a strip's first 32 KiB cannot refer back),
// small enough to spread a mid-sized image over every thread.
constexpr size_t kStripBytes = 256 * 1024;
// Keeps every chunk below PNG's 2^31 limit, however a row compresses.
constexpr size_t kMaxRowBytes = size_t(1) << 30;
constexpr uint32_t kMaxSide = 0x7FFFFFFFu;
constexpr unsigned kMaxThreads = 64;

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

void putBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

int channelsOf(PngColour colour) {
    switch (colour) {
        case PngColour::Rgb: return 3;
        case PngColour::GreyAlpha: return 2;
        case PngColour::Rgba: return 4;
        default: return 1;
    }
}

// ---- row filters ---------------------------------------------------------------------
// Each filter maps a byte x with its left neighbour a, the byte above b and
// the one above-left c (zero outside the image) to the byte stored.

enum FilterType : uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

inline uint8_t magnitude(uint8_t v) { return v < 128 ? v : static_cast<uint8_t>(256 - v); }

// Filters n bytes of row x (row above p, bpp bytes per pixel) into out and
// returns the sum of the stored bytes' magnitudes as signed values: the
// usual measure of how well a filter flattens a row.
template <typename Filter>
uint64_t filterRow(const uint8_t* __restrict x, const uint8_t* __restrict p, size_t n, size_t bpp,
                   uint8_t* __restrict out, Filter filter) {
    uint64_t total = 0;
    const size_t head = std::min(bpp, n);
    for (size_t i = 0; i < head; ++i) {
        out[i] = filter(x[i], 0, p[i], 0);
        total += magnitude(out[i]);
    }
    // Blocks short enough for a 32-bit sum, which vectorises.
    constexpr size_t kBlock = 1 << 20;
    for (size_t start = head; start < n; start += kBlock) {
        const size_t end = std::min(n, start + kBlock);
        uint32_t sum = 0;
        for (size_t i = start; i < end; ++i) {
            const uint8_t v = filter(x[i], x[i - bpp], p[i], p[i - bpp]);
            out[i] = v;
            sum += magnitude(v);
        }
        total += sum;
    }
    return total;
}

struct NoneFilter {
    uint8_t operator()(uint8_t x, uint8_t, uint8_t, uint8_t) const { return x; }
};
struct SubFilter {
    uint8_t operator()(uint8_t x, uint8_t a, uint8_t, uint8_t) const { return static_cast<uint8_t>(x - a); }
};
struct UpFilter {
    uint8_t operator()(uint8_t x, uint8_t, uint8_t b, uint8_t) const { return static_cast<uint8_t>(x - b); }
};
struct AverageFilter {
    uint8_t operator()(uint8_t x, uint8_t a, uint8_t b, uint8_t) const {
        return static_cast<uint8_t>(x - ((a + b) >> 1));
    }
};
struct PaethFilter {
    uint8_t operator()(uint8_t x, uint8_t a, uint8_t b, uint8_t c) const {
        // |p - a|, |p - b|, |p - c| for p = a + b - c.
        const int pa = std::abs(int(b) - int(c));
        const int pb = std::abs(int(a) - int(c));
        const int pc = std::abs(int(a) + int(b) - 2 * int(c));
        const int predictor = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
        return static_cast<uint8_t>(x - predictor);
    }
};

// ---- strips ----------------------------------------------------------------------------

struct Strip {
    uint64_t index = 0;
    uint32_t rows = 0;
    bool last = false;
    std::vector<uint8_t> raw;  // the row above the strip (zeros above the image), then its rows
    // Done: the strip's IDAT chunk, its length and CRC fields still to fill
    // (and for the last strip, four bytes left for the stream's Adler-32).
    std::vector<uint8_t> chunk;
    size_t used = 0;
    uint32_t crc = 0;    // of the chunk's type and data so far
    uint32_t adler = 1;  // of the strip's filtered bytes
    uint64_t filteredBytes = 0;
    bool done = false;
    std::string error;
};

// How a strip's filtered bytes are deflated. On filtered photographs,
// matching runs alone (zlib's Z_RLE) packs as small as zlib's full search
// at any level, ten times faster; on drawings, text and repeated patterns
// the full search is much smaller, and fast, as such data is. Levels 1 to 3
// take runs alone; 4 to 8 take runs and search as well where the strip
// looks like such data; 9 deflates each strip both ways. Where both ran,
// the smaller is kept.
enum class Method : uint8_t {
    Zlib,     // zlib's own search at the level (stored at level 0)
    Runs,     // runs only
    Probed,   // runs, and the search where runs pack to a quarter or less or a quick search beats them
    Smaller,  // both in full
};

// Method::Probed searches a strip that runs pack to this part of its size
// or less, or where zlib's quickest search (level 1) packs it at least 2 %
// smaller than runs: repeats farther back than the last byte.
constexpr uint64_t kCompressibleRuns = 4;
constexpr uint64_t kProbeGainPerCent = 2;

// One deflate state, kept from strip to strip on a thread.
struct Deflater {
    z_stream zs{};
    bool ready = false;

    Deflater() = default;
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    ~Deflater() {
        if (ready) zlib().deflateEnd(&zs);
    }

    // A fresh raw deflate stream (the zlib header and Adler-32 are the
    // encoder's).
    bool start(int level, int strategy) {
        if (ready) return zlib().deflateReset(&zs) == Z_OK;
        ready = zlib().deflateInit2_(&zs, level, Z_DEFLATED, -15, 8, strategy, ZLIB_VERSION,
                                     static_cast<int>(sizeof(z_stream))) == Z_OK;
        return ready;
    }
};

// What one thread keeps from strip to strip.
struct Compressor {
    Deflater full;  // zlib's search at the level
    Deflater runs;  // Z_RLE
    Deflater probe; // level 1
    std::vector<uint8_t> rows;      // five filtered candidates of one row, each with its type byte
    std::vector<uint8_t> filtered;  // the strip's filtered rows, each behind its type byte
    std::vector<uint8_t> other;     // the second try of a strip, or the probe's output
};

// The encoder's fixed settings, read by every thread.
struct Layout {
    size_t rowBytes = 0;
    size_t bpp = 1;          // bytes per pixel for the filters, at least 1
    bool adaptive = false;   // choose a filter per row, else every row is None
    int level = 6;
    Method method = Method::Zlib;
    uint8_t zlibHeader[2] = {0, 0};
};

// Deflates size bytes of data onto out from out[used] on, to the end of the
// strip's stream (a sync flush, or the final block of the last strip),
// growing out when its room runs out.
bool deflateAll(z_stream& zs, const uint8_t* data, size_t size, int flush, std::vector<uint8_t>& out,
                size_t& used) {
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = static_cast<uInt>(size);  // a strip is below 4 GiB
    for (;;) {
        if (used == out.size()) out.resize(out.size() * 2 + 4096);
        zs.next_out = out.data() + used;
        zs.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - used, 1u << 30));
        const uInt room = zs.avail_out;
        const int r = zlib().deflate(&zs, flush);
        used += room - zs.avail_out;
        if (r == Z_STREAM_ERROR) return false;
        if (flush == Z_FINISH) {
            if (r == Z_STREAM_END) return true;
        } else if (zs.avail_in == 0 && zs.avail_out != 0) {
            return true;
        }
    }
}

// The bytes that deflating data alone gives.
bool deflatedSize(Deflater& d, int level, int strategy, const uint8_t* data, size_t size,
                  std::vector<uint8_t>& scratch, uint64_t& bytes) {
    if (!d.start(level, strategy)) return false;
    size_t used = 0;
    if (scratch.size() < size + size / 64 + 1024) scratch.resize(size + size / 64 + 1024);
    if (!deflateAll(d.zs, data, size, Z_FINISH, scratch, used)) return false;
    bytes = used;
    return true;
}

// Method::Probed's choice for a strip that runs packed to runBytes.
bool searchPays(Compressor& c, const uint8_t* data, size_t size, uint64_t runBytes, bool& ok) {
    ok = true;
    if (runBytes * kCompressibleRuns <= size) return true;
    uint64_t quick = 0;
    ok = deflatedSize(c.probe, 1, Z_DEFAULT_STRATEGY, data, size, c.other, quick);
    return ok && quick * 100 < runBytes * (100 - kProbeGainPerCent);
}

// Filters one strip's rows into c.filtered, each behind its filter type.
void filterStrip(const Layout& layout, Compressor& c, const Strip& strip) {
    const size_t n = layout.rowBytes;
    const size_t stride = n + 1;
    if (c.rows.size() < 5 * stride) c.rows.resize(5 * stride);
    c.filtered.resize(size_t(strip.rows) * stride);
    for (uint32_t y = 0; y < strip.rows; ++y) {
        const uint8_t* above = strip.raw.data() + size_t(y) * n;
        const uint8_t* row = above + n;
        uint8_t* out = c.filtered.data() + size_t(y) * stride;
        if (!layout.adaptive) {
            out[0] = kNone;
            std::memcpy(out + 1, row, n);
            continue;
        }
        uint8_t* best = c.rows.data();
        best[0] = kNone;
        uint64_t bestSum = filterRow(row, above, n, layout.bpp, best + 1, NoneFilter{});
        uint8_t* cand = c.rows.data() + stride;
        auto consider = [&](FilterType type, uint64_t sum, uint8_t* rowOut) {
            rowOut[0] = type;
            if (sum < bestSum) {
                bestSum = sum;
                best = rowOut;
            }
        };
        consider(kSub, filterRow(row, above, n, layout.bpp, cand + 1, SubFilter{}), cand);
        cand += stride;
        consider(kUp, filterRow(row, above, n, layout.bpp, cand + 1, UpFilter{}), cand);
        cand += stride;
        consider(kAverage, filterRow(row, above, n, layout.bpp, cand + 1, AverageFilter{}), cand);
        cand += stride;
        consider(kPaeth, filterRow(row, above, n, layout.bpp, cand + 1, PaethFilter{}), cand);
        std::memcpy(out, best, stride);
    }
}

// Filters and deflates one strip into its chunk.
void compressStrip(const Layout& layout, Compressor& c, Strip& strip) {
    try {
        filterStrip(layout, c, strip);
        const uint8_t* data = c.filtered.data();
        const size_t size = c.filtered.size();
        strip.filteredBytes = size;
        strip.adler = static_cast<uint32_t>(zlib().adler32_z(zlib().adler32(0, nullptr, 0), data, size));

        // The chunk: length and type, the zlib header before the first
        // strip's stream, then the stream.
        const size_t head = strip.index == 0 ? 10 : 8;
        strip.chunk.resize(head + size + size / 64 + 1024);
        std::memcpy(strip.chunk.data() + 4, "IDAT", 4);
        if (strip.index == 0) std::memcpy(strip.chunk.data() + 8, layout.zlibHeader, 2);
        const int flush = strip.last ? Z_FINISH : Z_SYNC_FLUSH;

        const Method method = layout.method;
        const bool runs = method != Method::Zlib;
        Deflater& first = runs ? c.runs : c.full;
        const int strategy = runs ? Z_RLE : layout.adaptive ? Z_FILTERED : Z_DEFAULT_STRATEGY;
        strip.used = head;
        if (!first.start(layout.level, strategy) ||
            !deflateAll(first.zs, data, size, flush, strip.chunk, strip.used)) {
            strip.error = "zlib failed while compressing";
            return;
        }
        bool search = method == Method::Smaller;
        if (method == Method::Probed) {
            bool ok = true;
            search = searchPays(c, data, size, strip.used - head, ok);
            if (!ok) {
                strip.error = "zlib failed while compressing";
                return;
            }
        }
        if (search) {
            // The full search too; its stream replaces the first when shorter.
            if (c.other.size() < strip.chunk.size()) c.other.resize(strip.chunk.size());
            size_t used = head;
            if (!c.full.start(layout.level, Z_FILTERED) || !deflateAll(c.full.zs, data, size, flush, c.other, used)) {
                strip.error = "zlib failed while compressing";
                return;
            }
            if (used < strip.used) {
                std::memcpy(c.other.data(), strip.chunk.data(), head);
                strip.chunk.swap(c.other);
                strip.used = used;
            }
        }
        // Room for the stream's Adler-32 (last strip) and the CRC.
        if (strip.chunk.size() < strip.used + 8) strip.chunk.resize(strip.used + 8);
        strip.crc = static_cast<uint32_t>(zlib().crc32_z(0, strip.chunk.data() + 4, strip.used - 4));
    } catch (const std::bad_alloc&) {
        strip.error = "out of memory";
    }
}

}  // namespace

// ---- the encoder ---------------------------------------------------------------------------

struct PngEncoder::State {
    PngEncoderOptions options;
    PngSink sink;
    Layout layout;
    uint32_t stripRows = 1;
    std::string error;
    bool opened = false;
    bool failed = false;
    bool finished = false;
    uint32_t rowsIn = 0;
    uint64_t stripsStarted = 0;
    uint32_t adler = 1;
    size_t paletteSize = 0;
    std::vector<uint8_t> lastRow;  // the row above the next strip
    std::unique_ptr<Strip> filling;
    std::deque<std::unique_ptr<Strip>> pending;  // handed to the threads, in file order
    std::vector<std::unique_ptr<Strip>> spare;
    size_t maxPending = 1;

    // Threads: none when compressing on the caller's thread.
    std::mutex mutex;
    std::condition_variable workReady;
    std::condition_variable stripDone;
    std::deque<Strip*> queue;
    bool stopping = false;
    std::vector<std::thread> workers;
    Compressor local;

    ~State() { stopWorkers(); }

    bool fail(std::string why) {
        if (!failed) error = std::move(why);
        failed = true;
        return false;
    }

    bool emit(const uint8_t* data, size_t size) {
        if (sink(data, size)) return true;
        return fail("the output could not be written");
    }

    bool emitChunk(const char* type, const uint8_t* data, uint32_t size) {
        std::vector<uint8_t> chunk(size_t(size) + 12);
        putBe32(chunk.data(), size);
        std::memcpy(chunk.data() + 4, type, 4);
        if (size) std::memcpy(chunk.data() + 8, data, size);
        putBe32(chunk.data() + 8 + size, static_cast<uint32_t>(zlib().crc32_z(0, chunk.data() + 4, size + 4)));
        return emit(chunk.data(), chunk.size());
    }

    void startWorkers(unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            std::thread worker = threadIfPossible([this] { workerLoop(); });
            if (!worker.joinable()) break;  // go on with the threads there are
            workers.push_back(std::move(worker));
        }
    }

    void stopWorkers() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        workReady.notify_all();
        for (std::thread& t : workers) t.join();
        workers.clear();
    }

    void workerLoop() {
        Compressor c;
        for (;;) {
            Strip* strip = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex);
                workReady.wait(lock, [this] { return stopping || !queue.empty(); });
                if (stopping) return;
                strip = queue.front();
                queue.pop_front();
            }
            compressStrip(layout, c, *strip);
            {
                std::lock_guard<std::mutex> lock(mutex);
                strip->done = true;
            }
            stripDone.notify_all();
        }
    }

    void beginStrip() {
        if (!spare.empty()) {
            filling = std::move(spare.back());
            spare.pop_back();
        } else {
            filling = std::make_unique<Strip>();
        }
        Strip& s = *filling;
        s.index = stripsStarted++;
        s.rows = 0;
        s.last = false;
        s.done = false;
        s.error.clear();
        s.raw.resize((size_t(stripRows) + 1) * layout.rowBytes);
        std::memcpy(s.raw.data(), lastRow.data(), layout.rowBytes);
    }

    void submit() {
        Strip* s = filling.get();
        std::memcpy(lastRow.data(), s->raw.data() + size_t(s->rows) * layout.rowBytes, layout.rowBytes);
        pending.push_back(std::move(filling));
        if (workers.empty()) {
            compressStrip(layout, local, *s);
            s->done = true;
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            queue.push_back(s);
        }
        workReady.notify_one();
    }

    // Writes the finished strips at the head of the line; waits for the
    // head while the line is full, or for every strip when `all`.
    bool drain(bool all) {
        while (!pending.empty()) {
            Strip& s = *pending.front();
            if (!workers.empty()) {
                std::unique_lock<std::mutex> lock(mutex);
                if (!s.done) {
                    if (!all && pending.size() < maxPending) return true;
                    stripDone.wait(lock, [&s] { return s.done; });
                }
            }
            if (!s.error.empty()) return fail(s.error);
            adler = static_cast<uint32_t>(zlib().adler32_combine(adler, s.adler, static_cast<z_off_t>(s.filteredBytes)));
            if (s.last) {
                putBe32(s.chunk.data() + s.used, adler);
                s.crc = static_cast<uint32_t>(zlib().crc32_z(s.crc, s.chunk.data() + s.used, 4));
                s.used += 4;
            }
            putBe32(s.chunk.data(), static_cast<uint32_t>(s.used - 8));
            putBe32(s.chunk.data() + s.used, s.crc);
            if (!emit(s.chunk.data(), s.used + 4)) return false;
            spare.push_back(std::move(pending.front()));
            pending.pop_front();
        }
        return true;
    }

    bool open(const PngEncoderOptions& o, PngSink out) {
        if (opened) return fail("the encoder is already open");
        opened = true;
        options = o;
        sink = std::move(out);
        if (!sink) return fail("no output was given");
        if (o.width < 1 || o.width > kMaxSide || o.height < 1 || o.height > kMaxSide) {
            return fail("the width and height must be 1 to 2147483647 pixels");
        }
        const bool known = o.colour == PngColour::Grey || o.colour == PngColour::Rgb ||
                           o.colour == PngColour::Palette || o.colour == PngColour::GreyAlpha ||
                           o.colour == PngColour::Rgba;
        if (!known) return fail("unknown colour type");
        if (!(o.bitDepth == 8 || (o.bitDepth == 1 && o.colour == PngColour::Grey))) {
            return fail("the bit depth must be 8, or 1 for grey");
        }
        if (o.colour == PngColour::Palette && (!o.palette || o.paletteSize < 1 || o.paletteSize > 256)) {
            return fail("a palette picture needs 1 to 256 palette entries");
        }
        if (o.level < 0 || o.level > 9) return fail("the compression level must be 0 to 9");
        const int channels = channelsOf(o.colour);
        const uint64_t rowBytes = o.bitDepth == 1 ? (uint64_t(o.width) + 7) / 8 : uint64_t(o.width) * channels;
        if (rowBytes > kMaxRowBytes) return fail("rows of more than 1 GiB are not written");

        layout.rowBytes = static_cast<size_t>(rowBytes);
        layout.bpp = o.bitDepth == 1 ? 1 : size_t(channels);
        // Palette indices and packed bits do not predict from their
        // neighbours; rows of them stay unfiltered, as does stored data.
        layout.adaptive = o.level > 0 && o.colour != PngColour::Palette && o.bitDepth == 8;
        layout.level = o.level;
        // Runs alone suit filtered rows only; palette indices and packed
        // bits repeat in patterns that need the full search.
        layout.method = !layout.adaptive ? Method::Zlib
                        : o.level <= 3   ? Method::Runs
                        : o.level <= 8   ? Method::Probed
                                         : Method::Smaller;
        const unsigned flevel = o.level < 2 ? 0 : o.level < 6 ? 1 : o.level == 6 ? 2 : 3;
        unsigned header = (0x78u << 8) | (flevel << 6);
        header += 31 - header % 31;
        layout.zlibHeader[0] = static_cast<uint8_t>(header >> 8);
        layout.zlibHeader[1] = static_cast<uint8_t>(header);
        paletteSize = o.colour == PngColour::Palette ? size_t(o.paletteSize) : 0;
        stripRows = PngEncoder::rowsPerStrip(layout.rowBytes);
        lastRow.assign(layout.rowBytes, 0);

        const uint64_t strips = (uint64_t(o.height) + stripRows - 1) / stripRows;
        unsigned threads = o.threads ? o.threads : std::max(1u, std::thread::hardware_concurrency());
        threads = static_cast<unsigned>(std::min<uint64_t>({threads, kMaxThreads, strips}));
        if (threads > 1) startWorkers(threads);
        // Enough strips in flight to keep every thread busy while the
        // oldest is awaited, and no more.
        maxPending = workers.size() + 2;

        if (!emit(kSignature, sizeof kSignature)) return false;
        uint8_t ihdr[13];
        putBe32(ihdr, o.width);
        putBe32(ihdr + 4, o.height);
        ihdr[8] = static_cast<uint8_t>(o.bitDepth);
        ihdr[9] = static_cast<uint8_t>(o.colour);
        ihdr[10] = ihdr[11] = ihdr[12] = 0;  // deflate, adaptive filtering, no interlace
        if (!emitChunk("IHDR", ihdr, sizeof ihdr)) return false;
        if (paletteSize && !emitChunk("PLTE", o.palette, static_cast<uint32_t>(paletteSize * 3))) return false;
        return true;
    }

    bool writeRow(const uint8_t* row) {
        if (failed) return false;
        if (!opened) return fail("the encoder is not open");
        if (finished || rowsIn == options.height) {
            return fail("all " + std::to_string(options.height) + " rows were already written");
        }
        if (paletteSize) {
            uint8_t top = 0;
            for (size_t i = 0; i < layout.rowBytes; ++i) top = std::max(top, row[i]);
            if (top >= paletteSize) {
                return fail("row " + std::to_string(rowsIn) + " has palette index " + std::to_string(top) +
                            ", beyond the palette's " + std::to_string(paletteSize) + " entries");
            }
        }
        if (!filling) beginStrip();
        Strip& s = *filling;
        uint8_t* slot = s.raw.data() + size_t(s.rows + 1) * layout.rowBytes;
        std::memcpy(slot, row, layout.rowBytes);
        if (options.bitDepth == 1 && options.width % 8) {
            slot[layout.rowBytes - 1] &= static_cast<uint8_t>(0xFF00u >> (options.width % 8));
        }
        ++s.rows;
        ++rowsIn;
        if (s.rows == stripRows || rowsIn == options.height) {
            s.last = rowsIn == options.height;
            submit();
            return drain(false);
        }
        return true;
    }

    bool finish() {
        if (failed) return false;
        if (!opened) return fail("the encoder is not open");
        if (finished) return fail("the picture is already finished");
        if (rowsIn < options.height) {
            return fail("only " + std::to_string(rowsIn) + " of " + std::to_string(options.height) +
                        " rows were written");
        }
        if (!drain(true)) return false;
        finished = true;
        stopWorkers();
        return emitChunk("IEND", nullptr, 0);
    }
};

PngEncoder::PngEncoder() : state_(std::make_unique<State>()) {}
PngEncoder::~PngEncoder() = default;

uint32_t PngEncoder::rowsPerStrip(size_t rowBytes) {
    return static_cast<uint32_t>(std::max<size_t>(1, kStripBytes / std::max<size_t>(1, rowBytes)));
}

bool PngEncoder::open(const PngEncoderOptions& options, PngSink sink) {
    try {
        std::string why;
        if (!pngRuntimeLoaded(why)) return state_->fail(why);
        return state_->open(options, std::move(sink));
    } catch (const std::bad_alloc&) {
        return state_->fail("out of memory");
    }
}

bool PngEncoder::writeRow(const uint8_t* row) {
    try {
        return state_->writeRow(row);
    } catch (const std::bad_alloc&) {
        return state_->fail("out of memory");
    }
}

bool PngEncoder::finish() {
    try {
        return state_->finish();
    } catch (const std::bad_alloc&) {
        return state_->fail("out of memory");
    }
}

const std::string& PngEncoder::error() const { return state_->error; }
