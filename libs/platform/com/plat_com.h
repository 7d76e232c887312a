#pragma once
// The COM layer in one include: types, interfaces, runtime calls, text
// conversion, registry, smart pointers and the class library for servers.

#include "plat_com_types.h"
#include "plat_com_interfaces.h"
#include "plat_com_runtime.h"
#include "plat_com_text.h"
#include "plat_com_registry.h"
#include "plat_com_ptr_inline.h"
#include "plat_com_classlib_inline.h"
