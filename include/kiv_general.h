/** @file
 * kiv: basic types and the export macros shared by every public header. */
#ifndef KIV_GENERAL_H
#define KIV_GENERAL_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* KIV_DECLARE(type) marks an exported function, KIV_DECLARE_NONSTD(type) an
 * exported function with a variable argument list, KIV_DECLARE_DATA an
 * exported data item. Every exported name is cdecl and undecorated.
 * Define KIV_DECLARE_STATIC when linking the library's objects directly. */
#if defined(KIV_DECLARE_STATIC) || !defined(_WIN32)
#define KIV_DECLARE(type) type
#define KIV_DECLARE_NONSTD(type) type
#define KIV_DECLARE_DATA
#elif defined(KIV_DECLARE_EXPORT)
#define KIV_DECLARE(type) __declspec(dllexport) type
#define KIV_DECLARE_NONSTD(type) __declspec(dllexport) type
#define KIV_DECLARE_DATA __declspec(dllexport)
#else
#define KIV_DECLARE(type) __declspec(dllimport) type
#define KIV_DECLARE_NONSTD(type) __declspec(dllimport) type
#define KIV_DECLARE_DATA __declspec(dllimport)
#endif

/* KIV_PRINTF_FORMAT(f, a) on a formatting function lets GCC and clang
 * check its arguments against the format (parameter f) as printf's: the
 * C99 size modifiers and the "%p" conversions of the library (one pointer
 * each) are understood. The library's own "I64" prefix is read by GCC as a
 * flag and a width and warns against a 64-bit argument: write "ll", or
 * define KIV_NO_FORMAT_CHECK before the first kiv header to turn the
 * checks off. Under -Wpedantic both compilers want the argument of every
 * "%p" conversion as a void pointer. */
#if defined(KIV_NO_FORMAT_CHECK) || !defined(__GNUC__)
#define KIV_PRINTF_FORMAT(f, a)
#elif defined(__clang__)
#define KIV_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#else
#define KIV_PRINTF_FORMAT(f, a) __attribute__((format(gnu_printf, f, a)))
#endif

typedef size_t kiv_size_t;     /* unsigned, 32 bits on this platform */
typedef ptrdiff_t kiv_ssize_t; /* signed, 32 bits on this platform */
typedef int kiv_int32_t;
typedef unsigned int kiv_uint32_t;
typedef short kiv_int16_t;
typedef unsigned short kiv_uint16_t;
typedef long long kiv_int64_t;
typedef unsigned long long kiv_uint64_t;
typedef kiv_int64_t kiv_off_t;     /* file offset, signed 64 bits */
typedef unsigned short kiv_port_t; /* port number in host order */
typedef unsigned char kiv_byte_t;

/** One element of a gather operation: `len` bytes starting at `base`. */
typedef struct kiv_iovec_t {
    void *base;
    kiv_size_t len;
} kiv_iovec_t;

/** Opaque records shared by several families; declared once here because C99
 * does not allow a typedef to be repeated. */
typedef struct kiv_pool_t kiv_pool_t;
typedef struct kiv_allocator_t kiv_allocator_t;
typedef struct kiv_thread_mutex_t kiv_thread_mutex_t;
typedef struct kiv_file_t kiv_file_t;

/** A user or group identity: on this platform a security identifier, held in
 * memory owned by whoever produced it (a pool). */
typedef void *kiv_uid_t;
typedef void *kiv_gid_t;

/** Boolean-ish results of the interface are plain ints: 1 true, 0 false. */
#define KIV_TRUE 1
#define KIV_FALSE 0

#ifdef __cplusplus
}
#endif

#endif /* KIV_GENERAL_H */
