#pragma once
// What a cipher channel accepts as the peer's RSA public key: an expected
// fingerprint (whole or as a prefix) and what to do on a mismatch.

#include <cstdint>
#include <functional>
#include <string>

namespace NS_CRYPT {

class FingerprintPolicy {
public:
    enum Mode : uint32_t {
        Ignore = 0, // accept without a word
        Reject = 1, // log and reject
        Ask = 2,    // the callback decides
        Warn = 3,   // log and accept
    };
    using AskFunction = std::function<bool(const std::string& fingerprint, const FingerprintPolicy& policy)>;

    // Expected empty, whole match, mode Reject: rejects every peer.
    FingerprintPolicy() = default;
    explicit FingerprintPolicy(std::string expected, Mode mode = Reject, bool prefix = false, AskFunction ask = {})
        : d_expected(std::move(expected)), d_prefix(prefix), d_mode(mode), d_ask(std::move(ask))
    {}

    const std::string& expected() const { return d_expected; }
    bool prefix() const { return d_prefix; }
    Mode mode() const { return d_mode; }
    const AskFunction& ask() const { return d_ask; }

    void setExpected(std::string expected) { d_expected = std::move(expected); }
    void setPrefix(bool prefix) { d_prefix = prefix; }
    void setMode(Mode mode) { d_mode = mode; }
    void setAsk(AskFunction ask) { d_ask = std::move(ask); }

    // An empty expected fingerprint matches nothing.
    bool matches(const std::string& fingerprint) const;

private:
    std::string d_expected;
    bool d_prefix = false;
    Mode d_mode = Reject;
    AskFunction d_ask;
};

} // namespace NS_CRYPT
