#pragma once
// The foundation library's start-up, in one place. It runs once, on the main
// thread, as a static initialiser before main (the platform layer's own
// start-up runs earlier still, before every C++ initialiser). In order:
//  1. the platform start-up (standard descriptors, SIGPIPE, console signals);
//     already done by then, repeated here only to state the order;
//  2. the master logger and the main thread's logging context, so that the
//     main thread is the logger's thread (thread number 0);
//  3. sockets (WinsockInit), with their clean-up registered for exit;
//  4. the assert level from the test configuration, clamped to 0..1;
//  5. the platform layer's diagnostic lines routed to the logger.
// Start-up steps of the libraries above belong in this sequence, in their
// place in this order, rather than in initialisers of their own.
//
// Every program that links the library runs it: the library's link options
// keep this unit (through the symbol pw_core_startup) even though nothing
// calls it.

namespace NS_CORE {

// Runs the start-up once; later calls do nothing. Called automatically.
void foundationStartUp();

} // namespace NS_CORE
