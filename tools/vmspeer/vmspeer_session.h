#pragma once
// The connect command: one link to the service, run on this thread's kernel.

#include "vmspeer_options.h"

namespace NS_VMSPEER {

// Runs connect with the options; the result is the exit code.
int runConnect(const Options& options);

} // namespace NS_VMSPEER
