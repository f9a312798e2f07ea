// Native stand-in: there is no Windows message table, so every Windows error
// number takes the library's fallback texts.
#include "internal/platform.h"

namespace kiv {

std::size_t system_message(unsigned long, char *, std::size_t) noexcept {
    return 0;
}

}  // namespace kiv
