#pragma once
// NS_CORE::Owner<T>: the owner's address held by a lower object, with a guard
// around every upward call (NS_CORE::CallGuard). The guard detects a call made
// while another call of the same guard runs ("loop in callback"), a guard
// destroyed while its call runs ("deleted in callback"), and calls after the
// link was finalised.

#include <cstdint>
#include <functional>
#include <utility>

#include "core_callguard_inline.h"

namespace NS_CORE {

// The positions of Owner's checks.
struct OwnerGuardSites {
    static const CallGuardSites& get()
    {
        static const CallGuardSites s_sites{
            .loop = PW_GUARD_SITE,
            .deleted = PW_GUARD_SITE,
            .neverSet = PW_GUARD_SITE,
            .finalised = PW_GUARD_SITE,
            .changed = PW_GUARD_SITE,
            .destroyedInCall = PW_GUARD_SITE,
            .destroyedWord = PW_GUARD_SITE,
            .setAfterFinalise = PW_GUARD_SITE,
            .setNull = PW_GUARD_SITE,
            .finaliseNeverSet = PW_GUARD_SITE,
            .finaliseTwice = PW_GUARD_SITE,
        };
        return s_sites;
    }
};

template <typename T>
class Owner {
    using Guard = CallGuard<0x78FF78, 0x79FF79, OwnerGuardSites>;

public:
    static constexpr uint32_t IDLE = Guard::IDLE;
    static constexpr uint32_t CALLING = Guard::CALLING;

    explicit Owner(T* owner = nullptr) noexcept : d_owner(owner), d_guard(owner != nullptr) {}
    ~Owner() { d_guard.destroy(); }
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;

    void setOwner(T* owner)
    {
        if (!d_guard.mayReplaceTarget()) return;
        d_owner = owner;
        d_guard.targetReplaced(owner != nullptr);
    }
    bool hasBeenSet() const noexcept { return d_guard.hasBeenSet(); }
    bool isFinalised() const noexcept { return d_guard.isFinalised(); }
    T* owner() const noexcept { return d_owner; }

    void finalise()
    {
        d_guard.finalise();
        d_owner = nullptr;
    }

    // Calls fn on the owner with the arguments under the guard; true when the
    // call was made.
    template <typename F, typename... A>
    bool call(F fn, A&&... args)
    {
        if (!d_guard.enter(d_owner != nullptr)) return false;
        T* owner = d_owner;
        return d_guard.run([&] { std::invoke(fn, owner, std::forward<A>(args)...); });
    }

    // The owner's last callback: finalises the link, then makes the call.
    template <typename F, typename... A>
    bool callAndFinalise(F fn, A&&... args)
    {
        if (!d_guard.enter(d_owner != nullptr, true)) return false;
        T* owner = d_owner;
        finalise();
        return d_guard.run([&] { std::invoke(fn, owner, std::forward<A>(args)...); });
    }

private:
    T* d_owner = nullptr;
    Guard d_guard;
};

} // namespace NS_CORE
