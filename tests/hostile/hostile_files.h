// The hostile-input table: crafted PSD files by category, each with the
// class its load must end in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hostile_model.h"

// How the host sets up the bitmap for the load whose class is declared.
enum class Sizing {
    FromInfo,  // as fltInfo describes the file, rows padded to 4 bytes
    Forced24,  // 24 bits per pixel, the header's rows and columns
    Given,     // the case's own numbers
};

// A declared class: a result code; FLT_OK means every row equals the model's.
// kByModel: the file is garbage by design (a length that lands inside other
// data); only the model says how it ends.
constexpr int32_t kByModel = INT32_MIN;

struct HostileCase {
    std::string category;
    std::string name;
    ModelBytes bytes;
    int32_t expect;
    Sizing setup;
    HostSetup given{};
};

std::vector<HostileCase> hostileCases();

// The categories, in table order.
std::vector<std::string> hostileCategories();

// The host setup of a case for one way of sizing; false when a host would
// not load the file that way (it bounds what it accepts: at most
// kHostMaxRows rows and kModelBlockLimit bytes a line).
constexpr int32_t kHostMaxRows = 1 << 16;
bool hostSetupFor(const HostileCase& c, Sizing setup, HostSetup& out);
