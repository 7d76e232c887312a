// The foundation library's start-up: it has run before main, on the main
// thread, and runs only once.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_assert.h"
#include "core_checkcapture.h"
#include "core_socketfunctions.h"
#include "core_startup.h"
#include "core_v2masterlogger.h"
#include "plat_diagnostics.h"

namespace {

class StartUp : public pwtest::CheckCapture {};

TEST_F(StartUp, RanBeforeMainOnTheMainThread)
{
    // The main thread built the logger: it is the logger's thread.
    EXPECT_EQ(NS_CORE::ThreadLogger::get().threadNumber(), 0u);
    EXPECT_EQ(NS_CORE::g_winsockStarted, 1);

    // The platform layer's lines reach the logger.
    NS_PLAT::diagnostic(NS_PLAT::DIAG_WARN, "from the platform");
    EXPECT_EQ(pwtest::logLines(), std::vector<std::string>{"[WARN] from the platform"});
}

TEST_F(StartUp, RunsOnlyOnce)
{
    NS_CORE::Assert::setAssertLevel(1);
    const NS_PLAT::DiagnosticHandler installed = NS_PLAT::setDiagnosticHandler(nullptr);
    NS_CORE::foundationStartUp();
    // Nothing was set again: the handler stays removed, the level as it was.
    EXPECT_EQ(NS_PLAT::setDiagnosticHandler(installed), nullptr);
    EXPECT_EQ(NS_CORE::Assert::assertLevel(), 1);
}

} // namespace
