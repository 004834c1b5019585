// Writes PSD files with fltSave in every form for the peer readers' check:
// for each file NAME.psd also NAME.rgb, the pixels it should show as 8-bit
// red, green, blue from the top row down, and one line of manifest.tsv
// (name, form, width, height).
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "host/filter_module.h"
#include "kernel/kernel_monitor.h"
#include "tests/save_host.h"

namespace {

// One file to write. form, width and height build the SaveHost; the other three choose its pixels,
// a palette with black at index 0, and a source stored from the bottom row up.
struct Sample {
    SaveForm form;
    int32_t width;
    int32_t height;
    Content content;
    bool blackFirst;
    bool bottomUp;
};

// Gives 34 pictures: six for each of the four forms, nine narrow bitmaps and one larger bitmap.
// Their order matters, because main derives both the file name and the seed from the position in
// this list.
std::vector<Sample> samples() {
    std::vector<Sample> out;
    for (SaveForm form : {SaveForm::Bitmap, SaveForm::Grey, SaveForm::Indexed, SaveForm::Rgb}) {
        out.push_back({form, 1, 1, Content::Noise, false, false});
        out.push_back({form, 5, 3, Content::Noise, false, false});
        out.push_back({form, 64, 64, Content::Flat, false, false});
        out.push_back({form, 37, 23, Content::Photo, false, false});
        out.push_back({form, 200, 120, Content::Photo, false, true});
        out.push_back({form, 1500, 2, Content::Noise, false, false});
    }
    // Widths 1 to 9 end a bitmap row at each bit position of a byte and then one bit into a second
    // byte; the even widths also put black at index 0.
    for (int32_t w = 1; w <= 9; ++w) out.push_back({SaveForm::Bitmap, w, 4, Content::Noise, w % 2 == 0, false});
    out.push_back({SaveForm::Bitmap, 150, 90, Content::Photo, true, false});
    return out;
}

// A stream that failed to open stays failed and ignores the write, so that case returns false as
// well.
bool writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT-FOLDER\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    FilterModule module;
    std::string error;
    if (!filterModuleOpen(module, "", error)) {
        std::fprintf(stderr, "cannot load the filter module: %s\n", error.c_str());
        return 1;
    }

    std::ofstream manifest(folder + "/manifest.tsv", std::ios::trunc);
    int index = 0;
    for (const Sample& s : samples()) {
        const std::string name = std::string(saveFormName(s.form)) + "-" + std::to_string(index++) + "-" +
                                 std::to_string(s.width) + "x" + std::to_string(s.height);
        SaveHost host(s.form, s.width, s.height);
        // index has already moved on in the name above: the first file is numbered 0 but seeded
        // with 1 * 7919.
        host.fill(s.content, static_cast<uint32_t>(index * 7919));
        if (s.blackFirst) host.blackFirst();
        if (s.bottomUp) host.source.rowOrder = ROW_ORDER_BOTTOM_UP;
        const int32_t result = host.save(module.save, folder + "/" + name + ".psd");
        if (result != FLT_OK) {
            std::fprintf(stderr, "%s: fltSave returned %d\n", name.c_str(), result);
            return 1;
        }
        // The file's first row is the top of the picture: for a bottom-up
        // source that is the bitmap's last row.
        std::vector<uint8_t> rgb;
        for (int32_t r = 0; r < s.height; ++r) {
            // pixelRgb takes a row of the bitmap in memory and ignores rowOrder, so the flip is
            // made here: at height 120, r = 0 reads row 119.
            const int32_t row = s.bottomUp ? s.height - 1 - r : r;
            for (int32_t x = 0; x < s.width; ++x) {
                uint8_t pixel[3];
                host.pixelRgb(x, row, pixel);
                rgb.insert(rgb.end(), pixel, pixel + 3);
            }
        }
        if (!writeBytes(folder + "/" + name + ".rgb", rgb)) {
            std::fprintf(stderr, "cannot write %s.rgb\n", name.c_str());
            return 1;
        }
        manifest << name << '\t' << saveFormName(s.form) << '\t' << s.width << '\t' << s.height << '\n';
    }
    filterModuleClose(module);
    // Read once the saves are over and the module is closed, when no file or block should still be
    // held.
    if (kernelOpenHandleCount() != 0 || kernelLiveBlockCount() != 0) {
        std::fprintf(stderr, "the saves left %d files open and %d blocks allocated\n", kernelOpenHandleCount(),
                     kernelLiveBlockCount());
        return 1;
    }
    // A stream's failure state sticks, so a manifest that could not be opened ends in exit status
    // 1 here, after the pictures have been written.
    return manifest ? 0 : 1;
}
