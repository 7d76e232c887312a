#pragma once
// Process start-up of the platform layer. It runs once, on the main thread,
// before any C++ static initialiser of the program and before any other thread
// exists:
//  - descriptors 0, 1 and 2 that are closed are opened on /dev/null, so that no
//    socket or file can land on standard input, output or error;
//  - SIGPIPE is ignored (every send also passes MSG_NOSIGNAL);
//  - the console signals (SIGINT, SIGTERM, SIGBREAK) are blocked, so every
//    thread created later inherits the mask, and the signal thread that runs
//    the handlers recorded through NS_PLAT::signal is started.

namespace NS_PLAT {

// Runs the start-up once; later calls do nothing. Called automatically.
void processStartup();

namespace detail {
// Referenced from every object of the layer so that linking any part of the
// layer also links the start-up.
void startupAnchor();
} // namespace detail

} // namespace NS_PLAT

// Placed once in each source file of the layer: a kept reference to the
// start-up, so that the linker takes the start-up along with that file. The
// layer's copy for modules that other programs load (PLAT_MODULE_COPY, the
// platform_module library) leaves the start-up to the program.
#if defined(PLAT_MODULE_COPY)
#define PLAT_LINK_STARTUP()
#else
#define PLAT_LINK_STARTUP()                                                                                            \
    namespace {                                                                                                        \
    [[gnu::used]] void (*const pw_plat_startup_ref_)() = &::NS_PLAT::detail::startupAnchor;                            \
    }
#endif
