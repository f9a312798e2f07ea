// The system's code pages as "CP" texts.
#include "internal/win.h"

#include "kiv_format.h"
#include "kiv_start.h"

extern "C" {

KIV_DECLARE(const char *) kiv_os_default_encoding(kiv_pool_t *pool) {
    return kiv_psprintf(pool, "CP%u", GetACP());
}

KIV_DECLARE(const char *) kiv_os_locale_encoding(kiv_pool_t *pool) {
    const LCID locale = GetThreadLocale();
    // The size asked first includes the terminator.
    const int n = GetLocaleInfoA(locale, LOCALE_IDEFAULTANSICODEPAGE, nullptr, 0);
    if (n > 0) {
        // Two extra bytes make room for the prefix: for "1252" n is 5, so the 7 bytes hold
        // "CP1252" and its terminator.
        auto *text = static_cast<char *>(kiv_palloc(pool, static_cast<kiv_size_t>(n) + 2));
        if (text == nullptr) {
            return nullptr;
        }
        // The digits land after the two prefix bytes, so nothing has to move. If this second query
        // fails, control falls through to the system-wide code page.
        if (GetLocaleInfoA(locale, LOCALE_IDEFAULTANSICODEPAGE, text + 2, n) > 0) {
            text[0] = 'C';
            text[1] = 'P';
            return text;
        }
    }
    return kiv_os_default_encoding(pool);
}

}  // extern "C"
