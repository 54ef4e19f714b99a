// The session object: defaults and the stop primitive.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/relay.h"

TEST(Relay, StopBeforeSetUpRecordsNothing) {
    Relay& r = relay;
    r.running = 0;
    r.exitCode = 0;
    EXPECT_EQ(stop(r, 3, 0), 0);
    EXPECT_EQ(r.exitCode, 0);
}
