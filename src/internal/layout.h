// Checks of the layout of records that callers and tests rely on: field
// offsets and sizes as the 32-bit DLL has them.
#pragma once

// KIV_LAYOUT32(condition): a compile-time check of the layout on the 32-bit
// target, where pointers have 4 bytes and callers of the DLL see exactly
// these offsets and sizes. It checks nothing where pointers are wider (the
// native sanitizer build), whose layouts differ by design. A fact that holds
// at every width (an offset counted in pointers) is a plain static_assert.
#define KIV_LAYOUT32(...) static_assert(sizeof(void *) != 4 || (__VA_ARGS__), "32-bit layout: " #__VA_ARGS__)
