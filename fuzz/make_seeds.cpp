// Writes small seed inputs for the fuzz targets, one folder per target:
//   make_seeds OUTDIR  ->  OUTDIR/{info,load,packbits_decode,packbits_diff,packbits_roundtrip,save}/
// The PSD files come from the tests' independent file builder.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_inputs.h"
#include "fuzz_kernel.h"
#include "psd_builder.h"

namespace fs = std::filesystem;

namespace {

// Builds each seed in memory and writes it as one file, so a target reads its parameters from the
// leading bytes and its data from the rest; the round-trip seeds have no such prefix. main stores
// the output folder in outRoot, then runs the four writers, which depend on outRoot but not on one
// another. PSD images go from planes through image to a PsdFile, which may be altered before
// buildPsd turns it into bytes. All writers end in put, which makes the folder when needed and
// ends the program on a failed write.
fs::path outRoot;

void put(const std::string& folder, const std::string& name, const Bytes& bytes) {
    const fs::path dir = outRoot / folder;
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A stream that did not open is in a failed state too, so this one test covers both the open
    // and the write.
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", (dir / name).c_str());
        std::exit(1);
    }
}

// Takes a by value, so the caller's bytes stay as they are and one PSD can follow many different
// prefixes.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Planes of a small image: a gradient with a run in every row, so that
// packed rows hold both literals and runs.
std::vector<Bytes> planes(uint32_t channels, uint32_t rows, size_t rowBytes, uint32_t seed) {
    std::vector<Bytes> out;
    for (uint32_t c = 0; c < channels; ++c) {
        Bytes plane = noiseBytes(rows * rowBytes, seed + c);
        for (uint32_t r = 0; r < rows; ++r) {
            // The test against rowBytes keeps a narrow row from spilling into the next one, or
            // past the plane's end in the last row. A 5-byte row of channel 0 becomes four bytes
            // of 0x40 and one byte of noise; a 3-byte row is all run.
            for (size_t i = 0; i < rowBytes && i < 4; ++i) plane[r * rowBytes + i] = static_cast<uint8_t>(0x40 + c);
        }
        out.push_back(plane);
    }
    return out;
}

PsdFile image(uint16_t mode, uint16_t channels, uint32_t columns, uint32_t rows, uint16_t depth, bool packed) {
    PsdFile f;
    f.mode = mode;
    f.channels = channels;
    f.columns = columns;
    f.rows = rows;
    f.depth = depth;
    const size_t rowBytes = channelRowBytes(depth, columns);
    // The seed depends on width and mode but not on packed, so the raw and rle seeds of one shape
    // hold the same planes. For 5 columns in mode 3 it is 5 * 131 + 3 = 658, and the three
    // channels use 658, 659 and 660.
    const std::vector<Bytes> p = planes(channels, rows, rowBytes, columns * 131u + mode);
    f.compression = packed ? 1 : 0;
    f.imageData = packed ? packBitsImageData(p, rows, rowBytes) : rawImageData(p);
    // An indexed PSD carries its palette in the colour data: 256 entries in each of three colours,
    // 768 bytes.
    if (mode == 2) f.colorData = noiseBytes(768, 99);
    return f;
}

std::vector<std::pair<std::string, Bytes>> psdSeeds() {
    std::vector<std::pair<std::string, Bytes>> out;
    for (bool packed : {false, true}) {
        const std::string c = packed ? "rle" : "raw";
        out.push_back({"rgb_5x3_" + c, buildPsd(image(3, 3, 5, 3, 8, packed))});
        out.push_back({"rgba_4x2_" + c, buildPsd(image(3, 4, 4, 2, 8, packed))});
        out.push_back({"grey_7x3_" + c, buildPsd(image(1, 1, 7, 3, 8, packed))});
        // Ten 1-bit pixels need two bytes, so the last byte of every row has six unused bits.
        out.push_back({"bitmap_10x3_" + c, buildPsd(image(0, 1, 10, 3, 1, packed))});
        out.push_back({"indexed_4x2_" + c, buildPsd(image(2, 1, 4, 2, 8, packed))});
        out.push_back({"cmyk_3x2_" + c, buildPsd(image(4, 4, 3, 2, 8, packed))});
        out.push_back({"rgb5ch_3x2_" + c, buildPsd(image(3, 5, 3, 2, 8, packed))});
        out.push_back({"grey2ch_3x2_" + c, buildPsd(image(1, 2, 3, 2, 8, packed))});
    }
    out.push_back({"grey16_3x2_raw", buildPsd(image(1, 1, 3, 2, 16, false))});
    out.push_back({"rgb16_2x2_raw", buildPsd(image(3, 3, 2, 2, 16, false))});
    out.push_back({"bitmap_3x2_rle", buildPsd(image(0, 1, 3, 2, 1, true))});

    PsdFile duotone = image(8, 1, 3, 2, 8, false);
    // image fills the colour data for mode 2 only, so a duotone gets its block here.
    duotone.colorData = noiseBytes(40, 5);
    out.push_back({"duotone_3x2_raw", buildPsd(duotone)});

    PsdFile sections = image(3, 3, 4, 2, 8, true);
    // With these two sections filled, the image data starts further on, and a reader has to step
    // over their lengths to find it.
    sections.resources = noiseBytes(26, 6);
    sections.layers = noiseBytes(18, 7);
    out.push_back({"rgb_sections_rle", buildPsd(sections)});

    PsdFile zip = image(3, 3, 4, 2, 8, true);
    // Only the compression number changes; the image data stays as image packed it for compression
    // 1.
    zip.compression = 2;
    out.push_back({"rgb_compression2", buildPsd(zip)});

    // Packets the encoder never makes: header 128 (a run of 129), a
    // 128-byte literal, bytes after the packet that completes a row.
    PsdFile odd = image(1, 1, 129, 2, 8, true);
    // Row one: header 0x80 gives 257 - 128 = 129 copies of 0x11, exactly the width, and the 0x01,
    // 0x02 added below come after the row is complete.
    Bytes run129 = {0x80, 0x11};
    Bytes literal128 = {0x7F};
    Bytes tail = noiseBytes(128, 8);
    literal128.insert(literal128.end(), tail.begin(), tail.end());
    // Row two: the literal gives 128 bytes, then 0xFF gives 257 - 255 = 2 copies of 0x22, which
    // makes 130 and passes the 129-byte row by one. The last packet, 0x00 0x33, begins when the
    // row is already full.
    literal128.insert(literal128.end(), {0xFF, 0x22, 0x00, 0x33});
    odd.imageData = packedImageData({{concat(run129, {0x01, 0x02}), literal128}});
    out.push_back({"grey_odd_packets", buildPsd(odd)});

    Bytes cut = buildPsd(image(3, 3, 6, 4, 8, true));
    cut.resize(cut.size() / 2);
    out.push_back({"rgb_truncated", cut});

    PsdFile big = image(3, 3, 64, 16, 8, true);
    out.push_back({"rgb_64x16_rle", buildPsd(big)});
    return out;
}

void writePsdSeeds() {
    for (const auto& [name, psd] : psdSeeds()) {
        put("info", name + ".psd", concat(fuzzinput::infoPrefix(), psd));
        put("load", name + "_host", concat(fuzzinput::loadPrefixAsHost(), psd));
    }
    put("info", "empty", fuzzinput::infoPrefix());
    Bytes headerOnly = buildPsd(image(3, 3, 1, 1, 8, false));
    // 30 bytes hold the 26-byte PSD header and the 4-byte length of the colour data, so the input
    // ends before the next section's length.
    headerOnly.resize(30);
    put("info", "header_only", concat(fuzzinput::infoPrefix(), headerOnly));
    // A fault at each of the query's kernel calls, of each kind.
    const Bytes described = buildPsd(image(3, 3, 2, 4, 8, true));
    // Makes 32 files, one for each pair of call number and fault kind, all over the same PSD, so
    // that only the prefix differs.
    for (uint8_t call = 1; call <= 8; ++call) {
        for (uint8_t kind = 0; kind < 4; ++kind) {
            put("info", "fault_" + std::to_string(call) + "_kind_" + std::to_string(kind),
                concat(fuzzinput::infoPrefix(call, kind), described));
        }
    }

    // Requests that do not match the file: a short line, a depth the loader
    // refuses, a negative height, a stop and kernel faults.
    const Bytes rgb = buildPsd(image(3, 3, 5, 3, 8, true));
    const Bytes indexed = buildPsd(image(2, 1, 4, 2, 8, false));
    // Five RGB pixels take 15 bytes, which the 16 used below can hold and 7 cannot.
    put("load", "rgb_short_line", concat(fuzzinput::loadPrefix(4, 3, 7), rgb));
    put("load", "rgb_as_8bit", concat(fuzzinput::loadPrefix(2, 3, 8), rgb));
    put("load", "rgb_depth_2", concat(fuzzinput::loadPrefix(7, 3, 16), rgb));
    put("load", "rgb_negative_height", concat(fuzzinput::loadPrefix(4, -1, 16), rgb));
    put("load", "rgb_stop_row_2", concat(fuzzinput::loadPrefixAsHost(2), rgb));
    for (uint8_t fault : {1, 2, 3, 5, 8, 12, 20}) {
        for (uint8_t kind : {fuzzkernel::kFaultHalf, fuzzkernel::kFaultError}) {
            // The suffix keeps the two kinds apart only while exactly one of them is zero;
            // otherwise both would get the same name and the second file would replace the first.
            // to_string prints the uint8_t as a number, not as a character.
            const std::string suffix = std::to_string(fault) + (kind ? "_error" : "");
            put("load", "rgb_fault_" + suffix, concat(fuzzinput::loadPrefixAsHost(0, fault, kind), rgb));
            put("load", "indexed_fault_" + suffix, concat(fuzzinput::loadPrefixAsHost(0, fault, kind), indexed));
        }
    }
}

void writeDecodeSeeds() {
    // Writes the same bytes to both folders, so the decode and diff targets start from equal
    // inputs.
    auto seed = [](const std::string& name, int32_t stride, int32_t target, const Bytes& packed) {
        put("packbits_decode", name, concat(fuzzinput::decodePrefix(stride, target), packed));
        put("packbits_diff", name, concat(fuzzinput::decodePrefix(stride, target), packed));
    };
    // 0x02 copies the next three bytes, and 0xFE repeats 0x44 257 - 254 = 3 times: six bytes,
    // exactly the target.
    seed("worked_example", 3, 6, {0x02, 0x41, 0x42, 0x43, 0xFE, 0x44});
    // The same packets with a target of 4: the literal leaves room for one byte, and the run of
    // three passes the target by two.
    seed("overshoot", 3, 4, {0x02, 0x41, 0x42, 0x43, 0xFE, 0x44});
    seed("target_0", 1, 0, {0x00, 0x41});
    seed("run_129", 1, 129, {0x80, 0x07});
    seed("run_2", 4, 2, {0xFF, 0x07});
    Bytes literal = {0x7F};
    Bytes body = noiseBytes(128, 3);
    literal.insert(literal.end(), body.begin(), body.end());
    seed("literal_128", 2, 128, literal);
    // Header 0x04 announces five literal bytes, but only two follow.
    seed("source_ends_early", 1, 10, {0x04, 0x01, 0x02});
    // The first packet already gives the three bytes wanted, so the last three bytes of the input
    // are left over.
    seed("rest_ignored", 1, 3, {0xFE, 0x09, 0x00, 0x01, 0x02});
    const Bytes row = noiseBytes(300, 4);
    seed("reference_row", 3, 300, packRowReference(row.data(), row.size()));
}

void writeRoundtripSeeds() {
    put("packbits_roundtrip", "empty", {});
    put("packbits_roundtrip", "one", {0x41});
    put("packbits_roundtrip", "pairs_then_run", {0x41, 0x41, 0x42, 0x42, 0x42});
    // More equal bytes than one packet can hold, so the run has to be split; the 128 of the next
    // seed fit in one.
    put("packbits_roundtrip", "flat_200", Bytes(200, 0x07));
    put("packbits_roundtrip", "flat_128", Bytes(128, 0x05));
    Bytes ramp;
    // No two neighbours are equal, so there is no run to find, and 130 bytes exceed the 128 that
    // one literal packet can hold.
    for (int i = 0; i < 130; ++i) ramp.push_back(static_cast<uint8_t>(i));
    put("packbits_roundtrip", "ramp_130", ramp);
    // The noise stops one byte short of the longest literal, and the run of three follows right at
    // that limit.
    Bytes literalThenRun = noiseBytes(127, 1);
    literalThenRun.insert(literalThenRun.end(), 3, 0xAA);
    put("packbits_roundtrip", "literal_127_run_3", literalThenRun);
    put("packbits_roundtrip", "noise_1000", noiseBytes(1000, 2));
}

void writeSaveSeeds() {
    using fuzzinput::SaveChoice;
    // 64 bytes, noise and then a flat stretch, shared by all the saves that go through seed.
    const Bytes pixels = concat(noiseBytes(48, 11), Bytes(16, 0x80));
    auto seed = [&](const std::string& name, const SaveChoice& c) {
        put("save", name, concat(fuzzinput::savePrefix(c), pixels));
    };
    // Each seed changes the 5 x 2 RGB save of a default SaveChoice.
    struct Seed {
        const char* name;
        // A plain function pointer accepts only lambdas without captures, so an entry can work on
        // nothing but the SaveChoice it is given.
        void (*adjust)(SaveChoice&);
    };
    const Seed seeds[] = {
        {"rgb_5x2", [](SaveChoice&) {}},
        {"rgb_150x4_runs", [](SaveChoice& c) { c.width = 150; c.height = 4; c.runLength = 4; }},
        {"rgb_bottom_up", [](SaveChoice& c) { c.flags |= fuzzinput::kSaveBottomUp; c.height = 3; }},
        {"rgb_from_8bit_source", [](SaveChoice& c) { c.flags = 0; }},
        {"grey_9x2", [](SaveChoice& c) { c.depthIndex = 1; c.width = 9; c.padding = 3; }},
        {"indexed_9x2", [](SaveChoice& c) { c.depthIndex = 1; c.width = 9; c.table = fuzzinput::kTableFromData; }},
        {"bitmap_13x2_white",
         [](SaveChoice& c) { c.depthIndex = 0; c.width = 13; c.padding = 2; c.table = fuzzinput::kTableWhiteFirst; }},
        {"bitmap_13x2_black",
         [](SaveChoice& c) { c.depthIndex = 0; c.width = 13; c.padding = 2; c.table = fuzzinput::kTableBlackFirst; }},
        {"depth_4", [](SaveChoice& c) { c.depthIndex = 3; }},
        {"prepare_fails", [](SaveChoice& c) { c.flags |= fuzzinput::kSavePrepareFails; c.prepareResult = -3; }},
        {"height_0", [](SaveChoice& c) { c.height = 0; }},
        {"source_taller", [](SaveChoice& c) { c.flags |= fuzzinput::kSaveHeightDiffers; c.heightDelta = 2; }},
        {"fetch_stops", [](SaveChoice& c) { c.stopAtFetch = 2; c.stopValue = 0; }},
        {"rgb_line_short", [](SaveChoice& c) { c.padding = fuzzinput::kLineShort << 3; }},
        {"bitmap_line_short",
         [](SaveChoice& c) { c.depthIndex = 0; c.width = 20; c.padding = fuzzinput::kLineShort << 3; }},
        {"bitmap_black_line_long",
         [](SaveChoice& c) {
             c.depthIndex = 0;
             c.width = 13;
             c.table = fuzzinput::kTableBlackFirst;
             // padding packs several values into one number: the low three bits hold 2, the line
             // kind starts at bit 3, and 2 << 5 adds 64. Shifts bind tighter than |, so no
             // brackets are needed.
             c.padding = 2 | fuzzinput::kLineLong << 3 | 2 << 5;
         }},
        {"bitmap_black_line_grows",
         [](SaveChoice& c) {
             c.depthIndex = 0;
             c.width = 13;
             c.table = fuzzinput::kTableBlackFirst;
             c.padding = fuzzinput::kLineGrows << 3;
         }},
        {"rgb_close_fails", [](SaveChoice& c) { c.faultKind = 4; }},
        {"rgb_write_error", [](SaveChoice& c) { c.failCall = 3; c.faultKind = fuzzkernel::kFaultError; }},
        {"rgb_write_one_short", [](SaveChoice& c) { c.failCall = 5; c.faultKind = fuzzkernel::kFaultOneShort; }},
    };
    for (const Seed& s : seeds) {
        // A new SaveChoice for each entry, so that no change carries over to the next seed.
        SaveChoice c;
        s.adjust(c);
        seed(s.name, c);
    }
    SaveChoice grey;
    grey.depthIndex = 1;
    SaveChoice indexed = grey;
    indexed.width = 9;
    indexed.table = fuzzinput::kTableFromData;
    // Rows wider than 32511 bytes: noise packs to more than a 16-bit count.
    SaveChoice wide = grey;
    // The width is given as 0xFF00 plus the distance of 32600 from kWideSaveWidth, not as 32600
    // itself. At 128 literals a packet, a row of 32600 noise bytes needs 255 headers, 32855 bytes
    // in all, which is more than the 32767 a signed 16-bit count can hold.
    wide.width = 0xFF00 + (32600 - fuzzinput::kWideSaveWidth);
    wide.height = 1;
    put("save", "grey_wide_noise", concat(fuzzinput::savePrefix(wide), noiseBytes(4093, 12)));
    // Width and height stay from the grey seed; only the depth index changes. Both wide seeds call
    // put directly, because seed would append the shared 64 bytes instead of their own noise.
    wide.depthIndex = 2;
    put("save", "rgb_wide_noise", concat(fuzzinput::savePrefix(wide), noiseBytes(4093, 13)));
    for (uint8_t fault : {1, 2, 3, 4, 6, 9}) {
        // Copies the indexed choice each time, so the files differ only in the call that fails.
        SaveChoice f = indexed;
        f.failCall = fault;
        seed("indexed_fault_" + std::to_string(fault), f);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds OUTDIR\n");
        return 2;
    }
    // Has to come before the writers: with an empty outRoot, put would make its folders in the
    // current directory.
    outRoot = argv[1];
    writePsdSeeds();
    writeDecodeSeeds();
    writeRoundtripSeeds();
    writeSaveSeeds();
    return 0;
}
