// The command line: psdhost COMMAND [OPTIONS] ARGUMENTS, options anywhere
// among the arguments as --name VALUE or --name=VALUE, "--" ending them.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <thread>

#include "host_commands.h"
#include "host_files.h"
#include "psdfilter/version.h"

namespace {

// One bit per command, so an option's set of commands fits in one mask: LOAD | SAVE is 2 + 4 = 6.
// ALL is the sum of the five bits, and a new command needs a new bit added there too. The value 0
// is left free for a word that is not a command.
enum CommandBit : unsigned { INFO = 1, LOAD = 2, SAVE = 4, DEMO = 8, HELP = 16, ALL = 31 };

struct OptionSpec {
    const char* name;   // "--bits"
    const char* alias;  // "-j", or null
    bool takesValue;
    unsigned commands;  // where it applies
};

// findOption looks words up here, parse reads takesValue and the command mask, and applyOption
// acts on the long name. A new option needs a row here and a branch in applyOption; with the row
// alone it is accepted and has no effect, because applyOption returns true when no branch matches.
const OptionSpec OPTIONS[] = {
    {"--help", "-h", false, ALL},
    {"--version", nullptr, false, ALL},
    {"--quiet", "-q", false, ALL},
    {"--verbose", "-v", false, ALL},
    {"--progress", nullptr, false, ALL},
    {"--no-progress", nullptr, false, ALL},
    {"--json", nullptr, false, INFO},
    {"--format", nullptr, true, LOAD},
    {"--png-level", nullptr, true, LOAD},
    {"--bits", nullptr, true, SAVE},
    {"--out-dir", nullptr, true, LOAD | SAVE},
    {"--jobs", "-j", true, LOAD | SAVE},
};

// Returns 0 for an unknown word, including the empty one. parse turns that 0 into a usage error,
// while helpFor answers it with the general help.
unsigned commandBit(const std::string& command) {
    if (command == "info") return INFO;
    if (command == "load") return LOAD;
    if (command == "save") return SAVE;
    if (command == "demo") return DEMO;
    if (command == "help") return HELP;
    return 0;
}

const char* const GENERAL_HELP =
    "psdhost: describe, load and save PSD files through the psdfilter module\n"
    "\n"
    "usage: psdhost info FILE.psd...                 describe files\n"
    "       psdhost load IN.psd OUT                  PSD to PNG or PNM (.png .pbm .pgm .ppm .pnm .pam)\n"
    "       psdhost load --out-dir DIR FILE.psd...   many files, DIR/NAME.EXT each\n"
    "       psdhost save IN OUT.psd                  PNG or PNM to PSD\n"
    "       psdhost save --out-dir DIR FILE...       many files, DIR/NAME.psd each\n"
    "       psdhost demo [DIR]                       round trips of generated pictures\n"
    "       psdhost help [COMMAND]                   help on a command\n"
    "\n"
    "A file named - is standard input or output. Options go anywhere:\n"
    "  -h, --help        this help (or a command's)     --version      the version\n"
    "  -q, --quiet       errors only                    -v, --verbose  more detail\n"
    "  --progress        progress on stderr always      --no-progress  never (default: when a terminal)\n"
    "\n"
    "Exit status: 0 done, 1 failed, 2 wrong usage.\n";

const char* const INFO_HELP =
    "usage: psdhost info [--json] FILE.psd...\n"
    "\n"
    "Describes each file: the module's ImageInfo fields (format, width, height,\n"
    "bits per pixel, image size, compression), the colour mode, channels, depth\n"
    "and compression read from the header, and whether the module loads it and\n"
    "if not, why.\n"
    "\n"
    "  --json   one JSON object per file per line: file, ok, result, error, width,\n"
    "           height, bitsPerPixel, imageSize, compression, compressionWord,\n"
    "           moduleCompression, mode, modeNumber, channels, depth, loadable, why\n"
    "\n"
    "Exit status 1 when any file is not described.\n";

const char* const LOAD_HELP =
    "usage: psdhost load [OPTIONS] IN.psd OUT\n"
    "       psdhost load --out-dir DIR [OPTIONS] FILE.psd...\n"
    "\n"
    "Loads a PSD file with the module and writes its image as a picture, row by\n"
    "row. The format follows OUT's extension: .png, .pbm, .pgm, .ppm, .pam, or\n"
    ".pnm for the PNM kind that fits (PBM bitmap, PGM grey, PPM colour, PAM with\n"
    "alpha). IN - reads standard input; OUT - writes standard output (PNM unless\n"
    "--format says otherwise). The picture replaces OUT only once it is complete.\n"
    "\n"
    "  --format png|pnm|pam|pbm|pgm|ppm   the format when OUT's name does not say it;\n"
    "                                     with --out-dir, the outputs' (default pnm)\n"
    "  --png-level N                      zlib level 0 (fastest) to 9 (smallest), default {level}\n"
    "  --out-dir DIR                      convert every FILE into DIR\n"
    "  -j, --jobs N                       with --out-dir, N files at once (default: cores)\n";

const char* const SAVE_HELP =
    "usage: psdhost save [--bits 1|8|24] IN OUT.psd\n"
    "       psdhost save --out-dir DIR [--bits N] FILE...\n"
    "\n"
    "Saves a PNG or PNM picture (told apart by content; IN - reads standard input)\n"
    "as a PSD file with the module. The default depth follows the picture: 1 for\n"
    "bilevel, 8 for grey and palette, 24 for colour. At 1 bit colours become grey\n"
    "and grey below 128 black; at 8 bits colour becomes grey and palettes stay\n"
    "indexed; alpha is left out. OUT - writes standard output. The PSD file\n"
    "replaces OUT only once it is complete.\n"
    "\n"
    "  --bits N        the depth to write (the module takes 1, 8 or 24)\n"
    "  --out-dir DIR   convert every FILE into DIR\n"
    "  -j, --jobs N    with --out-dir, N files at once (default: cores)\n";

const char* const DEMO_HELP =
    "usage: psdhost demo [DIR]\n"
    "\n"
    "Generates an RGB, a grey, an indexed and a bitmap picture in DIR (default\n"
    "psdhost-demo), saves each as PSD, describes it, loads it back and reports\n"
    "whether the pixels match.\n";

// HELP and 0 both reach the default branch, so "help", "help help" and a bare --help print the
// general text.
std::string helpFor(unsigned command) {
    switch (command) {
        case INFO: return INFO_HELP;
        case LOAD: {
            std::string text = LOAD_HELP;
            // The 7 in the next statement is the length of "{level}". If the placeholder were
            // dropped from LOAD_HELP, find would return npos and replace would throw
            // std::out_of_range, so the two must change together.
            const size_t at = text.find("{level}");
            return text.replace(at, 7, std::to_string(PNG_LEVEL_DEFAULT));
        }
        case SAVE: return SAVE_HELP;
        case DEMO: return DEMO_HELP;
        default: return GENERAL_HELP;
    }
}

// parse fills this and hostMain reads it. bits stays 0 when --bits is absent, a value the option
// itself cannot give since it starts at 1. jobs means something only when jobsGiven is set;
// otherwise hostMain picks the number.
struct CommandLine {
    std::string command;
    std::vector<std::string> arguments;
    bool help = false, version = false;
    HostOptions options;
    int bits = 0;
    int jobs = 0;
    std::string outDir;
    bool outDirGiven = false, jobsGiven = false;
};

// Returns the exit status so that parse can report and leave in one statement. An empty command
// points the user to 'psdhost --help', while "load" points to 'psdhost help load'.
int usageError(std::ostream& err, const std::string& message, const std::string& command) {
    err << "psdhost: " << message << "\n"
        << "Try 'psdhost " << (command.empty() ? "--help" : "help " + command) << "' for more information.\n";
    return HOST_EXIT_USAGE;
}

// Takes the text only when strtol consumes it to the end: "4x" stops at x and is refused. A number
// too big for long comes back as the largest or smallest long, which the narrow ranges used here
// refuse too. value is left alone on failure.
bool parseNumber(const std::string& text, long low, long high, long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (*end != 0 || v < low || v > high) return false;
    value = v;
    return true;
}

// Applies one option with its value; false with a message.
bool applyOption(CommandLine& line, const OptionSpec& spec, const std::string& shown, const std::string& value,
                 std::string& message) {
    // The branches compare the long name from the table, so -j and --jobs share one branch, while
    // messages use the spelling the user typed. Options are applied in the order given, so of
    // --quiet and --verbose the later one wins.
    const std::string name = spec.name;
    long n = 0;
    if (name == "--help") line.help = true;
    else if (name == "--version") line.version = true;
    else if (name == "--quiet") line.options.verbosity = Verbosity::Quiet;
    else if (name == "--verbose") line.options.verbosity = Verbosity::Verbose;
    else if (name == "--progress") line.options.progress = ProgressMode::On;
    else if (name == "--no-progress") line.options.progress = ProgressMode::Off;
    else if (name == "--json") line.options.json = true;
    else if (name == "--format") {
        line.options.format = containerForName(value);
        if (line.options.format == Container::Unknown) {
            message = "'" + value + "' is not a picture format for " + shown + " (png, pnm, pam, pbm, pgm or ppm)";
            return false;
        }
    } else if (name == "--png-level") {
        if (!parseNumber(value, 0, PNG_LEVEL_MAX, n)) {
            message = shown + " takes a level from 0 to 9, not '" + value + "'";
            return false;
        }
        line.options.png.level = static_cast<int>(n);
    } else if (name == "--bits") {
        // Only the range is checked here: 16 passes as well and is handed on unchanged to hostSave
        // or hostBatch.
        if (!parseNumber(value, 1, 64, n)) {
            message = shown + " takes a depth in bits per pixel (1, 8 or 24), not '" + value + "'";
            return false;
        }
        line.bits = static_cast<int>(n);
    } else if (name == "--out-dir") {
        // "--out-dir=" reaches this point with an empty value, since parse counts the text after
        // the equals sign as given even when there is none.
        if (value.empty()) {
            message = shown + " takes a folder";
            return false;
        }
        line.outDir = value;
        line.outDirGiven = true;
    } else if (name == "--jobs") {
        // The lower bound of 1 keeps a given job count from being 0, and the upper one limits how
        // many files one command line can ask to run at once.
        if (!parseNumber(value, 1, 256, n)) {
            message = shown + " takes a number of jobs from 1 to 256, not '" + value + "'";
            return false;
        }
        line.jobs = static_cast<int>(n);
        line.jobsGiven = true;
    }
    return true;
}

// Matches whole words only, so "--verb" does not stand for --verbose. The result points into the
// constant table, which lives as long as the program; that is why parse can keep the pointer in
// its list.
const OptionSpec* findOption(const std::string& word) {
    for (const OptionSpec& spec : OPTIONS) {
        if (word == spec.name || (spec.alias && word == spec.alias)) return &spec;
    }
    return nullptr;
}

// Splits the arguments into the command, its arguments and the options;
// returns -1 when they are usable, else the exit status after a message.
int parse(int argc, char** argv, CommandLine& line, std::ostream& err) {
    // An option may stand before the command, so whether the two fit can be checked only after the
    // loop. Until then this keeps the table row and the spelling to show in a message.
    struct Given {
        const OptionSpec* spec;
        std::string shown;
    };
    std::vector<Given> given;
    std::vector<std::string> positional;
    bool optionsEnded = false;
    std::string bundled;  // the rest of a group of short flags, "-qv"
    // The index stays put while a group of flags is being taken apart. For "-qv" the first pass
    // handles -q and leaves "v" in bundled; the second builds the word "-v" from it, and only then
    // does i move to the next argument.
    for (int i = 1; i < argc || !bundled.empty(); i += bundled.empty() ? 1 : 0) {
        std::string word = bundled.empty() ? argv[i] : "-" + bundled;
        bundled.clear();
        // A lone "-" names standard input or output and so counts as an argument, not an option.
        // After "--" each later word lands here, which lets a file name begin with a dash.
        if (optionsEnded || word == "-" || word.empty() || word[0] != '-') {
            positional.push_back(word);
            continue;
        }
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        std::string value;
        bool hasValue = false, shortJoined = false;
        // The first equals sign splits the word, so "--out-dir=a=b" gives the folder "a=b". Words
        // with one dash go to the next branch, which handles its own equals sign.
        const size_t equals = word.find('=');
        if (word.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            value = word.substr(equals + 1);
            word.erase(equals);
            hasValue = true;
        } else if (word.size() > 2 && word[1] != '-') {
            // -j4 and -j=4
            shortJoined = word[2] != '=';
            // Skips the dash and letter, and the equals sign if there is one: "-j4" takes the text
            // from index 2, "-j=4" from index 3, and both give "4". The word is then cut to "-j"
            // for the lookup.
            value = word.substr(shortJoined ? 2 : 3);
            word.erase(2);
            hasValue = true;
        }
        const OptionSpec* spec = findOption(word);
        if (spec == nullptr) return usageError(err, "unknown option '" + word + "'", "");
        // A flag without a value treats the joined letters as more flags. hasValue must be cleared
        // here, or the check below would refuse "-qv" as a value given to -q. "-q=1" is not joined
        // in this sense and does get that refusal.
        if (!spec->takesValue && shortJoined) {
            // -qv: -q, then -v (and -qj4: -q, then -j4)
            bundled = value;
            hasValue = false;
        }
        // The next argument is taken whatever it looks like, so "--bits --quiet" tries "--quiet"
        // as the depth and fails there. In "-qj 4" the index still stands on the group, so the
        // step forward lands on the 4.
        if (spec->takesValue && !hasValue) {
            if (i + 1 >= argc) return usageError(err, "option '" + word + "' needs a value", "");
            value = argv[++i];
        } else if (!spec->takesValue && hasValue) {
            return usageError(err, "option '" + word + "' takes no value", "");
        }
        std::string message;
        if (!applyOption(line, *spec, word, value, message)) return usageError(err, message, "");
        given.push_back(Given{spec, word});
    }
    // The first word that is not an option is the command, wherever it stands: "--json info a.psd"
    // gives the command info with the one argument a.psd.
    if (!positional.empty()) {
        line.command = positional.front();
        line.arguments.assign(positional.begin() + 1, positional.end());
    }
    // These requests need no command, so they must leave before the check for a missing one.
    if (line.version || (line.help && line.command.empty())) return -1;
    if (line.command.empty()) return usageError(err, "no command given (info, load, save, demo or help)", "");
    const unsigned bit = commandBit(line.command);
    if (bit == 0) return usageError(err, "unknown command '" + line.command + "'", "");
    // Comes after the check of the command's name but before those of options and argument counts,
    // so "load --help" works without files while an unknown command is still reported.
    if (line.help) return -1;
    // An option fits when its mask shares a bit with the command's. "info --bits 8" gives SAVE &
    // INFO, 4 & 1 = 0, and is refused.
    for (const Given& g : given) {
        if (!(g.spec->commands & bit)) {
            return usageError(err, "option '" + g.shown + "' is not one of " + line.command + "'s", line.command);
        }
    }
    const size_t n = line.arguments.size();
    const std::string got = std::to_string(n) + (n == 1 ? " argument" : " arguments");
    if (line.jobsGiven && !line.outDirGiven) {
        return usageError(err, "-j runs files at once and needs --out-dir", line.command);
    }
    // hostMain indexes the arguments without looking at their number, so the counts enforced here
    // are what make those accesses valid. With --out-dir one file is enough; without it, load and
    // save need exactly IN and OUT.
    switch (bit) {
        case INFO:
            if (n == 0) return usageError(err, "info needs at least one FILE", "info");
            break;
        case LOAD:
        case SAVE:
            if (line.outDirGiven && n == 0) return usageError(err, line.command + " --out-dir needs FILEs", line.command);
            if (!line.outDirGiven && n != 2) {
                return usageError(err,
                                  line.command + " takes IN and OUT (or --out-dir DIR FILE...), got " + got,
                                  line.command);
            }
            break;
        case DEMO:
            if (n > 1) return usageError(err, "demo takes at most one folder, got " + got, "demo");
            break;
        case HELP:
            // The count is tested first, so the argument is read only when there is exactly one.
            if (n > 1 || (n == 1 && (commandBit(line.arguments[0]) == 0))) {
                return usageError(err, "help takes one command: info, load, save or demo", "");
            }
            break;
        default: break;
    }
    // Below the exit statuses, so hostMain can tell "go on" from a status by its sign.
    return -1;
}

}  // namespace

// Turns an exception from work into a message and a failed status, and passes work's own status
// through otherwise. bad_alloc has to be caught before std::exception, its base class, or its own
// message would not be reached.
int runGuarded(const char* who, std::ostream& err, const std::function<int()>& work) {
    try {
        return work();
    } catch (const std::bad_alloc&) {
        err << who << ": out of memory\n";
    } catch (const std::exception& e) {
        err << who << ": " << e.what() << "\n";
    } catch (...) {
        err << who << ": stopped by an unexpected failure\n";
    }
    return HOST_EXIT_FAILED;
}

// Runs parse, then answers version and help before the filter module is opened, so both work when
// the module cannot be loaded. The other commands share one open module, passed to the function
// that does the work and closed afterwards.
int hostMain(int argc, char** argv, std::ostream& out, std::ostream& err) {
    CommandLine line;
    const int status = parse(argc, argv, line, err);
    if (status >= 0) return status;
    if (line.version) {
        out << "psdhost " << PSDFILTER_VERSION_STRING << "\n";
        return HOST_EXIT_OK;
    }
    if (line.help || line.command == "help") {
        // "help load" and "load --help" both give the topic "load". A bare "help" or "--help"
        // gives an empty topic, for which commandBit returns 0 and helpFor the general text.
        const std::string topic = line.command == "help" ? (line.arguments.empty() ? "" : line.arguments[0]) : line.command;
        out << helpFor(commandBit(topic));
        if (!pngSupported()) out << "(this psdhost is built without PNG support: PNM only)\n";
        return HOST_EXIT_OK;
    }

    installSignalCleanup();
    FilterModule module;
    std::string error;
    // The empty path asks for the default module location.
    if (!filterModuleOpen(module, "", error)) {
        err << "psdhost: " << error << "\n";
        return HOST_EXIT_FAILED;
    }
    const HostOptions& o = line.options;
    int result = HOST_EXIT_USAGE;
    if (line.command == "info") {
        result = hostInfo(module, line.arguments, out, err, o);
    } else if (line.command == "demo") {
        result = hostDemo(module, line.arguments.empty() ? "psdhost-demo" : line.arguments[0], out, err);
    } else if (line.outDirGiven) {
        // Only load and save get here, since parse refuses --out-dir for the other commands.
        // hardware_concurrency may return 0 when the number is unknown, so the count falls back to
        // one job.
        const unsigned cores = std::thread::hardware_concurrency();
        const int jobs = line.jobsGiven ? line.jobs : static_cast<int>(cores ? cores : 1);
        result = hostBatch(module, line.command == "load" ? BatchCommand::Load : BatchCommand::Save, line.arguments,
                           line.outDir, line.bits, jobs, out, err, o);
    } else if (line.command == "load") {
        result = hostLoad(module, line.arguments[0], line.arguments[1], out, err, o);
    } else {
        result = hostSave(module, line.arguments[0], line.arguments[1], line.bits, out, err, o);
    }
    filterModuleClose(module);
    return result;
}
