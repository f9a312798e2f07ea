// Native stand-ins for what pools need of child processes and sleeping:
// the portable core starts no children, so a noted one is always taken for
// ended and nothing is killed.
#include <chrono>
#include <thread>

#include "kiv_proc.h"
#include "kiv_time.h"

extern "C" kiv_status_t kiv_proc_wait(kiv_proc_t *, int *, kiv_exit_why_e *, kiv_wait_how_e) {
    return KIV_EPROC_UNKNOWN;
}

extern "C" kiv_status_t kiv_proc_kill(kiv_proc_t *, int) {
    return KIV_EPROC_UNKNOWN;
}

extern "C" void kiv_sleep(kiv_interval_time_t t) {
    std::this_thread::sleep_for(std::chrono::microseconds(t));
}
