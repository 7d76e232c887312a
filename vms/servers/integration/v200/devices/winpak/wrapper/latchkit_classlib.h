#pragma once
// The COM layer's class library, as this library uses it.

#include "plat_com_classlib_inline.h"
