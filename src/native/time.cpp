// Native stand-in for the current time (the hash tables' seed uses it).
#include <chrono>

#include "kiv_time.h"

extern "C" kiv_time_t kiv_time_now(void) {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}
