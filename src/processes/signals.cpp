// Signals: this platform has none to deliver, block or describe.
#include "kiv_proc.h"

extern "C" {

KIV_DECLARE(const char *) kiv_signal_description_get(int) {
    return "unknown signal (not supported)";
}

KIV_DECLARE(kiv_status_t) kiv_signal_block(int) {
    return KIV_ENOTIMPL;
}

KIV_DECLARE(kiv_status_t) kiv_signal_unblock(int) {
    return KIV_ENOTIMPL;
}

}  // extern "C"
