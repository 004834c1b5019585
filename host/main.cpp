// Reference host: drives the filter module as an imaging host does. No
// failure ends in an uncaught exception: it is a message and exit 1.
#include <iostream>

#include "host_commands.h"

int main(int argc, char** argv) {
    return runGuarded("psdhost", std::cerr, [&] { return hostMain(argc, argv, std::cout, std::cerr); });
}
