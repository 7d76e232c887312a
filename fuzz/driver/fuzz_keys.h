#pragma once
// Key pairs of the fuzz targets that run a handshake: one for the client and
// one for the service, each made once per process.

#include "crypt_rsawrapper.h"

namespace fuzzsupport {

inline const NS_CRYPT::RSAWrapper& clientKey()
{
    static NS_CRYPT::RSAWrapper k = [] {
        NS_CRYPT::RSAWrapper w;
        w.generateKeys();
        return w;
    }();
    return k;
}

inline const NS_CRYPT::RSAWrapper& serviceKey()
{
    static NS_CRYPT::RSAWrapper k = [] {
        NS_CRYPT::RSAWrapper w;
        w.generateKeys();
        return w;
    }();
    return k;
}

} // namespace fuzzsupport
