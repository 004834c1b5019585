#include <gtest/gtest.h>

#include "interface/kernel.h"
#include "test_kernel.h"
#include "test_support.h"

TEST(InfoSmoke, RgbFile) {
    TempDir dir;
    PsdFile f;
    f.rows = 480;
    f.columns = 640;
    f.compression = 1;
    writeFile(dir.path("a.psd"), buildPsd(f));
    int32_t h = kernelOpen(dir.path("a.psd").c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    ASSERT_GE(h, 0);
    ImageInfo info{};
    InfoRequest req{0, h, &info};
    EXPECT_EQ(filterModule().info(&req), FLT_OK);
    EXPECT_EQ(info.bitsPerPixel, 24);
    EXPECT_EQ(info.imageSize, 921600u);
    EXPECT_STREQ(info.compression, "Run Length");
    kernelClose(h);
}
