// The door with a faster clock, for the tests of limits only: the same main
// flow as the program, but every DosSleep is divided by the number in
// VARNEL_TEST_SLEEP_DIVISOR, so a limit of minutes runs out in (milli)seconds,
// and VARNEL_TEST_CONNECT_BOUND_MS replaces the 30 s bound on a connect.
// The production binary has no such hook: nothing a caller, a sysop's option
// or a drop file can set shortens a real limit.
#include <cstdlib>

#include "core/startup.h"
#include "net/connect.h"
#include "platform/exitlist.h"
#include "platform/threads.h"

int main(int argc, char** argv, char** envp) {
    blockTerminationSignals();
    if (const char* divisor = std::getenv("VARNEL_TEST_SLEEP_DIVISOR")) {
        setSleepDivisor(static_cast<ULONG>(std::strtoul(divisor, nullptr, 10)));
    }
    if (const char* bound = std::getenv("VARNEL_TEST_CONNECT_BOUND_MS")) {
        setConnectBoundMs(static_cast<uint32_t>(std::strtoul(bound, nullptr, 10)));
    }
    endProcess(varnelMain(argc, argv, envp));
}
