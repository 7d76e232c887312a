#pragma once
// The ping-pong benchmarks' shared measure: one byte bounced this many times
// between the two ends of a socket pair per iteration.

namespace pingpong {

inline constexpr int ROUND_TRIPS = 10000;

} // namespace pingpong
