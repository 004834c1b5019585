// Loads the filter module at run time, as a host does: by ordinal from the
// Windows DLL, by name from the ELF shared library.
#pragma once

#include <string>

#include "../interface/filter.h"

struct FilterModule {
    void* library = nullptr;
    FltInfoFn info = nullptr;
    FltLoadFn load = nullptr;
    FltSaveFn save = nullptr;
};

// The module's file name next to the running program.
std::string filterModuleDefaultPath();

// Loads the module at path (the default path when empty) and resolves the
// three entry points. On failure returns false and says why in error.
bool filterModuleOpen(FilterModule& module, const std::string& path, std::string& error);

void filterModuleClose(FilterModule& module);

// Resolves an export by name (for checks that the names are exported too).
void* filterModuleSymbol(const FilterModule& module, const char* name);
