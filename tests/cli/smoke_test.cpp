// The binary starts, shows its usage without arguments and its help with -h.
#include "support/cli.h"

#include <gtest/gtest.h>

using namespace nimbrook_test;

TEST(Cli, NoArgumentsShowsUsageWithStatusOne)
{
    const run_result r = run_nimbrook({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Nimbrook v2.0 - hides secret files in BMP/WAV/VOC\n\nusage:\n", 0), 0u);
    EXPECT_TRUE(r.out.empty());
}
