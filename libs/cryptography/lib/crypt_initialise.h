#pragma once
// One-time set-up of OpenSSL for the whole process, the text of OpenSSL's
// errors and random bytes for IVs and passphrases.

#include <cstddef>
#include <string>

#include "core_guniquebuf.h"

namespace NS_CRYPT {

// Loads OpenSSL's error texts and algorithms once per process and registers
// the exit-time clean-up. Safe to call from any thread, any number of times.
void initialise();

// Text of the oldest error in this thread's OpenSSL error queue, taken off
// the queue; empty when the queue is empty.
std::string lastError();
// Text of one OpenSSL error code.
std::string errorText(unsigned long code);

// n bytes from OpenSSL's cryptographic generator. n = 0, or a generator that
// fails, is a check failure and gives an empty buffer.
GUniqueBuf randomBytes(size_t n);
// Fills out[0..n) with random bytes from the same source; false (after a
// failed check) when it cannot.
[[nodiscard]] bool randomFill(uint8_t* out, size_t n);

// Replaces the source of randomFill and randomBytes for the whole process
// (null: OpenSSL's generator again). Only fuzz targets and tests set one, so
// that a run is repeatable; the program never does.
using RandomSource = bool (*)(uint8_t* out, size_t n);
void setRandomSource(RandomSource source);

} // namespace NS_CRYPT
