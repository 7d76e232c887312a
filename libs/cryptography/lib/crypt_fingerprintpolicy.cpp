/*
 * Compares a fingerprint with the expected one, either whole or only over the expected text's
 * length.
 */
#include "crypt_fingerprintpolicy.h"

namespace NS_CRYPT {

bool FingerprintPolicy::matches(const std::string& fingerprint) const
{
    if (d_expected.empty()) return false;
    if (d_prefix) return fingerprint.compare(0, d_expected.size(), d_expected) == 0;
    return fingerprint == d_expected;
}

} // namespace NS_CRYPT
