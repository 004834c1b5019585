// Reference host: drives the filter module as an imaging host does.
#include <iostream>

#include "host_commands.h"

int main(int argc, char** argv) { return hostMain(argc, argv, std::cout, std::cerr); }
