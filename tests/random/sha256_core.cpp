// The library is linked here as a DLL, which keeps the SHA-256 core to
// itself. This program takes its own copy of the same source, so that the
// tests can call the core directly and choose its compression code; the
// hash object tests go through the DLL's copy.
#include "random/sha256_pure.cpp"
