/*
 * Runs the subclass hook before changing the flag, so a hook that throws leaves the state
 * unchanged.
 */
#include "kern_detachable.h"

#include "core_assert.h"

namespace NS_KERN {

void Detachable::detach()
{
    if (!CHECKF(!d_detached)) return;
    detachImpl();
    d_detached = true;
}

void Detachable::attach()
{
    if (!CHECKF(d_detached)) return;
    attachImpl();
    d_detached = false;
}

} // namespace NS_KERN
