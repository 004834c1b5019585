// The hostile-input table: well-formed base files, then every way of
// breaking them that a category stands for. Each case declares the class its
// load must end in, worked out from the file's layout by hand; the test
// holds both the model and the module to it.
#include <functional>

#include "hostile_files.h"
#include "interface/host_records.h"
#include "interface/results.h"
#include "psd_builder.h"

namespace {

// ---- base files ---------------------------------------------------------------

struct Base {
    std::string name;
    Bytes bytes;
    HostSetup host;       // loads the whole image
    size_t dataStart;     // imageDataStart
    size_t tableBytes;    // byte-count table (run-length), else 0
    size_t needed;        // the bytes a load of the whole image reads up to
};

uint32_t paddedLine(uint64_t columns, int32_t bitsPerPixel) {
    return static_cast<uint32_t>(fltPaddedRowBytes64(columns, static_cast<uint32_t>(bitsPerPixel)));
}

std::vector<Bytes> planes(int channels, uint32_t rows, size_t rowBytes, uint32_t seed) {
    std::vector<Bytes> out;
    for (int c = 0; c < channels; ++c) {
        // Runs and noise, so that packed rows hold both packet kinds.
        Bytes p = noiseBytes(rows * rowBytes, seed + static_cast<uint32_t>(c));
        for (size_t i = 0; i + 3 < p.size(); i += 7) p[i + 1] = p[i + 2] = p[i + 3] = p[i];
        out.push_back(p);
    }
    return out;
}

Base makeBase(const std::string& name, int channels, uint32_t rows, uint32_t columns, int depth, int mode,
              bool packed, Bytes colorData = {}) {
    PsdFile f;
    f.channels = static_cast<uint16_t>(channels);
    f.rows = rows;
    f.columns = columns;
    f.depth = static_cast<uint16_t>(depth);
    f.mode = static_cast<uint16_t>(mode);
    f.colorData = std::move(colorData);
    f.compression = packed ? 1 : 0;
    const size_t rowBytes = channelRowBytes(static_cast<uint32_t>(depth), columns);
    const std::vector<Bytes> p = planes(channels, rows, rowBytes, rows * 31 + columns);
    f.imageData = packed ? packBitsImageData(p, rows, rowBytes) : rawImageData(p);
    Base b;
    b.name = name;
    b.bytes = buildPsd(f);
    const int32_t bpp = mode == 1 || mode == 2 ? 8 : depth * channels;
    b.host = HostSetup{bpp, static_cast<int32_t>(rows), paddedLine(columns, bpp)};
    b.dataStart = 30 + f.colorData.size() + 8 + 2;
    b.tableBytes = packed ? 2u * channels * rows : 0;
    // The loader reads every byte but the fourth channel's packed rows,
    // which come last.
    b.needed = b.bytes.size();
    if (packed && channels > 3) {
        size_t skipped = 0;
        for (uint32_t r = 0; r < rows; ++r) {
            const size_t at = b.dataStart + 2 * (3 * rows + r);
            skipped += static_cast<size_t>(b.bytes[at] << 8 | b.bytes[at + 1]);
        }
        b.needed -= skipped;
    }
    return b;
}

Bytes palette() {
    Bytes p(768);
    for (int i = 0; i < 256; ++i) {
        p[i] = static_cast<uint8_t>(i);
        p[256 + i] = static_cast<uint8_t>(255 - i);
        p[512 + i] = static_cast<uint8_t>(i * 7);
    }
    return p;
}

const Base& rgbRaw() { static const Base b = makeBase("rgb_raw_5x4", 3, 4, 5, 8, 3, false); return b; }
const Base& rgbPacked() { static const Base b = makeBase("rgb_rle_9x3", 3, 3, 9, 8, 3, true); return b; }
const Base& greyPacked() { static const Base b = makeBase("grey_rle_12x2", 1, 2, 12, 8, 1, true); return b; }
const Base& bitmapPacked() { static const Base b = makeBase("bitmap_rle_10x3", 1, 3, 10, 1, 0, true); return b; }
const Base& indexedRaw() {
    static const Base b = makeBase("indexed_raw_3x2", 1, 2, 3, 8, 2, false, palette());
    return b;
}
const Base& rgbaPacked() { static const Base b = makeBase("rgba_rle_6x2", 4, 2, 6, 8, 3, true); return b; }

void put16(Bytes& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}
void put32(Bytes& b, size_t at, uint32_t v) {
    put16(b, at, v >> 16);
    put16(b, at + 2, v & 0xFFFFu);
}

// The header block alone, then the given tail (sections and image data).
Bytes headerOnly(int channels, uint32_t rows, uint32_t columns, int depth, int mode, uint32_t colorLength) {
    Bytes b;
    for (char ch : std::string("8BPS")) b.push_back(static_cast<uint8_t>(ch));
    appendBe16(b, 1);
    b.insert(b.end(), 6, 0);
    appendBe16(b, static_cast<uint32_t>(channels) & 0xFFFFu);
    appendBe32(b, rows);
    appendBe32(b, columns);
    appendBe16(b, static_cast<uint32_t>(depth) & 0xFFFFu);
    appendBe16(b, static_cast<uint32_t>(mode));
    appendBe32(b, colorLength);
    return b;
}

// Empty sections and a compression word.
void appendSections(Bytes& b, uint16_t compression) {
    appendBe32(b, 0);
    appendBe32(b, 0);
    appendBe16(b, compression);
}

struct Table {
    std::vector<HostileCase> cases;
    std::string category;
    void add(const std::string& name, Bytes bytes, int32_t expect, Sizing setup, HostSetup given = {}) {
        cases.push_back(HostileCase{category, name, std::move(bytes), expect, setup, given});
    }
};

// ---- categories -----------------------------------------------------------------

// Every prefix of a file: the header block, each section length, the
// compression word, the palette, the byte-count table and the image data
// each cut at every byte. Loaded as the whole file would be, every one that
// ends before the last byte the load reads is a short read.
void truncation(Table& t) {
    for (const Base* b : {&rgbRaw(), &rgbPacked(), &bitmapPacked(), &rgbaPacked(), &indexedRaw()}) {
        for (size_t n = 0; n < b->bytes.size(); ++n) {
            // Inside the 768 palette bytes only their ends and a middle.
            if (n > 31 && n < 797 && n != 400 && b == &indexedRaw()) continue;
            t.add(b->name + "_cut_at_" + std::to_string(n), Bytes(b->bytes.begin(), b->bytes.begin() + n),
                  n < b->needed ? FLT_ERR_READ : FLT_OK, Sizing::Given, b->host);
        }
    }
}

// A length field of a base file set to a lie, loaded as the base would be.
struct LengthLie {
    const char* name;
    size_t at;
    uint32_t length;
    int32_t expect;
};

template <size_t N>
void addLengthLies(Table& t, const Base& b, const LengthLie (&lies)[N]) {
    for (const LengthLie& lie : lies) {
        Bytes f = b.bytes;
        put32(f, lie.at, lie.length);
        t.add(lie.name, f, lie.expect, Sizing::Given, b.host);
    }
}

// Section lengths that point before the file, past it, past 2^31 or into
// other data.
void sectionLengths(Table& t) {
    const Base& b = rgbRaw();
    const LengthLie lies[] = {
        {"color_length_max", 26, 0x7FFFFFFFu, FLT_ERR_SEEK},     // past 2^31 - 1
        {"color_length_top_bit", 26, 0x80000000u, FLT_ERR_SEEK},  // before the start
        {"color_length_minus_31", 26, 0xFFFFFFE1u, FLT_ERR_SEEK},
        {"color_length_past_end", 26, 100000u, FLT_ERR_READ},     // the next length is not there
        {"color_length_minus_one", 26, 0xFFFFFFFFu, kByModel},    // one byte back: lengths from inside the header
        {"color_length_4", 26, 4u, kByModel},                     // lands on the second length
        {"resources_length_max", 30, 0x7FFFFFFFu, FLT_ERR_SEEK},
        {"resources_length_negative", 30, 0xFFFFFF00u, FLT_ERR_SEEK},
        {"resources_length_past_end", 30, 5000u, FLT_ERR_READ},
        {"resources_length_one", 30, 1u, kByModel},
        {"resources_length_minus_four", 30, 0xFFFFFFFCu, kByModel},  // reads itself again
        {"layers_length_max", 34, 0x7FFFFFFFu, FLT_ERR_SEEK},
        {"layers_length_top_bit", 34, 0x80000000u, FLT_ERR_SEEK},
        {"layers_length_past_end", 34, 70000u, FLT_ERR_READ},
        {"layers_length_into_data", 34, 10u, kByModel},
        {"layers_length_to_last_bytes", 34, static_cast<uint32_t>(b.bytes.size() - 40), FLT_ERR_READ},
    };
    addLengthLies(t, b, lies);
    // Sections that hold bytes the readers step over.
    PsdFile full;
    full.channels = 1;
    full.rows = 2;
    full.columns = 3;
    full.mode = 1;
    full.colorData = Bytes(13, 0xEE);
    full.resources = Bytes(100, 0x38);
    full.layers = Bytes(7, 0x42);
    full.imageData = Bytes{1, 2, 3, 4, 5, 6};
    t.add("all_sections_filled", buildPsd(full), FLT_OK, Sizing::FromInfo);
}

// Image sizes at the ends of the fields' ranges.
void extremeSizes(Table& t) {
    struct Size {
        const char* name;
        uint32_t rows, columns;
        int depth, channels;
        uint16_t compression;
        size_t dataBytes;
        HostSetup host;
        int32_t expect;
    };
    const Size sizes[] = {
        {"rows_0", 0, 5, 8, 3, 0, 0, {24, 4, 16}, FLT_ERR_READ},  // no plane at all: the first row is missing
        {"rows_0_host_0", 0, 5, 8, 3, 0, 0, {24, 0, 16}, FLT_OK},
        {"rows_negative", 0x80000000u, 5, 8, 3, 0, 64, {24, 2, 16}, FLT_ERR_VARIANT},
        {"rows_minus_one_rle", 0xFFFFFFFFu, 5, 8, 3, 1, 64, {24, 2, 16}, FLT_ERR_VARIANT},
        {"rows_max_raw", 0x7FFFFFFFu, 1, 8, 3, 0, 6, {24, 2, 4}, FLT_ERR_READ},
        {"rows_max_rle", 0x7FFFFFFFu, 1, 8, 3, 1, 6, {24, 2, 4}, FLT_ERR_READ},
        {"columns_0_many_rows", 0x7FFFFFFFu, 0, 8, 3, 0, 0, {24, 1000, 0}, FLT_OK},
        {"columns_0_rle_many_rows", 0x7FFFFFFFu, 0, 8, 1, 1, 0, {8, 300, 4}, FLT_ERR_READ},
        {"columns_top_bit", 2, 0x80000000u, 8, 1, 0, 16, {8, 2, 16}, FLT_ERR_VARIANT},
        {"columns_max_depth_8", 2, 0x7FFFFFFFu, 8, 1, 0, 16, {8, 2, 16}, FLT_ERR_NOMEM},
        {"columns_max_depth_1", 2, 0x7FFFFFFFu, 1, 1, 0, 16, {1, 2, 16}, FLT_ERR_NOMEM},
        {"columns_2_30_depth_16", 2, 0x40000000u, 16, 1, 0, 16, {8, 2, 16}, FLT_ERR_NOMEM},
        {"columns_max_rle", 2, 0x7FFFFFFFu, 8, 3, 1, 16, {24, 2, 16}, FLT_ERR_NOMEM},
        {"columns_just_past_block", 1, kModelBlockLimit + 1, 8, 1, 0, 16, {8, 1, 16}, FLT_ERR_NOMEM},
        {"columns_wide_short_file", 1, 1u << 20, 8, 1, 0, 16, {8, 1, 1u << 20}, FLT_ERR_READ},
        {"host_line_huge", 1, 4, 8, 1, 0, 4, {8, 1, kModelBlockLimit + 1}, FLT_ERR_NOMEM},
        {"host_line_0", 2, 4, 8, 3, 0, 24, {24, 2, 0}, FLT_OK},
        {"host_line_1", 2, 4, 8, 3, 0, 24, {24, 2, 1}, FLT_OK},
        {"host_line_wider", 2, 4, 8, 3, 0, 24, {24, 2, 4000}, FLT_OK},
        {"host_height_negative", 2, 4, 8, 3, 0, 24, {24, -5, 12}, FLT_OK},
        {"host_height_past_rows", 2, 4, 8, 3, 0, 24, {24, 3, 12}, FLT_ERR_READ},
    };
    for (const Size& s : sizes) {
        Bytes f = headerOnly(s.channels, s.rows, s.columns, s.depth, 3, 0);
        appendSections(f, s.compression);
        const Bytes data = noiseBytes(s.dataBytes, 7);
        f.insert(f.end(), data.begin(), data.end());
        t.add(s.name, f, s.expect, Sizing::Given, s.host);
    }
}

// Sample depths the fields can hold, and host depths the loader refuses.
void depths(Table& t) {
    const int fileDepths[] = {0, 1, 2, 4, 7, 8, 16, 32, 0x7FFF};
    for (int depth : fileDepths) {
        for (uint16_t compression : {0, 1}) {
            const uint32_t columns = 3, rows = 2;
            const size_t rowBytes = channelRowBytes(static_cast<uint32_t>(depth), columns);
            const std::vector<Bytes> p = planes(1, rows, rowBytes, 11u + static_cast<uint32_t>(depth));
            Bytes f = headerOnly(1, rows, columns, depth, 1, 0);
            appendSections(f, compression);
            const Bytes data = compression ? packBitsImageData(p, rows, rowBytes) : rawImageData(p);
            f.insert(f.end(), data.begin(), data.end());
            const std::string name = "depth_" + std::to_string(depth) + (compression ? "_rle" : "_raw");
            // depth 0x7FFF: 12 KiB rows the file does not hold.
            const int32_t expect = depth == 0x7FFF ? FLT_ERR_READ : FLT_OK;
            t.add(name, depth == 0x7FFF ? Bytes(f.begin(), f.begin() + 60) : f, expect, Sizing::Given,
                  HostSetup{8, static_cast<int32_t>(rows), 4});
        }
    }
    t.add("depth_negative", [] {
        Bytes f = headerOnly(1, 2, 3, -1, 1, 0);
        appendSections(f, 0);
        f.insert(f.end(), 6, 9);
        return f;
    }(), FLT_ERR_VARIANT, Sizing::Given, HostSetup{8, 2, 4});
    for (int32_t bpp : {0, -1, 2, 3, 12, 15, 48, 64, INT32_MIN, INT32_MAX}) {
        t.add("host_depth_" + std::to_string(bpp), rgbRaw().bytes, FLT_ERR_DEPTH, Sizing::Given,
              HostSetup{bpp, 4, 16});
    }
    for (int32_t bpp : {1, 4, 16, 32}) {
        t.add("host_depth_" + std::to_string(bpp), rgbRaw().bytes, FLT_OK, Sizing::Given, HostSetup{bpp, 4, 16});
    }
}

// Channel counts from below 1 to far above what a line holds.
void channelCounts(Table& t) {
    struct Count {
        int channels;
        uint16_t compression;
        int32_t expect;
    };
    const Count counts[] = {
        {0, 0, FLT_ERR_VARIANT},  {-1, 0, FLT_ERR_VARIANT}, {-32768, 1, FLT_ERR_VARIANT},
        {1, 0, FLT_OK},           {2, 1, FLT_OK},           {4, 0, FLT_OK},
        {4, 1, FLT_OK},           {5, 1, FLT_OK},           {8, 0, FLT_OK},
        {56, 1, FLT_OK},          {57, 1, FLT_ERR_VARIANT}, {57, 0, FLT_OK},
        {300, 0, FLT_OK},         {32767, 1, FLT_ERR_VARIANT},
    };
    for (const Count& c : counts) {
        const uint32_t columns = 2, rows = 2;
        const int n = c.channels > 0 && c.channels <= 300 ? c.channels : 1;
        const std::vector<Bytes> p = planes(n, rows, columns, 5u + static_cast<uint32_t>(n));
        Bytes f = headerOnly(c.channels, rows, columns, 8, 3, 0);
        appendSections(f, c.compression);
        const Bytes data = c.compression ? packBitsImageData(p, rows, columns) : rawImageData(p);
        f.insert(f.end(), data.begin(), data.end());
        const std::string name = "channels_" + std::to_string(c.channels) + (c.compression ? "_rle" : "_raw");
        // The host's line holds three channels; the rest of each row is the
        // loader's.
        t.add(name, f, c.expect, Sizing::Given, HostSetup{24, static_cast<int32_t>(rows), 8});
        if (c.expect == FLT_OK) t.add(name + "_line_1", f, FLT_OK, Sizing::Given, HostSetup{8, 2, 1});
    }
}

// Every compression word other than 0 selects PackBits.
void compressionWords(Table& t) {
    for (uint32_t word : {0u, 1u, 2u, 3u, 0x100u, 0x8000u, 0xFFFFu}) {
        Bytes f = rgbPacked().bytes;
        put16(f, rgbPacked().dataStart - 2, word);
        t.add("packed_word_" + std::to_string(word), f, word == 0 ? kByModel : FLT_OK, Sizing::FromInfo);
        Bytes g = rgbRaw().bytes;
        put16(g, rgbRaw().dataStart - 2, word);
        t.add("raw_word_" + std::to_string(word), g, word == 0 ? FLT_OK : kByModel, Sizing::FromInfo);
    }
}

// Byte counts that lie: too short, too long, past the file, 32768 and up,
// and sums that place a channel elsewhere.
void byteCounts(Table& t) {
    const Base& b = rgbPacked();
    struct Change {
        const char* name;
        size_t entry;  // c x rows + r
        int delta;     // added to the count; or
        int set;       // the count itself, when not -1
        int32_t expect;
    };
    const Change changes[] = {
        {"count_0", 0, 0, 0, FLT_ROW_UNDECODABLE},
        {"count_one_short", 0, -1, -1, FLT_ROW_UNDECODABLE},
        {"count_32767", 1, 0, 32767, FLT_ERR_READ},
        {"count_32768", 1, 0, 32768, FLT_ERR_READ},
        {"count_65535", 1, 0, 65535, FLT_ERR_READ},
        {"count_32768_last_channel_row", 8, 0, 32768, FLT_ERR_READ},
        {"count_one_long", 0, 1, -1, kByModel},
        {"count_one_long_last", 8, 1, -1, FLT_ERR_READ},  // the last row then reads past the end
        {"count_sum_large", 3, 0, 30000, FLT_ERR_READ},   // channel 2 lies past the end
    };
    for (const Change& c : changes) {
        Bytes f = b.bytes;
        const size_t at = b.dataStart + 2 * c.entry;
        const uint32_t old = static_cast<uint32_t>(f[at] << 8 | f[at + 1]);
        put16(f, at, c.set >= 0 ? static_cast<uint32_t>(c.set) : static_cast<uint32_t>(static_cast<int>(old) + c.delta));
        t.add(c.name, f, c.expect, Sizing::FromInfo);
    }
    // A byte after the packet that completes a row, counted: ignored.
    {
        Bytes f = b.bytes;
        const size_t at = b.dataStart;
        const uint32_t n = static_cast<uint32_t>(f[at] << 8 | f[at + 1]);
        put16(f, at, n + 1);
        f.insert(f.begin() + static_cast<std::ptrdiff_t>(b.dataStart + b.tableBytes + n), 0x80);
        t.add("extra_byte_after_row", f, FLT_OK, Sizing::FromInfo);
    }
    // The longest count that is read, and the first that is not, with the
    // file holding that many bytes: a row, then bytes that are ignored.
    for (uint32_t n : {32767u, 32768u, 65535u}) {
        Bytes f = headerOnly(1, 1, 12, 8, 1, 0);
        appendSections(f, 1);
        appendBe16(f, n);
        f.push_back(245);  // 12 bytes of 0x42
        f.push_back(0x42);
        f.insert(f.end(), n, 0x80);
        t.add("count_" + std::to_string(n) + "_data_present", f, n <= 32767 ? FLT_OK : FLT_ERR_READ,
              Sizing::FromInfo);
    }
    // Channel 3's counts are never read: any value loads.
    {
        const Base& a = rgbaPacked();
        Bytes f = a.bytes;
        put16(f, a.dataStart + 2 * 3 * 2, 65535);
        t.add("fourth_channel_count_65535", f, FLT_OK, Sizing::FromInfo);
    }
}

// Packed rows whose packets end early, overrun the row or carry past it.
void packBitsStreams(Table& t) {
    struct Stream {
        const char* name;
        Bytes row;  // channel 0's packed row 0 of a 1-channel 12-column image
        int32_t expect;
    };
    const Stream streams[] = {
        {"literal_12", {11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, FLT_OK},
        {"run_12", {245, 7}, FLT_OK},
        {"run_129_of_128", {128, 9}, FLT_ROW_UNDECODABLE},
        {"run_past_row", {250, 1, 249, 2}, FLT_ROW_UNDECODABLE},
        {"literal_past_row", {3, 1, 2, 3, 4, 8, 1, 2, 3, 4, 5, 6, 7, 8, 9}, FLT_ROW_UNDECODABLE},
        {"literal_cut_off", {11, 1, 2, 3}, FLT_ROW_UNDECODABLE},
        {"run_without_value", {250, 5, 251}, FLT_ROW_UNDECODABLE},
        {"header_only", {127}, FLT_ROW_UNDECODABLE},
        {"one_short", {250, 5, 253, 6}, FLT_ROW_UNDECODABLE},
        {"one_over", {250, 5, 251, 6}, FLT_ROW_UNDECODABLE},
        {"mixed_exact", {254, 1, 2, 7, 8, 9, 253, 4, 255, 6}, FLT_OK},
        {"trailing_garbage", {245, 7, 128, 128, 128}, FLT_OK},
        {"empty", {}, FLT_ROW_UNDECODABLE},
    };
    const Bytes second = {245, 3};  // row 1: 12 bytes of 3
    for (const Stream& s : streams) {
        Bytes f = headerOnly(1, 2, 12, 8, 1, 0);
        appendSections(f, 1);
        appendBe16(f, static_cast<uint32_t>(s.row.size()));
        appendBe16(f, static_cast<uint32_t>(second.size()));
        f.insert(f.end(), s.row.begin(), s.row.end());
        f.insert(f.end(), second.begin(), second.end());
        t.add(s.name, f, s.expect, Sizing::FromInfo);
    }
    // At depth 1, 1 to 4 columns take one byte, and every packed row two.
    for (uint32_t columns : {1u, 4u, 8u, 9u}) {
        Bytes f = headerOnly(1, 1, columns, 1, 0, 0);
        appendSections(f, 1);
        const Bytes row = columns <= 8 ? Bytes{0, 0xA5} : Bytes{1, 0xA5, 0x80};
        appendBe16(f, static_cast<uint32_t>(row.size()));
        f.insert(f.end(), row.begin(), row.end());
        t.add("bitmap_columns_" + std::to_string(columns), f, FLT_OK, Sizing::FromInfo);
    }
}

// Indexed files whose palette is short, missing or not where L says.
void palettes(Table& t) {
    const LengthLie lies[] = {
        {"length_767", 26, 767, kByModel},
        {"length_769", 26, 769, kByModel},
        {"length_0", 26, 0, kByModel},
        {"length_max", 26, 0x7FFFFFFF, FLT_ERR_SEEK},
        {"length_negative", 26, 0xFFFFFF00u, FLT_ERR_SEEK},
    };
    addLengthLies(t, indexedRaw(), lies);
    // Mode 2 with no colour data: the palette is read from offset 30 all the
    // same, and the file is too short for it.
    {
        Bytes f = headerOnly(1, 2, 3, 8, 2, 0);
        appendSections(f, 0);
        f.insert(f.end(), 6, 4);
        t.add("no_palette_short_file", f, FLT_ERR_READ, Sizing::Given, HostSetup{8, 2, 4});
    }
    // The same with enough bytes after it: they become the palette.
    {
        Bytes f = headerOnly(1, 2, 3, 8, 2, 0);
        appendSections(f, 0);
        const Bytes data = noiseBytes(800, 3);
        f.insert(f.end(), data.begin(), data.end());
        t.add("no_palette_long_file", f, FLT_OK, Sizing::Given, HostSetup{8, 2, 4});
    }
    // Other colour modes with a palette-sized colour-mode data.
    for (int mode : {0, 1, 3, 8, 4, 9, 0xFFFF}) {
        Bytes f = headerOnly(1, 2, 3, 8, mode, 768);
        const Bytes pal = palette();
        f.insert(f.end(), pal.begin(), pal.end());
        appendSections(f, 0);
        f.insert(f.end(), 6, 0x3C);
        t.add("mode_" + std::to_string(mode) + "_with_palette", f, FLT_OK, Sizing::Given, HostSetup{8, 2, 4});
    }
}

// Image data that claims more than the file holds.
void outrunning(Table& t) {
    // Raw: every row of channel 0, but the later planes cut off.
    for (size_t keep : {1u, 5u, 20u, 40u, 59u}) {
        const Base& b = rgbRaw();
        t.add("raw_planes_cut_" + std::to_string(keep), Bytes(b.bytes.begin(), b.bytes.begin() + b.dataStart + keep),
              FLT_ERR_READ, Sizing::Given, b.host);
    }
    // Run-length: the table complete, packed rows cut off.
    for (const Base* b : {&rgbPacked(), &greyPacked(), &rgbaPacked()}) {
        for (size_t keep : {size_t{0}, size_t{1}, size_t{7}}) {
            const size_t n = b->dataStart + b->tableBytes + keep;
            t.add(b->name + "_rows_cut_" + std::to_string(keep), Bytes(b->bytes.begin(), b->bytes.begin() + n),
                  FLT_ERR_READ, Sizing::Given, b->host);
        }
    }
    // The header claims more rows than the file holds: the host asks for
    // all of them.
    {
        Bytes f = rgbRaw().bytes;
        put32(f, 14, 40);
        t.add("raw_rows_claimed_40", f, FLT_ERR_READ, Sizing::FromInfo);
        Bytes g = greyPacked().bytes;
        put32(g, 14, 40);
        t.add("rle_rows_claimed_40", g, kByModel, Sizing::FromInfo);
        Bytes h = rgbPacked().bytes;
        put32(h, 18, 400);
        t.add("rle_columns_claimed_400", h, FLT_ROW_UNDECODABLE, Sizing::FromInfo);
    }
    // Whole files, for reference: every row equals the model.
    for (const Base* b : {&rgbRaw(), &rgbPacked(), &greyPacked(), &bitmapPacked(), &indexedRaw(), &rgbaPacked()}) {
        t.add(b->name + "_whole", b->bytes, FLT_OK, Sizing::FromInfo);
        t.add(b->name + "_whole_24", b->bytes, FLT_OK, Sizing::Forced24);
    }
}

using Generator = std::function<void(Table&)>;

const std::vector<std::pair<std::string, Generator>>& generators() {
    static const std::vector<std::pair<std::string, Generator>> all = {
        {"truncation", truncation},
        {"section_lengths", sectionLengths},
        {"extreme_sizes", extremeSizes},
        {"depths", depths},
        {"channel_counts", channelCounts},
        {"compression_words", compressionWords},
        {"byte_counts", byteCounts},
        {"packbits_streams", packBitsStreams},
        {"palettes", palettes},
        {"data_outruns_file", outrunning},
    };
    return all;
}

}  // namespace

std::vector<HostileCase> hostileCases() {
    Table t;
    for (const auto& g : generators()) {
        t.category = g.first;
        g.second(t);
    }
    return t.cases;
}

std::vector<std::string> hostileCategories() {
    std::vector<std::string> out;
    for (const auto& g : generators()) out.push_back(g.first);
    return out;
}

bool hostSetupFor(const HostileCase& c, Sizing setup, HostSetup& out) {
    switch (setup) {
        case Sizing::Given:
            out = c.given;
            return true;
        case Sizing::FromInfo: {
            const InfoModel info = modelInfo(c.bytes);
            if (info.result != FLT_OK || info.height > static_cast<uint32_t>(kHostMaxRows)) return false;
            const uint64_t line = fltPaddedRowBytes64(info.width, static_cast<uint32_t>(info.bitsPerPixel));
            if (info.bitsPerPixel < 0 || line > kModelBlockLimit) return false;
            out = HostSetup{info.bitsPerPixel, static_cast<int32_t>(info.height), static_cast<uint32_t>(line)};
            return true;
        }
        case Sizing::Forced24: {
            if (c.bytes.size() < 30) return false;
            const uint32_t rows = static_cast<uint32_t>(c.bytes[14]) << 24 | c.bytes[15] << 16 | c.bytes[16] << 8 | c.bytes[17];
            const uint32_t columns = static_cast<uint32_t>(c.bytes[18]) << 24 | c.bytes[19] << 16 | c.bytes[20] << 8 | c.bytes[21];
            const uint64_t line = fltPaddedRowBytes64(columns, 24);
            if (rows > static_cast<uint32_t>(kHostMaxRows) || line > kModelBlockLimit) return false;
            out = HostSetup{24, static_cast<int32_t>(rows), static_cast<uint32_t>(line)};
            return true;
        }
    }
    return false;
}
