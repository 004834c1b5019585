// The psdhost command line as a table: arguments, exit status and the key
// words of what goes to stdout and stderr; run through hostMain in the
// test process.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <new>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "host_test_support.h"
#include "psdfilter/version.h"

namespace {

// A row holds data alone. StatusAndMessages writes a.psd and a.ppm into a new folder for each row,
// so a row can name @/a.psd without making it. Names without "@" in the wrong-usage rows do not
// point into that folder.
struct LineCase {
    const char* name;
    std::vector<std::string> args;  // "@" stands for the test's folder
    int status;
    // An empty string here is a strict claim that nothing was printed, while other text need only
    // occur somewhere in the output.
    const char* out;  // a key word of stdout, or "" for an empty stdout
    const char* err;  // a key word of stderr, or "" for an empty stderr
};

// The names become parts of gtest test names, so they must be unique and hold just letters, digits
// or underscores. The exit status depends on how far a line gets: "load @/a.psd @" is wrong usage
// because the folder's name gives no format, but with --format=ppm the same target gets as far as
// the work and fails as a directory.
const LineCase LINE_CASES[] = {
    // Help and version: stdout, exit 0, wherever the option stands.
    {"Help", {"--help"}, HOST_EXIT_OK, "usage: psdhost info FILE.psd", ""},
    {"ShortHelp", {"-h"}, HOST_EXIT_OK, "psdhost load IN.psd OUT", ""},
    {"HelpCommand", {"help", "save"}, HOST_EXIT_OK, "usage: psdhost save [--bits 1|8|24] IN OUT.psd", ""},
    {"CommandHelp", {"load", "--help"}, HOST_EXIT_OK, "--png-level N", ""},
    {"HelpBeforeCommand", {"-h", "info"}, HOST_EXIT_OK, "--json", ""},
    {"Version", {"--version"}, HOST_EXIT_OK, "psdhost " PSDFILTER_VERSION_STRING, ""},
    // Wrong usage names what is wrong, on stderr, exit 2.
    {"Nothing", {}, HOST_EXIT_USAGE, "", "no command given"},
    {"UnknownCommand", {"convert", "a.psd"}, HOST_EXIT_USAGE, "", "unknown command 'convert'"},
    {"UnknownOption", {"save", "a.png", "b.psd", "--depth", "8"}, HOST_EXIT_USAGE, "", "unknown option '--depth'"},
    {"UnknownOptionFirst", {"--colour", "info", "a.psd"}, HOST_EXIT_USAGE, "", "unknown option '--colour'"},
    {"MissingValue", {"save", "a.png", "b.psd", "--bits"}, HOST_EXIT_USAGE, "", "option '--bits' needs a value"},
    {"WordForBits", {"save", "a.png", "b.psd", "--bits", "eight"}, HOST_EXIT_USAGE, "", "not 'eight'"},
    {"WordForBitsJoined", {"save", "--bits=eight", "a.png", "b.psd"}, HOST_EXIT_USAGE, "", "not 'eight'"},
    {"BitsForLoad", {"load", "a.psd", "b.ppm", "--bits", "8"}, HOST_EXIT_USAGE, "", "'--bits' is not one of load's"},
    {"JsonForSave", {"save", "--json", "a.png", "b.psd"}, HOST_EXIT_USAGE, "", "'--json' is not one of save's"},
    {"ValueForFlag", {"info", "--json=yes", "a.psd"}, HOST_EXIT_USAGE, "", "option '--json' takes no value"},
    {"BadFormat", {"load", "--format", "gif", "a.psd", "-"}, HOST_EXIT_USAGE, "", "'gif' is not a picture format"},
    {"PngLevelTooHigh", {"load", "--png-level", "10", "a.psd", "b.png"}, HOST_EXIT_USAGE, "", "from 0 to 9, not '10'"},
    {"JobsWithoutOutDir", {"load", "-j", "2", "a.psd", "b.ppm"}, HOST_EXIT_USAGE, "", "needs --out-dir"},
    {"ZeroJobs", {"save", "-j0", "--out-dir", "@", "a.ppm"}, HOST_EXIT_USAGE, "", "not '0'"},
    {"InfoWithoutFile", {"info"}, HOST_EXIT_USAGE, "", "info needs at least one FILE"},
    {"LoadWithOneArgument", {"load", "a.psd"}, HOST_EXIT_USAGE, "", "got 1 argument"},
    {"SaveWithThree", {"save", "a.png", "b.psd", "c.psd"}, HOST_EXIT_USAGE, "", "got 3 arguments"},
    {"OutDirWithoutFiles", {"load", "--out-dir", "@"}, HOST_EXIT_USAGE, "", "needs FILEs"},
    {"DemoWithTwo", {"demo", "a", "b"}, HOST_EXIT_USAGE, "", "at most one folder"},
    {"HelpOnNothing", {"help", "frobnicate"}, HOST_EXIT_USAGE, "", "help takes one command"},
    {"UnknownExtension", {"load", "@/a.psd", "@/out.bmp"}, HOST_EXIT_USAGE, "", "cannot tell the picture format of"},
    // Failures of the work itself: exit 1, the reason in terms of the file.
    {"MissingFile", {"info", "@/absent.psd"}, HOST_EXIT_FAILED, "", "cannot open @/absent.psd: No such file or directory"},
    {"DirectoryAsInput", {"load", "@", "@/out.ppm"}, HOST_EXIT_FAILED, "", "is a directory"},
    {"DirectoryToSave", {"save", "@", "@/x.psd"}, HOST_EXIT_FAILED, "", "is a directory"},
    {"DirectoryAsOutput", {"load", "@/a.psd", "@"}, HOST_EXIT_USAGE, "", "cannot tell the picture format"},
    {"DirectoryAsOutputWithFormat", {"load", "--format=ppm", "@/a.psd", "@"}, HOST_EXIT_FAILED, "", "is a directory"},
    // Options anywhere, both spellings.
    {"OptionFirst", {"--bits=8", "save", "@/a.ppm", "@/b.psd"}, HOST_EXIT_OK, "8 bits per pixel, greyscale", ""},
    {"OptionBetween", {"save", "@/a.ppm", "--bits", "1", "@/b.psd"}, HOST_EXIT_OK, "1 bit per pixel, bitmap", ""},
    {"AfterDoubleDash", {"info", "--", "@/a.psd"}, HOST_EXIT_OK, "width           4", ""},
    {"Quiet", {"-q", "save", "@/a.ppm", "@/b.psd"}, HOST_EXIT_OK, "", ""},
    // Short flags in a group, the last one may take its value.
    {"BundledFlags", {"-vq", "save", "@/a.ppm", "@/b.psd"}, HOST_EXIT_OK, "", ""},
    {"BundledWithValue", {"save", "-qj2", "--out-dir", "@/d", "@/a.ppm"}, HOST_EXIT_OK, "", ""},
    {"BundledUnknown", {"-qx", "info", "@/a.psd"}, HOST_EXIT_USAGE, "", "unknown option '-x'"},
    {"FlagWithEquals", {"-q=1", "info", "@/a.psd"}, HOST_EXIT_USAGE, "", "option '-q' takes no value"},
    {"Verbose", {"load", "-v", "@/a.psd", "@/b.ppm"}, HOST_EXIT_OK, "in ", "RGB, 3 channel(s) of 8 bits, PackBits, 4 x 3"},
    {"FormatForAnyName", {"load", "--format", "pam", "@/a.psd", "@/picture.out"}, HOST_EXIT_OK, "PAM", ""},
    {"PnmPicksTheKind", {"load", "@/a.psd", "@/b.pnm"}, HOST_EXIT_OK, "24-bit RGB, PPM", ""},
    {"Json", {"info", "--json", "@/a.psd"}, HOST_EXIT_OK, "\"result\":\"FLT_OK\"", ""},
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of LineCase.
// Without it a failed row would be shown as the raw bytes of the struct.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

std::string placed(std::string s, const std::string& dir) {
    // The search goes on behind the inserted text. With the folder "/t/x", "@/a.psd" becomes
    // "/t/x/a.psd" and the next search starts at index 4; starting at the same place again would
    // loop forever if the folder's path began with "@".
    for (size_t at = s.find('@'); at != std::string::npos; at = s.find('@', at + dir.size())) s.replace(at, 1, dir);
    return s;
}

class HostCommandLineTable : public ::testing::TestWithParam<LineCase> {};

TEST_P(HostCommandLineTable, StatusAndMessages) {
    const LineCase& c = GetParam();
    TempDir dir;
    // RGB, 3 channels of 8 bits, 4 columns by 3 rows, run-length compressed. The Verbose,
    // AfterDoubleDash and PnmPicksTheKind rows expect these very values in the output, so a change
    // here must be made there too.
    PsdFile psd = psdWith(3, 3, 8, 4, 3, 1);
    // One plane per channel, each 3 rows of 4 bytes, which makes 12.
    psd.imageData = packBitsImageData({noiseBytes(12, 1), noiseBytes(12, 2), noiseBytes(12, 3)}, 3, 4);
    writeFile(dir.path("a.psd"), buildPsd(psd));
    // A PPM keeps three bytes per pixel together, so 4 x 3 pixels take 36 bytes.
    writeFile(dir.path("a.ppm"), ppmBytes(4, 3, noiseBytes(36, 3)));
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(placed(a, dir.root()));
    const HostRun run = runCommandLine(args);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    // The expected texts go through the same replacement as the arguments, because a message such
    // as "cannot open @/absent.psd" quotes the full path of a folder whose name is known at run
    // time only.
    const std::string out = placed(c.out, dir.root()), err = placed(c.err, dir.root());
    if (out.empty()) {
        EXPECT_EQ(run.out, "");
    } else {
        EXPECT_NE(run.out.find(out), std::string::npos) << run.out;
    }
    if (err.empty()) {
        EXPECT_EQ(run.err, "");
    } else {
        EXPECT_NE(run.err.find(err), std::string::npos) << run.err;
    }
    // Wrong usage points to the help.
    if (c.status == HOST_EXIT_USAGE && run.err.find("psdhost: ") != std::string::npos) {
        // The hint is looked for when stderr carries the "psdhost: " prefix of an error message.
        EXPECT_NE(run.err.find("Try 'psdhost "), std::string::npos) << run.err;
    }
}

// The generator puts the row's name in place of gtest's running index, so a single line can be
// chosen with a filter.
INSTANTIATE_TEST_SUITE_P(Lines, HostCommandLineTable, ::testing::ValuesIn(LINE_CASES),
                         [](const ::testing::TestParamInfo<LineCase>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// Whatever escapes a command becomes a message and exit status 1.
struct GuardCase {
    const char* name;
    std::function<int()> work;
    int status;
    const char* err;  // the message, or "" for none
};

// The lambdas that just throw spell out "-> int", since their deduced type would be void, which
// std::function<int()> does not accept. bad_alloc is a std::exception too, but has its own wording
// here, so it must be caught ahead of the general case; the thrown 7 is no std::exception and
// reaches a catch-all handler alone.
const GuardCase GUARD_CASES[] = {
    {"Done", [] { return HOST_EXIT_OK; }, HOST_EXIT_OK, ""},
    {"StatusKept", [] { return HOST_EXIT_USAGE; }, HOST_EXIT_USAGE, ""},
    {"OutOfMemory", []() -> int { throw std::bad_alloc(); }, HOST_EXIT_FAILED, "load: out of memory\n"},
    {"Exception", []() -> int { throw std::runtime_error("no room on the disk"); }, HOST_EXIT_FAILED,
     "load: no room on the disk\n"},
    {"AnythingElse", []() -> int { throw 7; }, HOST_EXIT_FAILED, "load: stopped by an unexpected failure\n"},
};

TEST(HostGuard, ExceptionsBecomeMessagesAndExitOne) {
    for (const GuardCase& c : GUARD_CASES) {
        std::ostringstream err;
        // The first argument is the command's name, which opens the messages expected in the
        // table.
        EXPECT_EQ(runGuarded("load", err, c.work), c.status) << c.name;
        // The whole text is compared, line end included, so a second message or a missing newline
        // fails the row.
        EXPECT_EQ(err.str(), c.err) << c.name;
    }
}

}  // namespace

namespace {

// Progress: drawn on one line once the delay has passed, the last state
// and a line end on finish; nothing when disabled or before the delay.
TEST(HostProgress, DrawsDoneOfTotalAndEndsTheLine) {
    std::ostringstream err;
    {
        // A delay of 0.0 lets the first update draw at once. The inner block ends the object's
        // life before the text is examined, so whatever its destructor writes is counted as well.
        Progress progress(err, true, "load x.psd", 10, "rows", 0.0);
        progress.update(5);
        EXPECT_NE(err.str().find("\rload x.psd: 5 of 10 rows (50%), "), std::string::npos) << err.str();
        progress.update(10);
        progress.finish();
    }
    const std::string text = err.str();
    // A redraw starts with a carriage return, so the last one in the text marks the final state of
    // the line.
    const size_t last = text.rfind('\r');
    ASSERT_NE(last, std::string::npos) << text;
    // 33 is the length of the expected text with its carriage return; what follows it on the line,
    // such as the rate, is left out of the comparison.
    EXPECT_EQ(text.compare(last, 33, "\rload x.psd: 10 of 10 rows (100%)"), 0) << text;
    EXPECT_NE(text.find(" rows/s"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
    // One line end in total: finish() and the destructor after it must not both write one.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST(HostProgress, SilentWhenDisabledOrShort) {
    // Each pass leaves one reason for silence: disabled with no delay at all, then enabled with a
    // delay of an hour.
    for (const bool enabled : {false, true}) {
        std::ostringstream err;
        {
            // Enabled, but the work ends long before the delay.
            Progress progress(err, enabled, "save a.ppm", 3, "rows", enabled ? 3600.0 : 0.0);
            progress.update(1);
            progress.update(3);
        }
        // finish() is not called here, so this also holds the destructor to silence when nothing
        // was drawn.
        EXPECT_EQ(err.str(), "") << "enabled " << enabled;
    }
    EXPECT_TRUE(progressWanted(ProgressMode::On));
    EXPECT_FALSE(progressWanted(ProgressMode::Off));
}

}  // namespace
