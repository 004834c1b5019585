// psdhost info: the module's description of each file (fltInfo), the
// header facts the host reads itself, and whether the file loads.
#include <cstdio>

#include "host_commands.h"
#include "host_common.h"
#include "host_files.h"
#include "psd_header.h"

namespace {

// Holds one path's outcome for both printers. A file counts as described when opened is true and
// result is FLT_OK; result keeps its initial 0 for an unreadable file, so it must not be read
// without opened.
struct Description {
    std::string file;
    bool opened = false;       // the host could read the file
    int32_t result = 0;        // fltInfo's result
    std::string error;         // why the file is not described, or empty
    ImageInfo info{};
    bool factsRead = false;
    PsdFacts facts;
    bool loadable = false;
    std::string why;           // why it does not load, or empty
};

// Gathers the host's own header facts and the module's description separately, so that a file the
// module refuses can still be explained by what its header says.
Description describe(const FilterModule& module, const std::string& path) {
    Description d;
    d.file = path;
    // The spool must outlive both reads below, because input may name the file it holds.
    TemporaryFile spool;
    std::string input;
    if (!readableInput(path, spool, input, d.error)) return d;
    d.opened = true;
    std::string factsError;
    d.factsRead = readPsdFacts(input, d.facts, factsError);
    // This reason survives to the end: planLoad, which also writes why, is skipped when the facts
    // were not read.
    if (!d.factsRead) d.why = factsError;
    d.result = describeFile(module, input, d.info);
    LoadPlan plan;
    // Only whether a plan can be made, and the reason if not, matters here; the plan itself is
    // dropped.
    const bool planned = d.factsRead && planLoad(d.facts, plan, d.why);
    if (d.result != FLT_OK) {
        // From here to the end of the block this string hides the module parameter, so calls into
        // the module have to come before it.
        const std::string module = resultText(d.result, "");
        const std::string reason = d.factsRead ? d.why : factsError;
        // With reason "A" and module text "B" the error reads "A (B)"; with no reason it is just
        // "B".
        d.error = reason.empty() ? module : reason + " (" + module + ")";
        return d;
    }
    // Reached only after a successful description, so a file the module refuses stays not loadable
    // even if planLoad accepted its facts.
    d.loadable = planned;
    return d;
}

std::string jsonString(const std::string& s) {
    std::string o = "\"";
    for (const char ch : s) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the control
        // character test; as unsigned they go through unchanged, which keeps UTF-8 whole.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            o += '\\';
            o += ch;
        } else if (c < 0x20) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", c);
            o += hex;
        } else {
            o += ch;
        }
    }
    return o + "\"";
}

// Expects json to be encoded already. Callers build it even when present is false, so the
// expression passed must be valid in both cases.
std::string jsonOrNull(bool present, const std::string& json) { return present ? json : "null"; }

// Writes one object on one line with the same keys for every file; values that are not known
// become null rather than being left out.
void printJson(const Description& d, std::ostream& out) {
    const bool described = d.opened && d.result == FLT_OK;
    // The header's numbers mean nothing in a file that is no PSD file.
    const bool facts = d.factsRead && d.facts.signature;
    // A null name, for an unopened file or a result without a name, must not reach jsonString,
    // which would build a std::string from it.
    const char* name = d.opened ? resultName(d.result) : nullptr;
    out << "{\"file\":" << jsonString(d.file) << ",\"ok\":" << (described ? "true" : "false")
        << ",\"result\":" << jsonOrNull(name != nullptr, name ? jsonString(name) : "")
        << ",\"error\":" << jsonOrNull(!described, jsonString(d.error))
        << ",\"width\":" << jsonOrNull(described, std::to_string(d.info.width))
        << ",\"height\":" << jsonOrNull(described, std::to_string(d.info.height))
        << ",\"bitsPerPixel\":" << jsonOrNull(described, std::to_string(d.info.bitsPerPixel))
        << ",\"imageSize\":" << jsonOrNull(described, std::to_string(d.info.imageSize))
        << ",\"compression\":"
        << jsonOrNull(facts && d.facts.hasCompression, jsonString(psdCompressionName(d.facts.compression)))
        << ",\"compressionWord\":" << jsonOrNull(facts && d.facts.hasCompression, std::to_string(d.facts.compression))
        << ",\"moduleCompression\":"
        << jsonOrNull(described, jsonString(d.info.compression[0] ? d.info.compression : "none"))
        << ",\"mode\":" << jsonOrNull(facts, jsonString(psdModeName(d.facts.mode)))
        << ",\"modeNumber\":" << jsonOrNull(facts, std::to_string(d.facts.mode))
        << ",\"channels\":" << jsonOrNull(facts, std::to_string(d.facts.channels))
        << ",\"depth\":" << jsonOrNull(facts, std::to_string(d.facts.depth))
        << ",\"loadable\":" << (d.loadable ? "true" : "false")
        << ",\"why\":" << jsonOrNull(!d.why.empty(), jsonString(d.why)) << "}\n";
}

// Expects a described file, since it prints the module's fields without checking the result.
void printText(const Description& d, std::ostream& out) {
    const ImageInfo& i = d.info;
    const PsdFacts& f = d.facts;
    out << "file            " << d.file << "\n"
        << "format          " << i.format << "\n"
        << "width           " << i.width << "\n"
        << "height          " << i.height << "\n"
        << "bits per pixel  " << i.bitsPerPixel << "\n"
        << "image size      " << i.imageSize << "\n"
        << "compression     " << (i.compression[0] ? i.compression : "none") << "\n"
        << "fixed values    " << i.fixedValue1 << " " << i.fixedValue2 << " " << i.fixedValue3 << "\n";
    // Without header facts these lines are left out, and the loadable line below gives the reason.
    if (d.factsRead) {
        out << "colour mode     " << psdModeName(f.mode) << " (" << f.mode << ")\n"
            << "channels        " << f.channels << "\n"
            << "depth           " << f.depth << (f.depth == 1 ? " bit" : " bits") << " per channel\n";
        if (f.hasCompression) {
            out << "image data      " << psdCompressionName(f.compression) << " (compression word " << f.compression
                << ")\n";
        }
    }
    out << "loadable        " << (d.loadable ? "yes" : "no: " + d.why) << "\n";
}

}  // namespace

// Handles the paths one by one; a failure is counted and the rest still run, so one bad file among
// many is enough for HOST_EXIT_FAILED.
int hostInfo(const FilterModule& module, const std::vector<std::string>& paths, std::ostream& out, std::ostream& err,
             const HostOptions& options) {
    int failed = 0;
    bool first = true;
    for (const std::string& path : paths) {
        const Description d = describe(module, path);
        const bool described = d.opened && d.result == FLT_OK;
        if (!described) ++failed;
        // JSON output comes before the other choices: failed files get an object on out instead of
        // a message on err, and Quiet does not silence it.
        if (options.json) {
            printJson(d, out);
            continue;
        }
        if (!described) {
            // An unopened file's error is printed without the path prefix.
            err << "info: " << (d.opened ? (path == "-" ? "standard input" : path) + ": " : "") << d.error << "\n";
            continue;
        }
        // Quiet drops only the descriptions; failures have been reported above by now.
        if (options.verbosity == Verbosity::Quiet) continue;
        if (!first) out << "\n";
        // Cleared only once a description is printed, so failed files ahead of it cause no leading
        // blank line.
        first = false;
        printText(d, out);
    }
    return failed ? HOST_EXIT_FAILED : HOST_EXIT_OK;
}
