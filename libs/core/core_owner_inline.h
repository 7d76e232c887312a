#pragma once
// NS_CORE::Owner<T>: the owner's address held by a lower object, with a guard
// around every upward call. The guard detects a call made while another call
// of the same guard runs ("loop in callback"), a guard destroyed while its call
// runs ("deleted in callback"), and calls after the link was finalised.
//
// While a call runs the guard points to a flag in the calling frame; a guard
// destroyed inside its own callback sets that flag, so the caller never reads
// the destroyed guard again.

#include <cstdint>
#include <functional>
#include <utility>

#include "core_assert.h"

namespace NS_CORE {

namespace GuardDetail {
// Lives in the frame of a running call; the guard's destructor marks it.
struct CallFrame {
    bool deleted = false;
};
} // namespace GuardDetail

template <typename T>
class Owner {
public:
    static constexpr uint32_t IDLE = 0x78FF78;
    static constexpr uint32_t CALLING = 0x79FF79;

    explicit Owner(T* owner = nullptr) noexcept : d_owner(owner), d_set(owner != nullptr) {}
    ~Owner()
    {
        if (d_state == CALLING)
            CHECKF(false, "deleted in callback");
        else if (d_state != IDLE)
            CHECKF(false, "%d", static_cast<int32_t>(d_state));
        if (d_frame)
            d_frame->deleted = true;
        d_state = 0;
    }
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;

    void setOwner(T* owner)
    {
        if (d_finalised) {
            CHECKF(false, "trying to set owner after finalised");
            return;
        }
        d_owner = owner;
        if (!owner)
            CHECKF(false, "setting owner to null");
        else
            d_set = true;
    }
    bool hasBeenSet() const noexcept { return d_set; }
    bool isFinalised() const noexcept { return d_finalised; }
    T* owner() const noexcept { return d_owner; }

    void finalise()
    {
        GASSERT(hasBeenSet());
        GASSERT(!isFinalised());
        d_owner = nullptr;
        d_finalised = true;
    }

    // Calls fn on the owner with the arguments under the guard; true when the
    // call was made.
    template <typename F, typename... A>
    bool call(F fn, A&&... args)
    {
        if (!enter())
            return false;
        if (!d_owner) {
            GASSERT(hasBeenSet());
            GASSERT(!isFinalised());
            return false;
        }
        return run(d_owner, fn, std::forward<A>(args)...);
    }

    // The owner's last callback: finalises the link, then makes the call.
    template <typename F, typename... A>
    bool callAndFinalise(F fn, A&&... args)
    {
        if (!enter())
            return false;
        if (!d_owner) {
            GASSERT(hasBeenSet());
            GASSERT(!isFinalised());
            d_finalised = true;
            return false;
        }
        T* owner = d_owner;
        finalise();
        return run(owner, fn, std::forward<A>(args)...);
    }

private:
    bool enter()
    {
        if (d_state == CALLING) {
            CHECKF(false, "loop in callback");
            return false;
        }
        if (d_state != IDLE) {
            CHECKF(false, "deleted in callback - %d", static_cast<int32_t>(d_state));
            return false;
        }
        return true;
    }

    template <typename F, typename... A>
    bool run(T* owner, F fn, A&&... args)
    {
        GuardDetail::CallFrame frame;
        d_state = CALLING;
        d_frame = &frame;
        try {
            std::invoke(fn, owner, std::forward<A>(args)...);
        } catch (...) {
            // An exception ends the call: the guard must not keep pointing at
            // this frame, and it is idle again for the next call.
            if (!frame.deleted) {
                d_frame = nullptr;
                if (d_state == CALLING)
                    d_state = IDLE;
            }
            throw;
        }
        if (frame.deleted) {
            // The guard was destroyed by its own callback: its word reads 0.
            CHECKF(false, "%d", 0);
            return true;
        }
        d_frame = nullptr;
        if (d_state == CALLING)
            d_state = IDLE;
        else
            CHECKF(false, "%d", static_cast<int32_t>(d_state));
        return true;
    }

    T* d_owner = nullptr;
    bool d_set = false;
    bool d_finalised = false;
    uint32_t d_state = IDLE;
    GuardDetail::CallFrame* d_frame = nullptr;
};

} // namespace NS_CORE
