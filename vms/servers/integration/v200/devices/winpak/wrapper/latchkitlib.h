#pragma once
// The type library LatchkitLib 1.0 of this library: its interface, class and
// identifiers. The identifiers are fixed; the registry script, the type
// library's registration and the code all use these.

#include "plat_com_interfaces.h"
#include "plat_com_registry.h"
#include "plat_com_types.h"

// The sink's own interface: a dual automation interface that declares no
// methods of its own.
struct IWpVelCallback : IDispatch {};

PLAT_COM_INTERFACE_ID(IWpVelCallback, "{76CD3B82-840B-471B-99A3-0FEA1A8AD6A6}");

inline constexpr IID IID_IWpVelCallback = ComInterfaceTraits<IWpVelCallback>::iid;
inline constexpr CLSID CLSID_WpVelCallback = NS_PLAT::guidLiteral("{13487EF5-0F0C-4339-B14A-3775BCD38612}");
inline constexpr GUID LIBID_LatchkitLib = NS_PLAT::guidLiteral("{1D2A6B18-F85B-4D64-9E2F-1E545920887D}");

// The registry scripts' resource numbers: the module's (latchkit_module.rgs)
// and the class's (wpvelcallback.rgs).
#define LATCHKIT_IDR_MODULE 101
#define LATCHKIT_IDR_WPVELCALLBACK 106

// Braced text forms, for registry scripts.
#define LATCHKIT_CLSID_WPVELCALLBACK "{13487EF5-0F0C-4339-B14A-3775BCD38612}"
#define LATCHKIT_LIBID "{1D2A6B18-F85B-4D64-9E2F-1E545920887D}"

namespace Latchkit {

// The type library's description for its registration.
const NS_PLAT::TypeLibDesc& typeLibrary();

} // namespace Latchkit
