#pragma once
// NS_CORE::CallGuard: the guard of upward calls that NS_CORE::Owner<T> and
// NS_CORE::Callback<Sig> share. It keeps the guard word (idle, calling, 0 once
// destroyed), whether a target was ever set and whether the link was
// finalised, and detects a call made while another call of the same guard
// runs ("loop in callback"), a guard destroyed while its call runs ("deleted
// in callback") and calls that reach no target.
//
// While a call runs the guard points to a frame on the caller's stack; a guard
// destroyed inside its own call marks that frame (and may park what the call
// still runs in it), so the caller never reads the destroyed guard again.
//
// The holders' checks are reported at the holders' own source positions:
// each holder hands the guard a table of its sites (Sites::get()), written
// with PW_GUARD_SITE where the holder is defined.

#include <cstdint>
#include <string>
#include <utility>

#include "core_assert.h"

namespace NS_CORE {

// A source position that a check reports: the file's base name and the line.
struct GuardSite {
    const char* file;
    int line;
};

#define PW_GUARD_SITE                                                                                                  \
    ::NS_CORE::GuardSite                                                                                               \
    {                                                                                                                  \
        PW_SITE_FILE, __LINE__                                                                                         \
    }

// The positions of a holder's checks, one per check.
struct CallGuardSites {
    GuardSite loop;             // CHECKF "loop in callback"
    GuardSite deleted;          // CHECKF "deleted in callback - <word>": a call on a guard that is not idle
    GuardSite neverSet;         // GASSERT "hasBeenSet()": a call without a target, none ever set
    GuardSite finalised;        // GASSERT "!isFinalised()": a call without a target after finalise
    GuardSite changed;          // CHECKF "<word>": the word changed during the call
    GuardSite destroyedInCall;  // CHECKF "deleted in callback": destroyed during its own call
    GuardSite destroyedWord;    // CHECKF "<word>": destroyed with a word neither idle nor calling
    GuardSite setAfterFinalise; // CHECKF "trying to set owner after finalised"
    GuardSite setNull;          // CHECKF "setting owner to null"
    GuardSite finaliseNeverSet; // GASSERT "hasBeenSet()" in finalise
    GuardSite finaliseTwice;    // GASSERT "!isFinalised()" in finalise
};

namespace GuardDetail {

// CHECKF(false, message) at a holder's site.
inline void checkFailed(const GuardSite& site, const std::string& message)
{
    Assert::failed("CHECKF", site.file, site.line, 0, message);
}

// GASSERT(ok) with the condition text at a holder's site.
inline void assertAt(const GuardSite& site, const char* condition, bool ok)
{
    if (Assert::assertLevel() >= 1 && !ok) Assert::failed(condition, site.file, site.line, 1, std::string());
}

inline std::string word(uint32_t state)
{
    return std::to_string(static_cast<int32_t>(state));
}

// Nothing to park when a guard is destroyed inside its call.
struct NoKeep {};

} // namespace GuardDetail

// Idle and Calling are the holder's guard words; Sites::get() gives its check
// sites; Keep is what the holder parks in the running call's frame when it is
// destroyed during that call.
template <uint32_t Idle, uint32_t Calling, typename Sites, typename Keep = GuardDetail::NoKeep>
class CallGuard {
public:
    static constexpr uint32_t IDLE = Idle;
    static constexpr uint32_t CALLING = Calling;

    explicit CallGuard(bool set) noexcept : d_set(set) {}
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;

    // The holder's destructor: reports a destruction inside the guard's own
    // call (or of a broken word), marks the running frame and sets the word
    // to 0. Returns where the holder parks what the running call still uses,
    // null when no call runs.
    Keep* destroy()
    {
        const CallGuardSites& s = Sites::get();
        if (d_state == CALLING)
            GuardDetail::checkFailed(s.destroyedInCall, "deleted in callback");
        else if (d_state != IDLE)
            GuardDetail::checkFailed(s.destroyedWord, GuardDetail::word(d_state));
        d_state = 0;
        if (!d_frame) return nullptr;
        d_frame->deleted = true;
        return &d_frame->keep;
    }

    bool hasBeenSet() const noexcept { return d_set; }
    bool isFinalised() const noexcept { return d_finalised; }

    // Before the holder replaces its target: false (reported) after finalise.
    bool mayReplaceTarget()
    {
        if (!d_finalised) return true;
        GuardDetail::checkFailed(Sites::get().setAfterFinalise, "trying to set owner after finalised");
        return false;
    }
    // After the holder replaced its target.
    void targetReplaced(bool present)
    {
        if (!present)
            GuardDetail::checkFailed(Sites::get().setNull, "setting owner to null");
        else
            d_set = true;
    }

    // The guard's part of finalise; the holder drops its target.
    void finalise()
    {
        const CallGuardSites& s = Sites::get();
        GuardDetail::assertAt(s.finaliseNeverSet, "hasBeenSet()", hasBeenSet());
        GuardDetail::assertAt(s.finaliseTwice, "!isFinalised()", !isFinalised());
        d_finalised = true;
    }

    // Whether a call may be made now: the guard idle and a target present. A
    // call without a target is asserted against and, for the last call
    // (finaliseWhenNone), still finalises the link.
    bool enter(bool hasTarget, bool finaliseWhenNone = false)
    {
        const CallGuardSites& s = Sites::get();
        if (d_state == CALLING) {
            GuardDetail::checkFailed(s.loop, "loop in callback");
            return false;
        }
        if (d_state != IDLE) {
            GuardDetail::checkFailed(s.deleted, "deleted in callback - " + GuardDetail::word(d_state));
            return false;
        }
        if (hasTarget) return true;
        GuardDetail::assertAt(s.neverSet, "hasBeenSet()", hasBeenSet());
        GuardDetail::assertAt(s.finalised, "!isFinalised()", !isFinalised());
        if (finaliseWhenNone) d_finalised = true;
        return false;
    }

    // Makes the call (after a successful enter) with the word at CALLING and
    // restores it afterwards. An exception ends the call and leaves the guard
    // idle before it goes on to the caller. True: the call was made.
    template <typename Invoke>
    bool run(Invoke&& invoke)
    {
        Frame frame;
        d_state = CALLING;
        d_frame = &frame;
        try {
            std::forward<Invoke>(invoke)();
        } catch (...) {
            if (!frame.deleted) {
                d_frame = nullptr;
                if (d_state == CALLING) d_state = IDLE;
            }
            throw;
        }
        if (frame.deleted) {
            // Destroyed by its own call: the word reads 0.
            GuardDetail::checkFailed(Sites::get().changed, GuardDetail::word(0));
            return true;
        }
        d_frame = nullptr;
        if (d_state == CALLING)
            d_state = IDLE;
        else
            GuardDetail::checkFailed(Sites::get().changed, GuardDetail::word(d_state));
        return true;
    }

private:
    struct Frame {
        bool deleted = false;
        Keep keep;
    };

    bool d_set;
    bool d_finalised = false;
    uint32_t d_state = IDLE;
    Frame* d_frame = nullptr;
};

} // namespace NS_CORE
