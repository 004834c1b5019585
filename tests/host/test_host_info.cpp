// psdhost info and the command line: the printed fields, the reported
// result codes and the exit status.
#include <gtest/gtest.h>

#include <ostream>

#include "host_test_support.h"

namespace {

// The expected values are strings because infoField gives back the printed text, which is compared
// as it stands.
struct InfoCase {
    const char* name;
    PsdFile file;
    const char* width;
    const char* height;
    // For RGB this is channels times depth, so 3 channels of 16 bits give 48. The second channel
    // of the greyscale file does not count, and its value stays 8.
    const char* bits;
    // Bytes of the image with each row filled up to a multiple of 4. Ten 1-bit pixels need 2
    // bytes, stored as 4, and 3 rows make 12; three 48-bit pixels need 18 bytes, stored as 20.
    const char* imageSize;
    const char* compression;
};

const InfoCase INFO_CASES[] = {
    {"RgbRunLength", psdWith(3, 3, 8, 640, 480, 1), "640", "480", "24", "921600", "Run Length"},
    {"BitmapRaw", psdWith(0, 1, 1, 10, 3, 0), "10", "3", "1", "12", "none"},
    {"GreyWithTwoChannels", psdWith(1, 2, 8, 5, 4, 0), "5", "4", "8", "32", "none"},
    {"RgbWithAlpha", psdWith(3, 4, 8, 3, 2, 0), "3", "2", "32", "24", "none"},
    {"RgbSixteenBit", psdWith(3, 3, 16, 3, 1, 0), "3", "1", "48", "20", "none"},
};

void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.name; }

class HostInfo : public ::testing::TestWithParam<InfoCase> {};

TEST_P(HostInfo, PrintsTheImageInfoFields) {
    const InfoCase& c = GetParam();
    TempDir dir;
    writeFile(dir.path("a.psd"), buildPsd(c.file));
    const HostRun run = runInfo(dir.path("a.psd"));
    // Without a successful run there are no fields to read, so the test stops here and shows the
    // message.
    ASSERT_EQ(run.status, HOST_EXIT_OK) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(infoField(run.out, "format"), "76");
    EXPECT_EQ(infoField(run.out, "width"), c.width);
    EXPECT_EQ(infoField(run.out, "height"), c.height);
    EXPECT_EQ(infoField(run.out, "bits per pixel"), c.bits);
    EXPECT_EQ(infoField(run.out, "image size"), c.imageSize);
    EXPECT_EQ(infoField(run.out, "compression"), c.compression);
    EXPECT_EQ(infoField(run.out, "fixed values"), "0 0 1");
}

INSTANTIATE_TEST_SUITE_P(Files, HostInfo, ::testing::ValuesIn(INFO_CASES),
                         [](const ::testing::TestParamInfo<InfoCase>& i) { return std::string(i.param.name); });

struct InfoErrorCase {
    const char* name;
    Bytes file;
    int32_t result;
};

// Changes one byte of a good 2 x 2 RGB file and, if asked, cuts the file to `keep` bytes. A `keep`
// of 0 means the full length, and `offset` must lie inside the file since the index is not
// checked.
Bytes damaged(size_t offset, uint8_t value, size_t keep = 0) {
    Bytes b = buildPsd(psdWith(3, 3, 8, 2, 2, 1));
    b[offset] = value;
    if (keep) b.resize(keep);
    return b;
}

// The header takes 26 bytes and a 4-byte section length follows, so 29 bytes end inside that
// length and 30 right after it. Both rows write '8' over the '8' already at offset 0, which leaves
// the cut as their one damage. Offsets 5, 13 and 25 are the low bytes of the big-endian version,
// channel count and colour mode.
std::vector<InfoErrorCase> infoErrorCases() {
    return {
        {"ShortHeaderBlock", damaged(0, '8', 29), FLT_ERR_READ},
        {"NoSectionLengths", damaged(0, '8', 30), FLT_ERR_READ},
        {"LowerCaseSignature", damaged(3, 's'), FLT_ERR_NOTPSD},
        {"VersionTwo", damaged(5, 2), FLT_ERR_NOTPSD},
        {"Cmyk", damaged(25, 4), FLT_ERR_VARIANT},
        {"Duotone", damaged(25, 8), FLT_ERR_VARIANT},
        {"FiveChannels", damaged(13, 5), FLT_ERR_VARIANT},
    };
}

TEST(HostInfoErrors, NameTheResultAndItsMeaning) {
    for (const InfoErrorCase& c : infoErrorCases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeFile(dir.path("a.psd"), c.file);
        const HostRun run = runInfo(dir.path("a.psd"));
        const FltResultInfo* entry = fltResultInfo(c.result);
        // The entry is dereferenced below, so a code missing from the table has to end the test
        // here.
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(run.status, HOST_EXIT_FAILED);
        EXPECT_EQ(run.out, "");
        // Name and meaning come from the result table itself, so rewording a meaning needs no
        // change here. The text looked for has the form "FLT_ERR_NOTPSD (-9): " and then the
        // meaning.
        EXPECT_NE(run.err.find(std::string(entry->name) + " (" + std::to_string(c.result) + "): " + entry->meaning),
                  std::string::npos)
            << run.err;
    }
}

TEST(HostInfoErrors, MissingFile) {
    TempDir dir;
    const HostRun run = runInfo(dir.path("absent.psd"));
    EXPECT_EQ(run.status, HOST_EXIT_FAILED);
    EXPECT_NE(run.err.find("cannot open"), std::string::npos) << run.err;
}

// Goes through the argument parser, where the tests above call runInfo directly.
TEST(HostCommandLine, InfoThroughTheCommandLine) {
    TempDir dir;
    writeFile(dir.path("a.psd"), buildPsd(psdWith(1, 1, 8, 7, 9, 1)));
    const HostRun run = runCommandLine({"info", dir.path("a.psd")});
    EXPECT_EQ(run.status, HOST_EXIT_OK) << run.err;
    EXPECT_EQ(infoField(run.out, "width"), "7");
    EXPECT_EQ(infoField(run.out, "bits per pixel"), "8");
}

// Every corpus file: the host prints the manifest's size for the files the
// module describes and names FLT_ERR_VARIANT for the others.
TEST(HostInfoCorpus, AgreesWithManifest) {
    const std::vector<ManifestRow> rows = readManifest();
    if (rows.empty()) GTEST_SKIP() << "corpus not found";
    for (const ManifestRow& row : rows) {
        SCOPED_TRACE(row.at("path"));
        const int mode = std::stoi(row.at("mode"));
        const int channels = std::stoi(row.at("channels"));
        // Modes 0 to 3 with up to 4 or exactly 8 channels are described, and greyscale, mode 1,
        // with any number. RGB with 5 channels is thus refused, while greyscale with 5 is
        // described.
        const bool described = mode <= 3 && (channels <= 4 || channels == 8 || mode == 1);
        const HostRun run = runInfo(corpusDir() + "/" + row.at("path"));
        if (described) {
            ASSERT_EQ(run.status, HOST_EXIT_OK) << run.err;
            EXPECT_EQ(infoField(run.out, "width"), row.at("columns"));
            EXPECT_EQ(infoField(run.out, "height"), row.at("rows"));
            // The manifest holds the compression word as text; any word but "0" is expected to be
            // printed as Run Length.
            EXPECT_EQ(infoField(run.out, "compression"), row.at("compression") == "0" ? "none" : "Run Length");
        } else {
            EXPECT_EQ(run.status, HOST_EXIT_FAILED);
            EXPECT_NE(run.err.find("FLT_ERR_VARIANT (-16)"), std::string::npos) << run.err;
        }
    }
}

}  // namespace
