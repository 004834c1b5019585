// Several threads call the module at once, each with its own requests,
// records and files, as a host may: every load delivers the rows a load on
// its own delivers, and every save writes the bytes a save on its own
// writes. The module keeps no state, so no call can show in another.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "interface/kernel.h"
#include "kernel/kernel_monitor.h"
#include "save_host.h"
#include "test_support.h"

namespace {

constexpr int THREADS = 4;
constexpr int ROUNDS = 200;

// RGB run-length, raw greyscale, raw bitmap: the three paths of the loader.
const char* const LOAD_FILES[] = {"psd-tools/1layer.psd", "psd-tools/colormodes/4x4_8bit_grayscale.psd",
                                  "psd-tools/colormodes/4x4_1bit_bitmap.psd"};
constexpr int LOAD_FILE_COUNT = sizeof LOAD_FILES / sizeof LOAD_FILES[0];

// The bitmap record first: the callback's record is the job.
struct LoadJob {
    BitmapRecord bitmap;
    uint32_t rowBytes;
    Bytes rows;
};

int32_t FLT_CDECL collectRow(BitmapRecord* bitmap, uint8_t* row, int32_t, uint32_t) {
    LoadJob* job = reinterpret_cast<LoadJob*>(bitmap);
    job->rows.insert(job->rows.end(), row, row + job->rowBytes);
    return FLT_OK;
}

// Describes and loads a file as a host does; the result and the SHA-256 of
// every delivered row, or what went wrong.
std::string describeAndLoad(const std::string& path) {
    const FilterModule& module = filterModule();
    ImageInfo info{};
    InfoRequest ask{0, kernelOpen(path.c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ), &info};
    if (ask.file < 0) return "not opened";
    const int32_t described = module.info(&ask);
    kernelClose(ask.file);
    if (described != FLT_OK) return "fltInfo " + std::to_string(described);

    LoadJob job{};
    const uint32_t line = fltPaddedRowBytes(info.width, static_cast<uint32_t>(info.bitsPerPixel));
    // A cleared record: the palette field holds a kernel object to release
    // only where the load stored one.
    job.bitmap = makeBitmap(static_cast<int32_t>(info.height), info.bitsPerPixel, line, 0);
    job.rowBytes = line;
    LoadRequest request{path.c_str(), &job.bitmap, collectRow, 0};
    const int32_t loaded = module.load(&request);
    kernelPaletteRelease(job.bitmap.palette);
    return std::to_string(loaded) + " " + sha256Hex(job.rows);
}

// Saves one picture of the given form; the file's bytes, or nothing.
Bytes saveOnce(SaveForm form, uint32_t seed, const std::string& path) {
    SaveHost host(form, 37, 23);
    host.fill(Content::Photo, seed);
    if (host.save(filterModule().save, path) != FLT_OK) return {};
    return readFile(path);
}

TEST(Concurrency, LoadsAndSavesOnSeveralThreadsMatchCallsOnOne) {
    if (corpusDir().empty()) GTEST_SKIP() << "no corpus";
    TempDir dir;
    const SaveForm forms[] = {SaveForm::Bitmap, SaveForm::Grey, SaveForm::Indexed, SaveForm::Rgb};

    // What each call gives on its own.
    std::vector<std::string> loadAlone;
    for (const char* name : LOAD_FILES) loadAlone.push_back(describeAndLoad(corpusDir() + "/" + name));
    std::vector<Bytes> saveAlone;
    for (int t = 0; t < THREADS; ++t) {
        saveAlone.push_back(saveOnce(forms[t % 4], 100u + t, dir.path("alone" + std::to_string(t) + ".psd")));
        ASSERT_FALSE(saveAlone.back().empty()) << "save " << t << " alone";
    }
    for (int f = 0; f < LOAD_FILE_COUNT; ++f) ASSERT_EQ(loadAlone[f].rfind("1 ", 0), 0u) << LOAD_FILES[f];

    // The same calls, all threads at once, every thread on other files in
    // turn; what differs is kept for the report.
    std::vector<std::vector<std::string>> differences(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            const std::string saved = dir.path("thread" + std::to_string(t) + ".psd");
            for (int round = 0; round < ROUNDS; ++round) {
                const int f = (t + round) % LOAD_FILE_COUNT;
                const std::string got = describeAndLoad(corpusDir() + "/" + LOAD_FILES[f]);
                if (got != loadAlone[f]) differences[t].push_back(std::string(LOAD_FILES[f]) + ": " + got);
                if (saveOnce(forms[t % 4], 100u + t, saved) != saveAlone[t]) {
                    differences[t].push_back("save in round " + std::to_string(round));
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < THREADS; ++t) {
        EXPECT_TRUE(differences[t].empty()) << "thread " << t << ": " << differences[t].size()
                                            << " calls differ, first " << differences[t].front();
    }
}

}  // namespace
