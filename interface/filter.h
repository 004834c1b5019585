/* The module's entry points, as a host calls them. */
#pragma once

#include "abi.h"
#include "host_records.h"
#include "requests.h"
#include "results.h"

FLT_BEGIN_DECLS
FLT_VISIBLE int32_t FLT_STDCALL fltInfo(InfoRequest* request);
FLT_VISIBLE int32_t FLT_STDCALL fltLoad(LoadRequest* request);
FLT_VISIBLE int32_t FLT_STDCALL fltSave(SaveRequest* request);
FLT_END_DECLS

/* Pointer types for hosts that resolve the entry points at run time. */
typedef int32_t(FLT_STDCALL* FltInfoFn)(InfoRequest* request);
typedef int32_t(FLT_STDCALL* FltLoadFn)(LoadRequest* request);
typedef int32_t(FLT_STDCALL* FltSaveFn)(SaveRequest* request);

/* Export ordinals of the Windows module. */
#define FLT_ORDINAL_DLLMAIN 1
#define FLT_ORDINAL_INFO 100
#define FLT_ORDINAL_LOAD 101
#define FLT_ORDINAL_SAVE 102
