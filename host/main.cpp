// Reference host: drives the filter module as an imaging host does. No
// failure ends in an uncaught exception: it is a message and exit 1.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "host_commands.h"

int main(int argc, char** argv) {
    int status = runGuarded("psdhost", std::cerr, [&] { return hostMain(argc, argv, std::cout, std::cerr); });
    // A report that never reached standard output (a full disk, a closed
    // pipe) is a failure, as with any other output.
    // The reason is the system's when this last flush is the write it
    // refused; an earlier refusal left only the stream's error mark.
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int reason = errno;
    if (!flushed || std::ferror(stdout) || !std::cout) {
        std::cerr << "psdhost: cannot write standard output"
                  << (!flushed && reason ? std::string(": ") + std::strerror(reason) : std::string()) << "\n";
        if (status == HOST_EXIT_OK) status = HOST_EXIT_FAILED;
    }
    return status;
}
