// Move-only owners of Windows handles that live inside one function. Closing
// preserves the last-error value, so a failure path can close what it made
// and still report the error of the call that failed.
#pragma once

#include <utility>

#include "internal/win.h"

namespace kiv {

template <typename Traits>
class ScopedHandle {
public:
    using Handle = typename Traits::Handle;

    ScopedHandle() noexcept : h_(Traits::invalid()) {}
    explicit ScopedHandle(Handle h) noexcept : h_(h) {}
    ScopedHandle(ScopedHandle &&o) noexcept : h_(o.release()) {}
    ScopedHandle &operator=(ScopedHandle &&o) noexcept {
        if (this != &o) {
            reset(o.release());
        }
        return *this;
    }
    ScopedHandle(const ScopedHandle &) = delete;
    ScopedHandle &operator=(const ScopedHandle &) = delete;
    ~ScopedHandle() { reset(); }

    Handle get() const noexcept { return h_; }
    bool valid() const noexcept { return Traits::is_valid(h_); }
    explicit operator bool() const noexcept { return valid(); }

    Handle release() noexcept { return std::exchange(h_, Traits::invalid()); }

    void reset(Handle h = Traits::invalid()) noexcept {
        if (Traits::is_valid(h_)) {
            const DWORD saved = GetLastError();
            Traits::close(h_);
            SetLastError(saved);
        }
        h_ = h;
    }

private:
    Handle h_;
};

// Kernel handles: both null and INVALID_HANDLE_VALUE mean "none", since
// different creation calls report failure with different values.
struct KernelHandleTraits {
    using Handle = HANDLE;
    static Handle invalid() noexcept { return nullptr; }
    static bool is_valid(Handle h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
    static void close(Handle h) noexcept { CloseHandle(h); }
};
using UniqueHandle = ScopedHandle<KernelHandleTraits>;

struct FindHandleTraits {
    using Handle = HANDLE;
    static Handle invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static bool is_valid(Handle h) noexcept { return h != INVALID_HANDLE_VALUE && h != nullptr; }
    static void close(Handle h) noexcept { FindClose(h); }
};
using UniqueFindHandle = ScopedHandle<FindHandleTraits>;

struct ModuleTraits {
    using Handle = HMODULE;
    static Handle invalid() noexcept { return nullptr; }
    static bool is_valid(Handle h) noexcept { return h != nullptr; }
    static void close(Handle h) noexcept { FreeLibrary(h); }
};
using UniqueModule = ScopedHandle<ModuleTraits>;

struct SocketTraits {
    using Handle = SOCKET;
    static Handle invalid() noexcept { return INVALID_SOCKET; }
    static bool is_valid(Handle h) noexcept { return h != INVALID_SOCKET; }
    static void close(Handle h) noexcept {
        // closesocket resets the Winsock error too; keep it for the caller.
        const int saved = WSAGetLastError();
        closesocket(h);
        WSASetLastError(saved);
    }
};
using UniqueSocket = ScopedHandle<SocketTraits>;

// Runs a function at scope exit unless dismissed: the rollback of a
// multi-step creation.
template <typename F>
class ScopeGuard {
public:
    explicit ScopeGuard(F f) noexcept : f_(std::move(f)) {}
    ScopeGuard(const ScopeGuard &) = delete;
    ScopeGuard &operator=(const ScopeGuard &) = delete;
    ~ScopeGuard() {
        if (active_) {
            f_();
        }
    }
    void dismiss() noexcept { active_ = false; }

private:
    F f_;
    bool active_ = true;
};

}  // namespace kiv
