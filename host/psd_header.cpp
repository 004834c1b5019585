/*
 * Turns the start of a PSD file into a decision on whether and how it can be loaded. readPsdFacts
 * does all the file access, taking fixed fields from one block and then hopping over
 * length-prefixed sections to the compression word. planLoad works on those facts alone and stops
 * at the first one that rules the file out. The name functions supply wording for its reasons and
 * fall back to the number for values they don't list.
 */
#include "psd_header.h"

#include <cstdio>

#include "host_files.h"

// True means only that 30 bytes could be read: a long enough file with a wrong signature or
// version also succeeds, so callers must check the facts or pass them to planLoad.
bool readPsdFacts(const std::string& path, PsdFacts& facts, std::string& error) {
    facts = PsdFacts{};
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = "cannot open " + path + ": " + systemReason();
        return false;
    }
    // The 26 header bytes plus the 4-byte length of the colour-mode data that follows them.
    uint8_t block[30];
    const size_t got = std::fread(block, 1, sizeof block, file);
    if (got < sizeof block) {
        std::fclose(file);
        // Fewer than 4 bytes read would leave part of the block unset, so the count is tested
        // first.
        const bool signed8bps = got >= 4 && block[0] == '8' && block[1] == 'B' && block[2] == 'P' && block[3] == 'S';
        error = got == 0       ? "not a PSD file: it is empty"
                : !signed8bps ? "not a PSD file: it does not start with 8BPS"
                              : "shorter than a PSD header (" + std::to_string(got) + " bytes)";
        return false;
    }
    facts.signature = block[0] == '8' && block[1] == 'B' && block[2] == 'P' && block[3] == 'S';
    facts.version = psdBe16(block + 4);
    facts.channels = static_cast<int16_t>(psdBe16(block + 12));
    facts.rows = psdBe32(block + 14);
    facts.columns = psdBe32(block + 18);
    facts.depth = static_cast<int16_t>(psdBe16(block + 22));
    facts.mode = psdBe16(block + 24);
    // Step over the colour-mode data, the image resources and the layer
    // information to the compression word (whose lengths are 4 bytes in
    // version 1 files only).
    int64_t position = 30 + static_cast<int64_t>(psdBe32(block + 26));
    uint8_t word[4];
    bool reached = facts.signature && facts.version == 1;
    // Each pass reads one section's length and moves past both the length and its data: an image
    // resources section of 100 bytes at 798 leads to 798 + 4 + 100 = 902.
    for (int section = 0; section < 2 && reached; ++section) {
        reached = seekFile(file, position) && std::fread(word, 1, 4, file) == 4;
        position += 4 + static_cast<int64_t>(psdBe32(word));
    }
    // A file that ends before this word still yields its header facts, with hasCompression left
    // false.
    if (reached && seekFile(file, position) && std::fread(word, 1, 2, file) == 2) {
        facts.hasCompression = true;
        facts.compression = psdBe16(word);
    }
    std::fclose(file);
    return true;
}

std::string psdModeName(uint16_t mode) {
    switch (mode) {
        case 0: return "bitmap";
        case 1: return "greyscale";
        case 2: return "indexed";
        case 3: return "RGB";
        case 4: return "CMYK";
        case 7: return "multichannel";
        case 8: return "duotone";
        case 9: return "Lab";
        default: return "mode " + std::to_string(mode);
    }
}

std::string psdCompressionName(uint16_t compression) {
    switch (compression) {
        case 0: return "raw";
        case 1: return "PackBits";
        case 2: return "ZIP";
        case 3: return "ZIP with prediction";
        default: return "compression " + std::to_string(compression);
    }
}

namespace {

std::string capitalised(std::string s) {
    // Changes only a lower-case ASCII first letter, so "indexed" becomes "Indexed" while "CMYK"
    // stays as it is.
    if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
    return s;
}

std::string channelCount(int channels) { return std::to_string(channels) + (channels == 1 ? " channel" : " channels"); }

}  // namespace

// The mode is checked before depth and channels because the values accepted for those depend on
// it.
bool planLoad(const PsdFacts& facts, LoadPlan& plan, std::string& why) {
    plan = LoadPlan{};
    if (!facts.signature) {
        why = "not a PSD file: it does not start with 8BPS";
        return false;
    }
    if (facts.version != 1) {
        why = "version " + std::to_string(facts.version) +
              (facts.version == 2 ? " (PSB, the large document format)" : "") + " is not one the module reads";
        return false;
    }
    const uint16_t mode = facts.mode;
    const std::string modeName = psdModeName(mode);
    // The loadable modes are numbered 0 to 3 without gaps, so one comparison is enough, and RGB is
    // the only mode left for the default case at the end.
    if (mode > PSD_MODE_RGB) {
        why = capitalised(modeName) + " colour mode is not one the module loads";
        return false;
    }
    const int wanted = mode == PSD_MODE_BITMAP ? 1 : 8;
    if (facts.depth != wanted) {
        why = std::to_string(facts.depth) + (facts.depth == 1 ? " bit" : " bits") + " per channel: the module loads " +
              (mode == PSD_MODE_BITMAP ? "bitmap files of 1-bit channels" : "8-bit channels");
        return false;
    }
    if (mode == PSD_MODE_RGB ? (facts.channels != 3 && facts.channels != 4) : facts.channels != 1) {
        why = modeName + " with " + channelCount(facts.channels) + ": the module loads " +
              (mode == PSD_MODE_RGB ? "RGB files of 3 or 4 channels" : modeName + " files of 1 channel");
        return false;
    }
    // Without a compression word this check is passed, and the default of 0 makes the file be
    // planned as raw.
    if (facts.hasCompression && facts.compression > 1) {
        why = facts.compression == 2   ? "ZIP-compressed image data is not one the module loads"
              : facts.compression == 3 ? "ZIP-compressed image data with prediction is not one the module loads"
                                       : "compression word " + std::to_string(facts.compression) +
                                             " is not one the module knows";
        // Added for the two ZIP kinds only; an unknown word such as 9 gets the plain message.
        if (facts.compression <= 3) why += " (it reads raw and PackBits data)";
        return false;
    }
    const bool packBits = facts.compression != 0;
    switch (mode) {
        case PSD_MODE_BITMAP: plan.kind = PixelKind::Bilevel; break;
        case PSD_MODE_GREYSCALE: plan.kind = PixelKind::Grey; break;
        case PSD_MODE_INDEXED: plan.kind = PixelKind::Palette; break;
        default:
            // Four raw channels give RgbAlpha; four PackBits channels give Rgb rows with
            // fourthLeftOut set, and three channels give Rgb either way.
            plan.kind = facts.channels == 4 && !packBits ? PixelKind::RgbAlpha : PixelKind::Rgb;
            plan.fourthLeftOut = facts.channels == 4 && packBits;
            break;
    }
    return true;
}
