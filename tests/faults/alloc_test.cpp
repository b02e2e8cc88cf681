// Allocation failures: the k-th allocation of a run fails, for k = 1 up to the
// first k that the run no longer reaches. Every such run ends with status 10 and
// leaves the media's size and its bytes outside the carrier as they were; the
// run that needs no more than k - 1 allocations completes normally.
#include "support/bmp_builder.h"
#include "support/capacity.h"
#include "support/carrier_kinds.h"
#include "support/carrier_map.h"
#include "support/cli.h"
#include "support/inprocess.h"

#include "base/harness.h"
#include "base/state.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

using namespace nimbrook_test;

namespace
{

// Runs args in a fresh child process with the k-th allocation failing; its status.
int run_with_failing_allocation(const std::vector<std::string> &args, int64_t k)
{
    const pid_t pid = fork();
    if (pid == 0) {
        nimbrook::alloc_fail_countdown = k;
        _exit(run_in_process(args).status);
    }
    int w = 0;
    waitpid(pid, &w, 0);
    return WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
}

} // namespace

TEST(AllocationFailure, EveryAllocationOfARunFailsWithStatusTen)
{
    for (const carrier_kind &c : carrier_kinds()) {
        const media_case m = c.make(5);
        for (const bool hide : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (hide ? " hide" : " extract"));
            const std::string dir = temp_dir();
            const std::string media = dir + "/media", secret = dir + "/secret", out = dir + "/out";
            const bytes payload = random_payload(20, 3);
            write_file(secret, payload);
            write_file(media, m.file);
            if (!hide) {
                ASSERT_EQ(run_nimbrook({"-q", media, secret}).status, exit_ok);
            }
            const bytes start = read_file(media);
            const std::vector<std::string> args =
                hide ? std::vector<std::string>{"-q", media, secret}
                     : std::vector<std::string>{"-x", "-q", media, out};
            int64_t k = 1;
            for (;; ++k) {
                SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
                write_file(media, start);
                const int status = run_with_failing_allocation(args, k);
                const bytes after = read_file(media);
                // A picture written anew changes as a whole, and only when the run succeeds.
                if (c.rewritten && status != 0) {
                    EXPECT_TRUE(after == start) << "a failed run changed the picture";
                } else if (!c.rewritten) {
                    ASSERT_EQ(after.size(), start.size());
                    EXPECT_EQ(first_change_outside(start, after), -1);
                }
                if (status == 0) break; // the run makes fewer than k allocations
                ASSERT_EQ(status, exit_memory);
                ASSERT_LT(k, 1000) << "no end to the allocations";
            }
            if (hide) {
                ASSERT_EQ(run_nimbrook({"-x", "-q", media, out}).status, exit_ok);
            }
            EXPECT_TRUE(read_file(out) == payload);
        }
    }
}

// A -p hide of two segments on four threads: every allocation that fails while
// the workers live (the next segment's rooms taken while one is coded among
// them) ends the run with the workers already stopped, none left to run or
// start a task while the run ends, and leaves carrier bytes only changed.
TEST(AllocationFailure, KeyedHideStopsItsWorkersBeforeTheRunEnds)
{
    bmp_layout l;
    l.width = 700; // 1 260 000 samples: two segments
    l.height = 600;
    const media_case m = make_bmp(l, 41);
    const std::string dir = temp_dir();
    const std::string media = dir + "/media", secret = dir + "/secret";
    write_file(secret, random_payload(30000, 43));
    set_passphrase_variable("halted");
    nimbrook::keyed_threads = 4;
    const std::vector<std::string> args = {"-pq", media, secret};
    int64_t k = 1;
    for (;; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
        write_file(media, m.file);
        set_passphrase_variable("halted");
        nimbrook::alloc_fail_countdown = k;
        const inprocess_result r = run_in_process(args);
        const bytes after = read_file(media);
        ASSERT_EQ(after.size(), m.file.size());
        EXPECT_EQ(first_change_outside(m.file, after), -1);
        if (r.status == exit_ok) break;
        ASSERT_EQ(r.status, exit_memory);
        EXPECT_FALSE(r.workers_busy) << "the run ended with its workers still at work";
        ASSERT_LT(k, 1000) << "no end to the allocations";
    }
    nimbrook::keyed_threads = 0;
    EXPECT_GT(k, 10) << "the run's allocations were not reached";
}
