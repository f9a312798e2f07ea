// Search-path lists and the file-name encoding.
#include <cstring>

#include "kiv_filepath.h"
#include "kiv_strings.h"

extern "C" KIV_DECLARE(kiv_status_t)
    kiv_filepath_list_split_impl(kiv_array_header_t **pathelts, const char *liststr, char separator,
                                 kiv_pool_t *pool) {
    char *path = kiv_pstrdup(pool, liststr != nullptr ? liststr : "");
    if (path == nullptr) {
        return KIV_ENOMEM;
    }
    // Separators plus one bounds the number of elements; the count cannot
    // overflow an int before the string's own length would.
    int nelts = 1;
    for (const char *p = path; *p != '\0'; ++p) {
        nelts += *p == separator;
    }
    kiv_array_header_t *elts = kiv_array_make(pool, nelts, static_cast<int>(sizeof(char *)));
    if (elts == nullptr) {
        return KIV_ENOMEM;
    }
    const char seps[2] = {separator, '\0'};
    char *last = nullptr;
    for (char *tok = kiv_strtok(path, seps, &last); tok != nullptr; tok = kiv_strtok(nullptr, seps, &last)) {
        if (*tok == '\0') {
            continue;
        }
        char **slot = static_cast<char **>(kiv_array_push(elts));
        if (slot == nullptr) {
            return KIV_ENOMEM;
        }
        *slot = tok;
    }
    *pathelts = elts;
    return KIV_SUCCESS;
}

extern "C" KIV_DECLARE(kiv_status_t)
    kiv_filepath_list_merge_impl(char **liststr, kiv_array_header_t *pathelts, char separator,
                                 kiv_pool_t *pool) {
    if (pathelts->elt_size != static_cast<int>(sizeof(char *))) {
        return KIV_EINVAL;
    }
    char **elts = reinterpret_cast<char **>(pathelts->elts);
    kiv_size_t total = 0;
    for (int i = 0; i < pathelts->nelts; ++i) {
        const kiv_size_t len = elts[i] != nullptr ? std::strlen(elts[i]) : 0;
        if (len > static_cast<kiv_size_t>(-1) - total) {
            return KIV_ENOMEM;
        }
        total += len;
    }
    if (total == 0) {
        *liststr = nullptr;
        return KIV_SUCCESS;
    }
    // One separator per element after the first and a terminator.
    const auto extra = static_cast<kiv_size_t>(pathelts->nelts);
    if (extra > static_cast<kiv_size_t>(-1) - total) {
        return KIV_ENOMEM;
    }
    char *list = static_cast<char *>(kiv_palloc(pool, total + extra));
    if (list == nullptr) {
        return KIV_ENOMEM;
    }
    char *out = list;
    for (int i = 0; i < pathelts->nelts; ++i) {
        if (elts[i] == nullptr || elts[i][0] == '\0') {
            continue;
        }
        if (i > 0) {
            *out++ = separator;
        }
        const kiv_size_t len = std::strlen(elts[i]);
        std::memcpy(out, elts[i], len);
        out += len;
    }
    *out = '\0';
    *liststr = list;
    return KIV_SUCCESS;
}

extern "C" KIV_DECLARE(kiv_status_t)
    kiv_filepath_list_split(kiv_array_header_t **pathelts, const char *liststr, kiv_pool_t *pool) {
    return kiv_filepath_list_split_impl(pathelts, liststr, ';', pool);
}

extern "C" KIV_DECLARE(kiv_status_t)
    kiv_filepath_list_merge(char **liststr, kiv_array_header_t *pathelts, kiv_pool_t *pool) {
    return kiv_filepath_list_merge_impl(liststr, pathelts, ';', pool);
}

extern "C" KIV_DECLARE(kiv_status_t) kiv_filepath_encoding(int *style, kiv_pool_t *) {
    *style = KIV_FILEPATH_ENCODING_UTF8;
    return KIV_SUCCESS;
}
