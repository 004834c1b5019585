// The module's entry points, as a host calls them.
#pragma once

#include "abi.h"
#include "host_records.h"
#include "requests.h"
#include "results.h"

FLT_EXTERN_C {
FLT_VISIBLE int32_t FLT_STDCALL fltInfo(InfoRequest* request);
FLT_VISIBLE int32_t FLT_STDCALL fltLoad(LoadRequest* request);
FLT_VISIBLE int32_t FLT_STDCALL fltSave(SaveRequest* request);
}

// Pointer types for hosts that resolve the entry points at run time.
typedef int32_t(FLT_STDCALL* FltInfoFn)(InfoRequest* request);
typedef int32_t(FLT_STDCALL* FltLoadFn)(LoadRequest* request);
typedef int32_t(FLT_STDCALL* FltSaveFn)(SaveRequest* request);

// Export ordinals of the Windows module.
constexpr int FLT_ORDINAL_DLLMAIN = 1;
constexpr int FLT_ORDINAL_INFO = 100;
constexpr int FLT_ORDINAL_LOAD = 101;
constexpr int FLT_ORDINAL_SAVE = 102;
