#pragma once
// Marks for classes and functions that a shared library exports to the
// programs that link it: PLAT_DLL_EXPORT where the library is built,
// PLAT_DLL_IMPORT where it is used (the same on Linux, where both mean
// default visibility).

#if defined(_WIN32)
#define PLAT_DLL_EXPORT __declspec(dllexport)
#define PLAT_DLL_IMPORT __declspec(dllimport)
#else
#define PLAT_DLL_EXPORT __attribute__((visibility("default")))
#define PLAT_DLL_IMPORT __attribute__((visibility("default")))
#endif
