/*
 * Scales the millisecond tick count to nanoseconds: 1234 ms gives 1234000000.
 */
#include "utl_stopwatch.h"

#include "core_clock.h"

namespace NS_UTL {

uint64_t StopWatch::nowNs()
{
    const uint64_t ms = NS_CORE::TickCountMs();
    return ms / 1000 * 1000000000ull + ms % 1000 * 1000000ull;
}

} // namespace NS_UTL
