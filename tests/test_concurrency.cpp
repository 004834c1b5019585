// Many saves, loads and queries at once on threads, through the built module
// and the stand-in kernel: every thread saves images of every form to files
// of its own and loads them back, while all of them also load and describe
// one shared file. Every result and every delivered byte is checked; the
// kernel ends with no handle open and no block left.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/kernel_monitor.h"
#include "interface/kernel.h"
#include "save_host.h"
#include "test_support.h"

namespace {

constexpr int kThreads = 16;
constexpr int kRounds = 40;

// The rows one load of this thread delivers, bytesPerLine bytes each.
struct Delivered {
    uint32_t bytesPerLine = 0;
    std::vector<Bytes> rows;
};
thread_local Delivered* delivering = nullptr;

int32_t FLT_CDECL keepRow(BitmapRecord*, uint8_t* row, int32_t rowCount, uint32_t userData) {
    if (delivering == nullptr || rowCount != 1 || userData != 0x600DF00Du) return -100;
    delivering->rows.emplace_back(row, row + delivering->bytesPerLine);
    return FLT_OK;
}

// Loads path as a host sized from the image; "" when every row is the
// saved one (its channel bytes, then zeros), else what differed.
std::string loadAndCompare(const std::string& path, const SaveHost& saved) {
    const int32_t bpp = saveFormBits(saved.form);
    const int32_t height = saved.prepared.height;
    const uint32_t line = fltPaddedRowBytes(static_cast<uint32_t>(saved.prepared.width), bpp);
    BitmapRecord bitmap = makeBitmap(height, bpp, line);
    const KernelPalette before = bitmap.palette;
    Delivered got;
    got.bytesPerLine = line;
    delivering = &got;
    LoadRequest request{path.c_str(), &bitmap, keepRow, 0x600DF00Du};
    const int32_t result = filterModule().load(&request);
    delivering = nullptr;
    if (bitmap.palette != before) kernelPaletteRelease(bitmap.palette);

    std::ostringstream why;
    if (result != FLT_OK) why << "fltLoad returned " << result << "; ";
    if (got.rows.size() != static_cast<size_t>(height)) why << got.rows.size() << " rows of " << height << "; ";
    for (size_t r = 0; r < got.rows.size() && r < static_cast<size_t>(height); ++r) {
        Bytes want = saved.fileRow(static_cast<int32_t>(r));
        want.resize(line, 0);
        if (got.rows[r] != want) {
            why << "row " << r << " differs; ";
            break;
        }
    }
    return why.str();
}

std::string describeAndCompare(const std::string& path, const SaveHost& saved) {
    const int32_t file = kernelOpen(path.c_str(), 0x8000, 0x100);
    if (file < 0) return "kernelOpen failed; ";
    ImageInfo info{};
    InfoRequest request{0, file, &info};
    const int32_t result = filterModule().info(&request);
    kernelClose(file);
    std::ostringstream why;
    if (result != FLT_OK || info.width != static_cast<uint32_t>(saved.prepared.width) ||
        info.height != static_cast<uint32_t>(saved.prepared.height) ||
        info.bitsPerPixel != saveFormBits(saved.form) || std::strcmp(info.compression, "Run Length") != 0) {
        why << "fltInfo: result " << result << ", " << info.width << " x " << info.height << " at "
            << info.bitsPerPixel << " bits; ";
    }
    return why.str();
}

const SaveForm kForms[] = {SaveForm::Bitmap, SaveForm::Grey, SaveForm::Indexed, SaveForm::Rgb};

// Every thread's rounds go through all forms, sizes from 17 to 147 columns
// and 5 to 13 rows, and every kind of content.
void makeImage(std::unique_ptr<SaveHost>& host, int thread, int round) {
    const SaveForm form = kForms[(thread + round) % 4];
    host.reset(new SaveHost(form, 17 + 13 * ((thread * 7 + round) % 11), 5 + (thread + 3 * round) % 9));
    host->fill(round % 3 == 0 ? Content::Flat : round % 3 == 1 ? Content::Noise : Content::Photo,
               static_cast<uint32_t>(thread * 1000 + round));
    if (form == SaveForm::Bitmap && round % 2 == 1) host->blackFirst();
}

TEST(Concurrency, ManySavesLoadsAndQueriesAtOnceKeepEveryResultAndPixel) {
    TempDir dir;
    const int32_t handlesBefore = kernelOpenHandleCount();
    const int32_t blocksBefore = kernelLiveBlockCount();

    // One file every thread reads at once.
    SaveHost shared(SaveForm::Rgb, 301, 40);
    shared.fill(Content::Photo, 99);
    const std::string sharedPath = dir.path("shared.psd");
    ASSERT_EQ(shared.save(filterModule().save, sharedPath), FLT_OK);

    std::vector<std::string> failures(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Start together, so that the calls overlap.
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            std::string& why = failures[t];
            for (int round = 0; round < kRounds && why.empty(); ++round) {
                std::unique_ptr<SaveHost> made;
                makeImage(made, t, round);
                SaveHost& host = *made;
                const std::string path = dir.path("t" + std::to_string(t) + "_" + std::to_string(round % 2) + ".psd");
                const int32_t saved = host.save(filterModule().save, path);
                if (saved != FLT_OK) why += "fltSave returned " + std::to_string(saved) + "; ";
                if (host.fetches.size() != static_cast<size_t>(saveFormChannels(host.form) * host.prepared.height)) {
                    why += "fetchRows calls: " + std::to_string(host.fetches.size()) + "; ";
                }
                why += describeAndCompare(path, host);
                why += loadAndCompare(path, host);
                why += loadAndCompare(sharedPath, shared);
                if (!why.empty()) why = "round " + std::to_string(round) + " (" + saveFormName(host.form) + "): " + why;
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
    EXPECT_EQ(kernelOpenHandleCount(), handlesBefore) << "files left open";
    EXPECT_EQ(kernelLiveBlockCount(), blocksBefore) << "blocks not given back";
}

}  // namespace
