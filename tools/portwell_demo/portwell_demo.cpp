// Shows the foundation on the console: one line of each built-in log type, a
// formatted line, a rate-limited line and a failed check the program survives.

#include <cstdio>
#include <string>

#include "core_assert.h"
#include "core_datetime.h"
#include "core_v2masterlogger.h"

namespace NS_DEMO {

class Demo {
public:
    int run()
    {
        for (NS_CORE::LogType t = NS_CORE::CRIT; t <= NS_CORE::NORM; ++t) NS_CORE::MasterLogger::setConsole(t, true);
        LOG(NS_CORE::CRIT, "a critical line");
        LOG(NS_CORE::WARN, "a warning line");
        LOG(NS_CORE::INFO, "an information line");
        LOG(NS_CORE::NORM, "a normal line");
        LOGF(NS_CORE::INFO, "formatted: %s:%d %08x %b %.2f %5S", std::string("host"), 34500, 0xbeefu, true, 3.14159,
             std::string("truncated text"));
        for (int i = 0; i < 25; ++i) LOGR(1, NS_CORE::WARN, "rate-limited line");
        if (!CHECKF(1 + 1 == 3, "the demo's own failed check"))
            LOG(NS_CORE::INFO, "(survived the failed check)");
        LOGF(NS_CORE::INFO, "durations: %s %s %s", NS_CORE::DurationToString(999), NS_CORE::DurationToString(1234),
             NS_CORE::DurationToString(60000));
        return 0;
    }
};

} // namespace NS_DEMO

int main()
{
    NS_CORE::Globals::setAppName("portwell_demo");
    NS_CORE::DefaultGlobals globals;
    return NS_DEMO::Demo().run();
}
