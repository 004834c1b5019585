/*
 * Assembles PSD files in memory from a plain description, and makes the image data that goes into
 * them. Fields are written as given, without consistency checks, so a test can build malformed
 * files as well. Image data comes either raw or as PackBits rows behind a table of their lengths,
 * and two separate row encoders feed that table form. The result goes into the description's
 * imageData, with the matching compression value set by the caller.
 */
#include "psd_builder.h"

#include <cstring>

void appendBe16(Bytes& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void appendBe32(Bytes& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

Bytes buildPsd(const PsdFile& f) {
    Bytes out;
    out.insert(out.end(), f.signature, f.signature + 4);
    appendBe16(out, f.version);
    out.insert(out.end(), 6, 0);
    appendBe16(out, f.channels);
    appendBe32(out, f.rows);
    appendBe32(out, f.columns);
    appendBe16(out, f.depth);
    appendBe16(out, f.mode);
    // The override lets the stated length disagree with the bytes that follow.
    appendBe32(out, f.overrideColorDataLength ? f.colorDataLength : static_cast<uint32_t>(f.colorData.size()));
    out.insert(out.end(), f.colorData.begin(), f.colorData.end());
    appendBe32(out, static_cast<uint32_t>(f.resources.size()));
    out.insert(out.end(), f.resources.begin(), f.resources.end());
    appendBe32(out, static_cast<uint32_t>(f.layers.size()));
    out.insert(out.end(), f.layers.begin(), f.layers.end());
    appendBe16(out, f.compression);
    out.insert(out.end(), f.imageData.begin(), f.imageData.end());
    return out;
}

size_t channelRowBytes(uint32_t depth, uint32_t columns) {
    // The product is taken in 64 bits so that large dimensions do not wrap. At depth 1, 9 columns
    // give 16 / 8 = 2 bytes.
    return (static_cast<uint64_t>(depth) * columns + 7) / 8;
}

Bytes rawImageData(const std::vector<Bytes>& planes) {
    Bytes out;
    for (const Bytes& p : planes) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes packRowReference(const uint8_t* row, size_t length) {
    Bytes out;
    size_t i = 0;
    while (i < length) {
        size_t run = 1;
        while (i + run < length && run < 128 && row[i + run] == row[i]) ++run;
        if (run >= 2) {
            // A run is stored as 257 - run and the byte: 2 gives 255, 128 gives 129.
            out.push_back(static_cast<uint8_t>(257 - run));
            out.push_back(row[i]);
            i += run;
            continue;
        }
        size_t start = i;
        size_t n = 0;
        // A literal stops before the next equal pair. The run test above found no pair at i, so at
        // least one byte is taken and n - 1 cannot wrap. Bytes 1 2 2 become 00 01, then FF 02.
        while (i < length && n < 128 && !(i + 1 < length && row[i + 1] == row[i])) {
            ++i;
            ++n;
        }
        out.push_back(static_cast<uint8_t>(n - 1));
        out.insert(out.end(), row + start, row + start + n);
    }
    return out;
}

Bytes packRowAsWritten(const Bytes& row) {
    Bytes out;
    Bytes literal;
    auto closeLiteral = [&] {
        if (literal.empty()) return;
        out.push_back(static_cast<uint8_t>(literal.size() - 1));
        out.insert(out.end(), literal.begin(), literal.end());
        literal.clear();
    };
    // Bytes 5 5 6 7 7 7 become the literal 02 05 05 06 and the run FE 07: the pair is too short
    // for a run, so its bytes join the literal one at a time.
    for (size_t i = 0; i < row.size();) {
        size_t run = 1;
        while (i + run < row.size() && run < 127 && row[i + run] == row[i]) ++run;
        if (run >= 3) {
            // The pending literal must go out before the run, or the bytes would change order.
            closeLiteral();
            out.push_back(static_cast<uint8_t>(257 - run));
            out.push_back(row[i]);
            i += run;
            continue;
        }
        if (literal.size() == 127) closeLiteral();
        literal.push_back(row[i++]);
    }
    closeLiteral();
    return out;
}

Bytes packedImageData(const std::vector<std::vector<Bytes>>& packed) {
    Bytes out;
    // The lengths of all rows of all channels come before any row data. Each has two bytes, so a
    // packed row may be at most 65535 bytes long.
    for (const auto& channel : packed)
        for (const Bytes& row : channel) appendBe16(out, static_cast<uint32_t>(row.size()));
    for (const auto& channel : packed)
        for (const Bytes& row : channel) out.insert(out.end(), row.begin(), row.end());
    return out;
}

Bytes packBitsImageData(const std::vector<Bytes>& planes, uint32_t rows, size_t rowBytes) {
    std::vector<std::vector<Bytes>> packed;
    for (const Bytes& plane : planes) {
        std::vector<Bytes> channel;
        for (uint32_t r = 0; r < rows; ++r) channel.push_back(packRowReference(plane.data() + r * rowBytes, rowBytes));
        packed.push_back(channel);
    }
    return packedImageData(packed);
}

Bytes noiseBytes(size_t n, uint32_t seed) {
    Bytes out(n);
    // A xorshift state of zero would stay zero; the added 1 keeps seed 0 away from it. Equal seeds
    // give equal sequences, whatever n is.
    uint32_t x = seed * 2654435761u + 1u;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<uint8_t>(x >> 7);
    }
    return out;
}
