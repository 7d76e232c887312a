#include "vmspeer_session.h"

#include <cstdio>

namespace NS_VMSPEER {

int runConnect(const Options&)
{
    std::fprintf(stderr, "vmspeer: connect is not available yet\n");
    return EXIT_USAGE;
}

} // namespace NS_VMSPEER
