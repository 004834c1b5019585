// Calling conventions and symbol visibility at the module boundary.
//
// On 32-bit Windows the exported entry points and kernel services 134, 147,
// 185, 186, 187, 203 and 208 are stdcall; kernel services 217 to 221 and
// every host callback are cdecl. Elsewhere there is one C convention.
#pragma once

#if defined(_WIN32) && defined(__i386__)
#define FLT_STDCALL __attribute__((stdcall))
#define FLT_CDECL __attribute__((cdecl))
#else
#define FLT_STDCALL
#define FLT_CDECL
#endif

// Windows exports come from the module-definition files (ordinals); on ELF
// targets the entry points are the only symbols with default visibility.
#if defined(_WIN32)
#define FLT_VISIBLE
#else
#define FLT_VISIBLE __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define FLT_EXTERN_C extern "C"
#else
#define FLT_EXTERN_C
#endif
