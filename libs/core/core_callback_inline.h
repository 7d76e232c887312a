#pragma once
// NS_CORE::Callback<Sig>: a held std::function called through the same guard
// as NS_CORE::Owner<T> (NS_CORE::CallGuard: loop, deletion and finalise
// detection).
//
// A holder destroyed inside its own call parks the running function in the
// calling frame, which destroys it once the call has returned.

#include <cstdint>
#include <functional>
#include <utility>

#include "core_callguard_inline.h"

namespace NS_CORE {

// The positions of Callback's checks.
struct CallbackGuardSites {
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

template <typename Sig>
class Callback;

template <typename R, typename... P>
class Callback<R(P...)> {
public:
    using Function = std::function<R(P...)>;

private:
    using Guard = CallGuard<0x38FF38, 0x39FF39, CallbackGuardSites, Function>;

public:
    static constexpr uint32_t IDLE = Guard::IDLE;
    static constexpr uint32_t CALLING = Guard::CALLING;

    Callback() noexcept : d_guard(false) {}
    explicit Callback(Function fn) : d_function(std::move(fn)), d_guard(static_cast<bool>(d_function)) {}
    ~Callback()
    {
        if (Function* keep = d_guard.destroy()) *keep = std::move(d_function);
    }
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;

    void set(Function fn)
    {
        if (!d_guard.mayReplaceTarget()) return;
        d_function = std::move(fn);
        d_guard.targetReplaced(static_cast<bool>(d_function));
    }
    bool hasBeenSet() const noexcept { return d_guard.hasBeenSet(); }
    bool isFinalised() const noexcept { return d_guard.isFinalised(); }

    void finalise()
    {
        d_guard.finalise();
        d_function = nullptr;
    }

    // Calls the held function under the guard; true when the call was made.
    template <typename... A>
    bool call(A&&... args)
    {
        if (!d_guard.enter(static_cast<bool>(d_function))) return false;
        return d_guard.run([&] { d_function(std::forward<A>(args)...); });
    }

private:
    Function d_function;
    Guard d_guard;
};

} // namespace NS_CORE
