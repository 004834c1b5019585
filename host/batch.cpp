// psdhost load|save --out-dir DIR FILE...: many conversions, several at
// once, each reported with its file's name; failures do not stop the rest.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "host_commands.h"
#include "host_files.h"
#include "optional_thread.h"
#include "psd_header.h"

namespace {

std::string stemOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = base.find_last_of('.');
    if (dot != std::string::npos && dot > 0) base.erase(dot);
    return base;
}

// The extension of a load's output: the container's, or for PNM the kind
// that fits the file (.pnm when the file cannot be planned; the load then
// says why).
std::string loadExtension(const std::string& psd, Container container) {
    if (container != Container::Pnm) return containerExtension(container);
    PsdFacts facts;
    LoadPlan plan;
    std::string why;
    if (!readPsdFacts(psd, facts, why) || !planLoad(facts, plan, why)) return "pnm";
    return containerExtension(resolveContainer(container, plan.kind));
}

struct BatchItem {
    std::string input;
    std::string output;
    std::string refusal;  // set when the file is not converted at all
};

}  // namespace

int hostBatch(const FilterModule& module, BatchCommand command, const std::vector<std::string>& files,
              const std::string& outDir, int bits, int jobs, std::ostream& out, std::ostream& err,
              const HostOptions& options) {
    const char* verb = command == BatchCommand::Load ? "load" : "save";
    const PathKind dirKind = pathKind(outDir);
    if (dirKind == PathKind::Missing) {
        std::error_code ec;
        std::filesystem::create_directories(outDir, ec);
        if (ec) {
            err << verb << ": cannot make the folder " << outDir << ": " << ec.message() << "\n";
            return HOST_EXIT_FAILED;
        }
    } else if (dirKind != PathKind::Directory) {
        err << verb << ": " << outDir << " is not a directory\n";
        return HOST_EXIT_FAILED;
    }
    const Container container = options.format != Container::Unknown ? options.format : Container::Pnm;
    if (command == BatchCommand::Load && container == Container::Png && !pngSupported()) {
        err << verb << ": " << noPngMessage() << "\n";
        return HOST_EXIT_FAILED;
    }

    std::vector<BatchItem> items;
    std::map<std::string, std::string> taken;  // output -> the input that writes it
    const std::string folder = outDir.back() == '/' || outDir.back() == '\\' ? outDir : outDir + "/";
    for (const std::string& file : files) {
        BatchItem item;
        item.input = file;
        const std::string ext = command == BatchCommand::Load ? loadExtension(file, container) : "psd";
        item.output = folder + stemOf(file) + "." + ext;
        if (file == "-") {
            item.refusal = "standard input is not read in a batch";
        } else if (taken.count(item.output)) {
            item.refusal = "its output " + item.output + " is that of " + taken[item.output] + " too";
        } else {
            taken[item.output] = file;
        }
        items.push_back(item);
    }

    HostOptions each = options;
    each.progress = ProgressMode::Off;
    // The cores are shared between the files at once and the PNG threads
    // of each.
    const size_t threads = std::max<size_t>(1, std::min<size_t>(static_cast<size_t>(jobs), items.size()));
    if (each.png.threads == 0) {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        each.png.threads = static_cast<unsigned>(std::max<size_t>(1, cores / threads));
    }
    if (command == BatchCommand::Load) each.format = container == Container::Pnm ? Container::Unknown : container;
    Progress progress(err, progressWanted(options.progress) && options.verbosity != Verbosity::Quiet,
                      std::string(verb), items.size(), "files");
    std::mutex lock;
    std::atomic<size_t> next{0};
    size_t done = 0, failed = 0;
    auto worker = [&]() {
        for (size_t i = next++; i < items.size(); i = next++) {
            const BatchItem& item = items[i];
            std::ostringstream itemOut, itemErr;
            int status = HOST_EXIT_FAILED;
            if (item.refusal.empty()) {
                // A failure of one file, whatever it is, leaves the others going.
                status = runGuarded(verb, itemErr, [&] {
                    return command == BatchCommand::Load
                               ? hostLoad(module, item.input, item.output, itemOut, itemErr, each)
                               : hostSave(module, item.input, item.output, bits, itemOut, itemErr, each);
                });
            } else {
                itemErr << verb << ": " << item.input << ": not converted: " << item.refusal << "\n";
            }
            std::lock_guard<std::mutex> guard(lock);
            ++done;
            if (status != HOST_EXIT_OK) ++failed;
            // Every failure names its file: after the command's own word,
            // as a single conversion's messages do.
            std::string messages = itemErr.str();
            if (status != HOST_EXIT_OK && messages.find(item.input) == std::string::npos) {
                const std::string word = std::string(verb) + ": ";
                const size_t at = messages.compare(0, word.size(), word) == 0 ? word.size() : 0;
                messages.insert(at, item.input + ": ");
            }
            err << messages;
            out << itemOut.str();
            progress.update(done);
        }
    };
    std::vector<std::thread> pool;
    for (size_t t = 1; t < threads; ++t) {
        std::thread thread = threadIfPossible(worker);
        if (!thread.joinable()) break;  // go on with the threads there are
        pool.push_back(std::move(thread));
    }
    worker();
    for (std::thread& t : pool) t.join();
    progress.finish();

    const std::string summary = std::to_string(done - failed) + " converted, " + std::to_string(failed) + " failed";
    if (options.verbosity != Verbosity::Quiet) {
        out << verb << ": " << summary << "\n";
    } else if (failed) {
        err << verb << ": " << summary << "\n";
    }
    return failed ? HOST_EXIT_FAILED : HOST_EXIT_OK;
}
