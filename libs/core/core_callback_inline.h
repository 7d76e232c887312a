#pragma once
// NS_CORE::Callback<Sig>: a held std::function called through the same guard
// as NS_CORE::Owner<T> (loop, deletion and finalise detection).
//
// A holder destroyed inside its own call hands the running function to the
// calling frame, which destroys it once the call has returned.

#include <cstdint>
#include <functional>
#include <utility>

#include "core_assert.h"

namespace NS_CORE {

template <typename Sig>
class Callback;

template <typename R, typename... P>
class Callback<R(P...)> {
public:
    using Function = std::function<R(P...)>;
    static constexpr uint32_t IDLE = 0x38FF38;
    static constexpr uint32_t CALLING = 0x39FF39;

    Callback() noexcept = default;
    explicit Callback(Function fn) : d_function(std::move(fn)), d_set(static_cast<bool>(d_function)) {}
    ~Callback()
    {
        if (d_state == CALLING)
            CHECKF(false, "deleted in callback");
        else if (d_state != IDLE)
            CHECKF(false, "%d", static_cast<int32_t>(d_state));
        d_state = 0;
        if (d_frame) {
            d_frame->deleted = true;
            d_frame->keep = std::move(d_function);
        }
    }
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;

    void set(Function fn)
    {
        if (d_finalised) {
            CHECKF(false, "trying to set owner after finalised");
            return;
        }
        d_function = std::move(fn);
        if (!d_function)
            CHECKF(false, "setting owner to null");
        else
            d_set = true;
    }
    bool hasBeenSet() const noexcept { return d_set; }
    bool isFinalised() const noexcept { return d_finalised; }

    void finalise()
    {
        GASSERT(hasBeenSet());
        GASSERT(!isFinalised());
        d_function = nullptr;
        d_finalised = true;
    }

    // Calls the held function under the guard; true when the call was made.
    template <typename... A>
    bool call(A&&... args)
    {
        if (d_state == CALLING) {
            CHECKF(false, "loop in callback");
            return false;
        }
        if (d_state != IDLE) {
            CHECKF(false, "deleted in callback - %d", static_cast<int32_t>(d_state));
            return false;
        }
        if (!d_function) {
            GASSERT(hasBeenSet());
            GASSERT(!isFinalised());
            return false;
        }
        Frame frame;
        d_state = CALLING;
        d_frame = &frame;
        try {
            d_function(std::forward<A>(args)...);
        } catch (...) {
            // An exception ends the call: the holder must not keep pointing at
            // this frame, and it is idle again for the next call.
            if (!frame.deleted) {
                d_frame = nullptr;
                if (d_state == CALLING)
                    d_state = IDLE;
            }
            throw;
        }
        if (frame.deleted) {
            // The holder was destroyed by its own callback: its word reads 0.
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

private:
    struct Frame {
        bool deleted = false;
        Function keep;  // the running function, when its holder was destroyed
    };

    Function d_function;
    bool d_set = false;
    bool d_finalised = false;
    uint32_t d_state = IDLE;
    Frame* d_frame = nullptr;
};

} // namespace NS_CORE
