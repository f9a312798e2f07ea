// Re-entrant tokenizer: the caller keeps the position between calls.
#include <cstring>

#include "kiv_strings.h"

extern "C" KIV_DECLARE(char *) kiv_strtok(char *str, const char *sep, char **last) {
    if (str == nullptr) {
        str = *last;
    }
    str += std::strspn(str, sep);
    if (*str == '\0') {
        // *last keeps pointing where it did, so further calls stay at the end.
        return nullptr;
    }
    char *token = str;
    char *end = token + 1 + std::strcspn(token + 1, sep);
    if (*end != '\0') {
        *end++ = '\0';
    }
    *last = end;
    return token;
}
