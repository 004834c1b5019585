// Encodes a binary PGM or PPM with the host's PNG encoder, for timing the
// encoder alone and comparing levels and thread counts:
//
//   png_encode_probe IN.pgm|IN.ppm OUT.png [LEVEL [THREADS]]
//
// Prints the output's size and the encoding time (the input is read first).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/png_encoder.h"

namespace {

// Skips white space and comments of a PNM header; reads one number.
bool pnmNumber(FILE* f, unsigned long& value) {
    int c = std::fgetc(f);
    while (c == '#' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        if (c == '#') {
            while (c != '\n' && c != EOF) c = std::fgetc(f);
        }
        c = std::fgetc(f);
    }
    if (c < '0' || c > '9') return false;
    value = 0;
    while (c >= '0' && c <= '9') {
        value = value * 10 + unsigned(c - '0');
        c = std::fgetc(f);
    }
    return true;  // the one white-space byte after the number is consumed
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: png_encode_probe IN.pgm|IN.ppm OUT.png [LEVEL [THREADS]]\n");
        return 2;
    }
    FILE* in = std::fopen(argv[1], "rb");
    if (!in) {
        std::perror(argv[1]);
        return 1;
    }
    char magic[2];
    unsigned long width = 0, height = 0, maxval = 0;
    if (std::fread(magic, 1, 2, in) != 2 || magic[0] != 'P' || (magic[1] != '5' && magic[1] != '6') ||
        !pnmNumber(in, width) || !pnmNumber(in, height) || !pnmNumber(in, maxval) || maxval != 255) {
        std::fprintf(stderr, "%s: not a binary 8-bit PGM or PPM\n", argv[1]);
        return 1;
    }
    const int channels = magic[1] == '6' ? 3 : 1;
    const size_t rowBytes = size_t(width) * channels;
    std::vector<uint8_t> pixels(rowBytes * height);
    if (std::fread(pixels.data(), 1, pixels.size(), in) != pixels.size()) {
        std::fprintf(stderr, "%s: shorter than its header says\n", argv[1]);
        return 1;
    }
    std::fclose(in);

    FILE* out = std::fopen(argv[2], "wb");
    if (!out) {
        std::perror(argv[2]);
        return 1;
    }
    PngEncoderOptions options;
    options.width = static_cast<uint32_t>(width);
    options.height = static_cast<uint32_t>(height);
    options.colour = channels == 3 ? PngColour::Rgb : PngColour::Grey;
    options.level = argc > 3 ? std::atoi(argv[3]) : 6;
    options.threads = argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : 0;
    size_t written = 0;
    const auto start = std::chrono::steady_clock::now();
    PngEncoder encoder;
    bool ok = encoder.open(options, [&](const uint8_t* data, size_t size) {
        written += size;
        return std::fwrite(data, 1, size, out) == size;
    });
    for (uint32_t y = 0; ok && y < options.height; ++y) ok = encoder.writeRow(pixels.data() + y * rowBytes);
    ok = ok && encoder.finish();
    ok = (std::fclose(out) == 0) && ok;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) {
        std::fprintf(stderr, "%s: %s\n", argv[2], encoder.error().c_str());
        return 1;
    }
    std::printf("%zu bytes in %.3f s\n", written, seconds);
    return 0;
}
