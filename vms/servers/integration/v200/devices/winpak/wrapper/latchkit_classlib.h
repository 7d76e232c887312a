#pragma once
// The COM layer's class library. Its sink-map call of a handler that takes
// no arguments leaves a helper unused, which g++ reports; the warning is
// silenced for the layer's own template only.

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#include "plat_com_classlib_inline.h"
#pragma GCC diagnostic pop
