#include "../interface/filter.h"

FLT_EXTERN_C FLT_VISIBLE int32_t FLT_STDCALL fltLoad(LoadRequest*) { return FLT_ERR_DEPTH; }
