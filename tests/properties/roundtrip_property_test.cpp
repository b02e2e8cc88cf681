// Seeded round trips over every carrier: hide a random payload of each length
// of interest, then extract it again, in this process through the driver. Each
// run checks the extracted bytes, the file size, the bytes outside the carrier
// structures, the time stamps, and that extraction leaves the media unchanged.
// Payload lengths: the edges of the length-prefix classes, the exact capacity
// and one byte more (status 8, file and times untouched).
#include "support/bmp_builder.h"
#include "support/capacity.h"
#include "support/carrier_kinds.h"
#include "support/carrier_map.h"
#include "support/cli.h"
#include "support/inprocess.h"
#include "support/voc_builder.h"
#include "support/wav_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>

using namespace nimbrook_test;

namespace
{

// make is a std::function because most makers below capture a layout; the plain function pointers
// of carrier_kinds() convert to it as well.
struct carrier_case {
    std::string name;
    std::function<media_case(uint32_t seed)> make;
    std::vector<std::vector<std::string>> switch_sets; // one hide run per set and length
    bool rewritten = false; // a hide writes the file anew (carrier_kind::rewritten)
};

const std::vector<std::string> plain{};
const std::vector<std::string> no_fake{"-nf"};
const std::vector<std::string> verbose{"-v"};

// Every kind of the kit's list, then more layouts of the formats: lengths of
// chunks and rows, large carriers, every header and palette switch.
std::vector<carrier_case> carrier_cases()
{
    std::vector<carrier_case> c;
    // The first switch set of a case matters most: the test runs it at every length, later sets
    // only at the capacity and one byte past it.
    for (const carrier_kind &k : carrier_kinds())
        c.push_back({k.name, k.make, {plain, no_fake}, k.rewritten});
    // The helper takes c by reference to append to it, but the inner lambda copies its arguments:
    // it is called long after this helper has returned. Leaving out the last member keeps
    // rewritten false, so size and outside bytes are checked.
    auto wav = [&c](std::string name, int bits, int channels, std::vector<size_t> chunks) {
        c.push_back({name,
                     [=](uint32_t s) { return make_wav(bits, channels, chunks, s); },
                     {plain, no_fake}});
    };
    wav("wav 8-bit mono", 8, 1, {601});
    wav("wav 8-bit stereo, three odd chunks", 8, 2, {64, 33, 1001});
    wav("wav 12-bit mono", 12, 1, {800});
    wav("wav 12-bit stereo, two chunks", 12, 2, {130, 407});
    wav("wav 16-bit mono, odd chunk", 16, 1, {2001, 6});
    wav("wav 16-bit stereo", 16, 2, {1998, 500});
    // The long carriers are there to reach the upper prefix classes. At one bit a sample, 330000
    // samples leave (330000 - 24) / 8 = 41247 bytes, just past the edge at 41024.
    wav("wav 8-bit, 330000 samples", 8, 1, {330000});
    // With 2.2 million samples the edge at 1089600 is reached from four bits a sample on: (2200000
    // - 32) * 4 / 8 = 1099984.
    wav("wav 16-bit stereo, 2.2 million samples", 16, 2, {4400000});

    auto voc = [&c](std::string name, std::vector<voc_block> blocks) {
        c.push_back({name, [=](uint32_t s) { return make_voc(blocks, s); }, {plain, no_fake}});
    };
    voc("voc type 1", {{1, 900}});
    voc("voc type 2 only", {{2, 555}});
    voc("voc type 8 + 1", {{8, 700}});
    voc("voc 1, 2, text, 9 and 8 + 1", {{1, 100}, {2, 51}, {5, 3}, {9, 20}, {8, 70}});
    voc("voc type 1, 330000 samples", {{1, 330000}});

    auto picture = [&c](std::string name, bmp_layout l,
                        std::vector<std::vector<std::string>> sets) {
        c.push_back({name, [=](uint32_t s) { return make_bmp(l, s); }, sets});
    };
    // Widths 1 to 5 give rows of 3, 6, 9, 12 and 15 bytes, so the padding to a multiple of four is
    // 1, 2, 3, 0 and 1 bytes.
    for (int w = 1; w <= 5; ++w)
        picture("bmp 24-bit width " + std::to_string(w), bmp_layout_of(40, w, 9, 24),
                {plain, no_fake});
    picture("bmp 24-bit OS/2 1.x", bmp_layout_of(12, 7, 5, 24), {plain});
    picture("bmp 24-bit OS/2 2.x top-down", bmp_layout_of(64, 6, -7, 24), {plain});
    picture("bmp 24-bit 240 x 240", bmp_layout_of(40, 240, 240, 24), {plain});
    picture("bmp grey 8-bit", bmp_layout_of(40, 13, 11, 8), {plain, no_fake});
    picture("bmp grey 8-bit OS/2 1.x", bmp_layout_of(12, 9, 9, 8), {plain});
    picture("bmp grey 8-bit OS/2 2.x", bmp_layout_of(64, 3, 17, 8), {plain});
    const std::vector<std::vector<std::string>> palette_sets = {
        plain, {"-u"}, {"-nu"}, {"-nc"}, {"-nc", "-u", "-nf"}};
    for (int colours : {2, 16, 256}) {
        for (int header : {12, 40, 64}) {
            const std::string name = "bmp colour-mapped, " + std::to_string(colours) +
                                     " colours, header " + std::to_string(header);
            // Width 23 leaves one padding byte in each row, and the negative height with header 64
            // adds the top-down row order.
            picture(name, bmp_layout_of(header, 23, header == 64 ? -19 : 19, 8, colours),
                    palette_sets);
        }
    }
    bmp_layout short_table = bmp_layout_of(40, 20, 20, 8, 16);
    short_table.table_entries = 16;
    short_table.used_count = true;
    picture("bmp colour-mapped, 16-entry table", short_table, palette_sets);
    picture("bmp colour-mapped 300 x 300", bmp_layout_of(40, 300, 300, 8, 256), {plain});
    return c;
}

struct file_times {
    struct timespec atime, mtime;
};

// Both stamps have odd nanoseconds, so a restore that keeps whole seconds only is noticed, and
// they differ, so swapping the two is noticed too. The file system of the temporary directory must
// store nanoseconds for the comparison to hold.
const file_times past = {{1000000000, 123456789}, {1000000000, 987654321}};

void set_times(const std::string &path, const file_times &t)
{
    // utimensat expects the access time first and the modification time second.
    const struct timespec ts[2] = {t.atime, t.mtime};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

file_times times_of(const std::string &path)
{
    struct stat st {
    };
    // stat does not open the file, so asking for the times leaves the access time as it was.
    stat(path.c_str(), &st);
    return {st.st_atim, st.st_mtim};
}

bool same_time(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// One hide, and one extraction when the hide succeeded, with every check.
void round_trip(const media_case &m, const bytes &payload, const std::vector<std::string> &switches,
                int expected_status, bool rewritten)
{
    const std::string dir = temp_dir();
    const std::string media = dir + "/media", secret = dir + "/secret", out = dir + "/out";
    write_file(media, m.file);
    write_file(secret, payload);
    // This has to follow write_file, which would otherwise set the modification time to now.
    set_times(media, past);

    std::vector<std::string> args = switches;
    // The order becomes -q, the switches, the media, the payload file, for example -q -nf media
    // secret.
    args.insert(args.begin(), "-q");
    args.push_back(media);
    args.push_back(secret);
    const inprocess_result hide = run_in_process(args, true);
    // A failed ASSERT leaves only this function; the test goes on with the next length.
    ASSERT_EQ(hide.status, expected_status) << hide.err;
    const file_times after = times_of(media); // before the read below moves the access time
    const bytes hidden = read_file(media);
    if (!rewritten) {
        // The size comes first because first_change_outside compares only the length both files
        // share and would miss bytes added or cut at the end.
        ASSERT_EQ(hidden.size(), m.file.size()) << "hiding changed the size";
        EXPECT_EQ(first_change_outside(m.file, hidden), -1) << "a byte outside the carrier changed";
    }
    const bool keeps_time_of_write =
        std::find(switches.begin(), switches.end(), "-nf") != switches.end();
    // A refusal must leave the old modification time whatever the switches, so this branch comes
    // before the one for -nf.
    if (expected_status != 0) {
        EXPECT_EQ(hidden, m.file) << "a refused payload changed the media";
        EXPECT_TRUE(same_time(after.mtime, past.mtime));
        return;
    }
    if (keeps_time_of_write) {
        // This works because past lies in 2001, so the time of a write made now cannot equal it.
        EXPECT_FALSE(same_time(after.mtime, past.mtime))
            << "-nf: the modification time is the write's";
    } else {
        EXPECT_TRUE(same_time(after.atime, past.atime)) << "access time not restored";
        EXPECT_TRUE(same_time(after.mtime, past.mtime)) << "modification time not restored";
    }

    // The switches of the hide are not repeated: whatever they were, the media alone must be
    // enough to get the payload back.
    const inprocess_result extract = run_in_process({"-x", "-q", media, out}, true);
    ASSERT_EQ(extract.status, exit_ok) << extract.err;
    EXPECT_TRUE(read_file(out) == payload) << "extracted payload differs";
    EXPECT_TRUE(read_file(media) == hidden) << "extraction changed the media";
    // Only the modification time is compared, since reading the media may move the access time.
    EXPECT_TRUE(same_time(times_of(media).mtime, after.mtime)) << "extraction touched the times";
}

} // namespace

TEST(RoundTripProperty, EveryCarrierAtEveryLengthOfInterest)
{
    // Each pair 63/64, 41023/41024 and 1089599/1089600 lies on both sides of a step in
    // prefix_bits.
    const int64_t lengths[] = {0, 1, 63, 64, 41023, 41024, 1089599, 1089600};
    uint32_t seed = 1;
    for (const carrier_case &c : carrier_cases()) {
        const media_case m = c.make(seed);
        const int64_t capacity = exact_capacity(m.samples, m.density);
        // A result of -1 would mean that not even an empty payload fits, so every case listed must
        // be large enough for one.
        ASSERT_GE(capacity, 0) << c.name;
        std::vector<int64_t> todo;
        // The strict comparison keeps the capacity from being listed twice. A capacity of 100
        // gives 0, 1, 63, 64, 100 and 101.
        for (int64_t l : lengths)
            if (l < capacity) todo.push_back(l);
        todo.push_back(capacity);
        todo.push_back(capacity + 1);
        for (size_t k = 0; k < c.switch_sets.size(); ++k) {
            for (int64_t length : todo) {
                // every switch set at the capacity and past it, the first at every length
                if (k > 0 && length < capacity) continue;
                // A new seed for each run changes both the picture or sound and the payload; the
                // trace names it so that a failure can be repeated.
                ++seed;
                std::string trace = c.name + ", payload " + std::to_string(length) +
                                    " of capacity " + std::to_string(capacity) + ", seed " +
                                    std::to_string(seed) + ", switches";
                for (const std::string &s : c.switch_sets[k])
                    trace += " " + s;
                SCOPED_TRACE(trace);
                // The capacity was worked out from m, made with an earlier seed, so a maker's
                // sample count and density must not depend on the seed.
                const media_case fresh = c.make(seed);
                const bytes payload = random_payload(static_cast<size_t>(length), seed);
                round_trip(fresh, payload, c.switch_sets[k], length <= capacity ? 0 : 8,
                           c.rewritten);
            }
        }
    }
}
