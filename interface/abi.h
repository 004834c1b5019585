/* Calling conventions, symbol visibility and layout checks at the module
 * boundary, for C (C99 and later) and C++ (C++11 and later).
 *
 * On 32-bit Windows the exported entry points and kernel services 134, 147,
 * 185, 186, 187, 203 and 208 are stdcall; kernel services 217 to 221 and
 * every host callback are cdecl. Elsewhere there is one C convention. */
#pragma once

#if defined(_WIN32) && defined(__i386__)
#define FLT_STDCALL __attribute__((stdcall))
#define FLT_CDECL __attribute__((cdecl))
#else
#define FLT_STDCALL
#define FLT_CDECL
#endif

/* Windows exports come from the module-definition files (ordinals); on ELF
 * targets the entry points are the only symbols with default visibility. */
#if defined(_WIN32)
#define FLT_VISIBLE
#else
#define FLT_VISIBLE __attribute__((visibility("default")))
#endif

/* FLT_EXTERN_C prefixes one declaration or opens a braced block in C++;
 * FLT_BEGIN_DECLS and FLT_END_DECLS bracket declarations in both languages. */
#ifdef __cplusplus
#define FLT_EXTERN_C extern "C"
#define FLT_BEGIN_DECLS extern "C" {
#define FLT_END_DECLS }
#else
#define FLT_EXTERN_C
#define FLT_BEGIN_DECLS
#define FLT_END_DECLS
#endif

/* A compile-time check of the record layout; name is an identifier that
 * says what is checked. */
#if defined(__cplusplus)
#define FLT_LAYOUT_ASSERT(name, condition) static_assert(condition, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define FLT_LAYOUT_ASSERT(name, condition) _Static_assert(condition, #name)
#else
#define FLT_LAYOUT_ASSERT(name, condition) typedef char fltLayoutAssert_##name[(condition) ? 1 : -1]
#endif
