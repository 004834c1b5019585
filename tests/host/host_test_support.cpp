/*
 * Calls the host's commands with a fresh pair of string streams each, so a test gets the status
 * together with that run's own output and error text. Single values are then picked out of the
 * output by label. Apart from that, header numbers are read straight from a PSD file's bytes, and
 * file descriptions are built from chosen ones.
 */
#include "host_test_support.h"

HostRun runInfo(const std::string& path) {
    std::ostringstream out, err;
    const int status = hostInfo(filterModule(), path, out, err);
    return HostRun{status, out.str(), err.str()};
}

HostRun runLoad(const std::string& psd, const std::string& picture) {
    std::ostringstream out, err;
    const int status = hostLoad(filterModule(), psd, picture, out, err);
    return HostRun{status, out.str(), err.str()};
}

HostRun runSave(const std::string& picture, const std::string& psd, int bits) {
    std::ostringstream out, err;
    const int status = hostSave(filterModule(), picture, psd, bits, out, err);
    return HostRun{status, out.str(), err.str()};
}

HostRun runCommandLine(const std::vector<std::string>& args) {
    std::vector<std::string> words{"psdhost"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into words, so they are taken only when it no longer grows, which could
    // move the strings.
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    std::ostringstream out, err;
    const int status = hostMain(static_cast<int>(words.size()), argv.data(), out, err);
    return HostRun{status, out.str(), err.str()};
}

// The label must start the line and be followed by a space: "width   640" gives "640" for "width".
std::string infoField(const std::string& out, const std::string& label) {
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, label.size(), label) == 0 && line.size() > label.size() && line[label.size()] == ' ') {
            const size_t value = line.find_first_not_of(' ', label.size());
            return value == std::string::npos ? std::string() : line.substr(value);
        }
    }
    return "(no " + label + ")";
}

PsdFacts psdFacts(const Bytes& f) {
    PsdFacts facts;
    // The numbers are big-endian within the first 26 bytes; a shorter file leaves the defaults, -1
    // and 0.
    if (f.size() < 26) return facts;
    facts.channels = (f[12] << 8) | f[13];
    facts.rows = (uint32_t(f[14]) << 24) | (uint32_t(f[15]) << 16) | (uint32_t(f[16]) << 8) | f[17];
    facts.columns = (uint32_t(f[18]) << 24) | (uint32_t(f[19]) << 16) | (uint32_t(f[20]) << 8) | f[21];
    facts.depth = (f[22] << 8) | f[23];
    facts.mode = (f[24] << 8) | f[25];
    return facts;
}

PsdFile psdWith(uint16_t mode, uint16_t channels, uint16_t depth, uint32_t columns, uint32_t rows,
                uint16_t compression) {
    PsdFile f;
    f.mode = mode;
    f.channels = channels;
    f.depth = depth;
    f.columns = columns;
    f.rows = rows;
    f.compression = compression;
    return f;
}
