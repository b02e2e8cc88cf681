// The sealed form's length and its inverse, the room for a payload that is
// sealed: checked against a scan of every length around the chunk boundaries.
#include "front/seal.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace nimbrook;

namespace
{

// 16 salt, 24 header, n / 65536 + 1 chunks of 17 bytes more than they carry.
int64_t stored_of(int64_t n)
{
    return n + 40 + 17 * (n / 65536 + 1);
}

} // namespace

TEST(SealedLength, LargestSealableIsTheLongestThatFits)
{
    std::vector<int64_t> rooms = {-1, 0, 56, 57, 58, 100, 268435455};
    for (int64_t chunks : {1, 2, 3, 4096})
        for (int64_t d = -40; d <= 40; ++d)
            rooms.push_back(stored_of(chunks * 65536) + d);
    for (int64_t room : rooms) {
        SCOPED_TRACE(room);
        const int64_t got = largest_sealable(room);
        if (room < 57) {
            EXPECT_EQ(got, -1);
            continue;
        }
        EXPECT_EQ(sealed_length(got), stored_of(got));
        EXPECT_LE(stored_of(got), room);
        // the stored length grows with the payload: one byte more does not fit
        EXPECT_GT(stored_of(got + 1), room);
    }
}
