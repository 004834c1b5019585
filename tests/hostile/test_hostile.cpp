// The hostile-input table through the built module and the stand-in kernel:
// every case is described with fltInfo and loaded as it declares, as the
// file's description sizes the bitmap and forced to 24 bits, each against
// the independent model. The kernel refuses blocks above the model's limit
// and, in the "filled" runs, fills every new block with a non-zero byte, as
// a kernel that does not clear blocks would leave them.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>

#include "hostile_files.h"
#include "interface/kernel.h"
#include "kernel/kernel_monitor.h"
#include "test_support.h"

namespace {

constexpr uint8_t kStaleByte = 0xCD;

// Refuses every block above the model's limit; everything else runs.
int32_t FLT_CDECL limitBlocks(void*, const KernelCall* call) {
    if (call->service == KERNEL_SERVICE_ALLOC && static_cast<uint64_t>(call->args[0]) > kModelBlockLimit) return 0;
    return KERNEL_PROCEED;
}

class KernelSetup {
public:
    explicit KernelSetup(bool filled) {
        const KernelMonitor monitor{nullptr, limitBlocks, nullptr};
        kernelSetMonitor(&monitor);
        kernelSetAllocFill(filled ? kStaleByte : -1);
    }
    ~KernelSetup() {
        kernelSetAllocFill(-1);
        kernelSetMonitor(nullptr);
    }
};

struct Loaded {
    int32_t result = 0;
    std::vector<ModelBytes> rows;
    BitmapRecord bitmap;
};

// The rows of the load under way; the callback's 32-bit user value cannot
// carry a pointer on every target.
std::vector<ModelBytes>* collecting = nullptr;
uint32_t collectBytes = 0;

int32_t FLT_CDECL collectRow(BitmapRecord*, uint8_t* row, int32_t, uint32_t) {
    collecting->emplace_back(row, row + collectBytes);
    return FLT_OK;
}

Loaded loadWithModule(const std::string& path, const HostSetup& host) {
    Loaded out;
    out.bitmap = makeBitmap(host.height, host.bitsPerPixel, host.bytesPerLine);
    const KernelPalette before = out.bitmap.palette;
    collecting = &out.rows;
    collectBytes = host.bytesPerLine;
    LoadRequest request{path.c_str(), &out.bitmap, collectRow, 0};
    out.result = filterModule().load(&request);
    collecting = nullptr;
    if (out.bitmap.palette != before) kernelPaletteRelease(out.bitmap.palette);
    return out;
}

std::string describe(const HostSetup& h) {
    std::ostringstream s;
    s << "host " << h.bitsPerPixel << " bpp, " << h.height << " rows, line " << h.bytesPerLine;
    return s.str();
}

// The module's load equals the model's: result, every row, the colours.
void expectLoadAsModelled(const std::string& path, const HostSetup& host,
                          const LoadModel& model) {
    SCOPED_TRACE(describe(host));
    const int32_t handles = kernelOpenHandleCount();
    const int32_t blocks = kernelLiveBlockCount();
    const Loaded got = loadWithModule(path, host);
    EXPECT_EQ(kernelOpenHandleCount(), handles) << "a file left open";
    EXPECT_EQ(kernelLiveBlockCount(), blocks) << "a block not given back";
    EXPECT_EQ(got.result, model.result);
    ASSERT_EQ(got.rows.size(), model.rows.size()) << "rows delivered";
    for (size_t r = 0; r < model.rows.size(); ++r) {
        ASSERT_TRUE(got.rows[r] == model.rows[r]) << "row " << r << " differs from the model";
    }
    if (!model.coloursSet) return;
    const BitmapRecord sentinel = makeBitmap(host.height, host.bitsPerPixel, host.bytesPerLine);
    EXPECT_EQ(got.bitmap.flags, sentinel.flags | model.flagsAdded);
    // An indexed file cut short in its palette keeps the count 0.
    const bool tableRead = !model.indexedTable || model.colorCount != 0;
    if (tableRead) {
        EXPECT_EQ(got.bitmap.colorCount, model.colorCount);
    }
    if (model.indexedTable && model.result != FLT_ERR_READ) {
        for (int i = 0; i < 256; ++i) {
            const RgbQuad& q = got.bitmap.colorTable[i];
            ASSERT_TRUE(q.red == model.table[i][0] && q.green == model.table[i][1] && q.blue == model.table[i][2] &&
                        q.reserved == 0)
                << "palette entry " << i;
        }
    }
}

// fltInfo on a handle the test opened equals the model's description.
void expectInfoAsModelled(const std::string& path, const ModelBytes& bytes) {
    const InfoModel model = modelInfo(bytes);
    const int32_t file = kernelOpen(path.c_str(), 0x8000, 0x100);
    ASSERT_GE(file, 0);
    ImageInfo info;
    std::memset(&info, RECORD_SENTINEL, sizeof info);
    InfoRequest request{0, file, &info};
    const int32_t result = filterModule().info(&request);
    kernelClose(file);
    EXPECT_EQ(result, model.result) << "fltInfo";
    if (result != FLT_OK || model.result != FLT_OK) return;
    EXPECT_EQ(info.width, model.width);
    EXPECT_EQ(info.height, model.height);
    EXPECT_EQ(info.bitsPerPixel, model.bitsPerPixel);
    EXPECT_EQ(info.imageSize, model.imageSize);
    EXPECT_EQ(std::strcmp(info.compression, "Run Length") == 0, model.runLength);
}

using Param = std::tuple<std::string, bool>;

class HostileTable : public ::testing::TestWithParam<Param> {};

TEST_P(HostileTable, EveryCaseEndsInItsClassAndAsModelled) {
    const std::string category = std::get<0>(GetParam());
    const KernelSetup kernel(std::get<1>(GetParam()));
    TempDir dir;
    const std::string path = dir.path("hostile.psd");
    int count = 0;
    for (const HostileCase& c : hostileCases()) {
        if (c.category != category) continue;
        ++count;
        SCOPED_TRACE(c.name);
        writeFile(path, c.bytes);
        expectInfoAsModelled(path, c.bytes);

        HostSetup declared;
        ASSERT_TRUE(hostSetupFor(c, c.setup, declared)) << "the declared setup does not apply";
        const LoadModel model = modelLoad(c.bytes, declared);
        if (c.expect != kByModel) {
            ASSERT_EQ(model.result, c.expect) << "the model disagrees with the declared class";
        }
        expectLoadAsModelled(path, declared, model);

        for (Sizing other : {Sizing::FromInfo, Sizing::Forced24}) {
            HostSetup host;
            if (other == c.setup || !hostSetupFor(c, other, host)) continue;
            expectLoadAsModelled(path, host, modelLoad(c.bytes, host));
        }
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(count, 0) << "no case in " << category;
}

std::vector<Param> params() {
    std::vector<Param> out;
    for (const std::string& c : hostileCategories()) {
        out.emplace_back(c, false);
        out.emplace_back(c, true);
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Categories, HostileTable, ::testing::ValuesIn(params()),
                         [](const ::testing::TestParamInfo<Param>& info) {
                             return std::get<0>(info.param) + (std::get<1>(info.param) ? "_filled" : "_cleared");
                         });

std::string className(int32_t expect) {
    if (expect == kByModel) return "as the model says";
    if (expect == FLT_OK) return "FLT_OK, rows as modelled";
    for (const FltResultInfo& r : FLT_RESULTS) {
        if (r.value == expect) return r.name;
    }
    return std::to_string(expect);
}

// The table covers every category with clean failures and loads alike;
// lists how many files end in each class.
TEST(HostileTableClasses, EveryCategoryHasFilesAndTheTableHasEveryOutcome) {
    std::map<std::string, std::map<std::string, int>> perCategory;
    std::map<std::string, int> perClass;
    for (const HostileCase& c : hostileCases()) {
        ++perCategory[c.category][className(c.expect)];
        ++perClass[className(c.expect)];
    }
    for (const std::string& category : hostileCategories()) {
        EXPECT_FALSE(perCategory[category].empty()) << category;
    }
    for (int32_t code : std::initializer_list<int32_t>{FLT_OK, FLT_ROW_UNDECODABLE, FLT_ERR_READ, FLT_ERR_SEEK, FLT_ERR_NOMEM, FLT_ERR_VARIANT,
                         FLT_ERR_DEPTH}) {
        EXPECT_GT(perClass[className(code)], 0) << className(code);
    }
    std::ostringstream table;
    for (const auto& c : perCategory) {
        table << c.first << ":";
        for (const auto& k : c.second) table << " " << k.first << " " << k.second << ";";
        table << "\n";
    }
    for (const auto& k : perClass) table << "all: " << k.first << " " << k.second << "\n";
    std::cout << table.str();
}

}  // namespace
