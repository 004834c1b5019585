// Zero-terminated text copies into host records and file blocks. The Windows
// module uses the system's lstrcpyA, as the host expects of it.
#pragma once

#if defined(_WIN32)
#include <windows.h>
inline void fltCopyText(char* destination, const char* source) { lstrcpyA(destination, source); }
#else
#include <string.h>
inline void fltCopyText(char* destination, const char* source) { strcpy(destination, source); }
#endif
