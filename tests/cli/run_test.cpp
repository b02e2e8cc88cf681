// The run: reports and closing lines at each verbosity, the spinner, the info
// line, the capacity check, open failures, and the media file's time stamps.
#include "support/capacity.h"
#include "support/cli.h"
#include "support/wav_builder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace nimbrook_test;

namespace
{

// Builds the report that the verbose and info cases expect. It names channels and rate as well as
// the resolution, whereas normal_report has the first and last line alone. The arguments have to
// match the header of the cover under test, for example 1, 8000, 8 for the covers from wav8.
std::string wav_report(uint32_t channels, uint32_t rate, uint32_t bits)
{
    return "Microsoft RIFF / subtype WAVE format detected.\nNo. of channels  : " +
           std::to_string(channels) + "\nSample frequency : " + std::to_string(rate) +
           " Hz.\nSample resolution: " + std::to_string(bits) + " bit.\n";
}

// The resolution is fixed at 8 bit, so this text fits runs on 8-bit covers. Tests that also use
// 16-bit covers put the line together from the cover's own header.
const std::string normal_report = "Microsoft RIFF / subtype WAVE format detected.\n"
                                  "Sample resolution: 8 bit.\n";
const std::string finished = "Steganographic operation finished.\n";

} // namespace

TEST(Run, ReportsAndClosingLinesAtEachVerbosity)
{
    const std::string dir = temp_dir();
    // 3000 samples give 3000 / 8 = 375 raw bytes, less 2 for the prefix, which is the 373 of the
    // info case. They also stay below 10240 bytes, so the verbose cases expect a single spinner
    // step, "-\b".
    const bytes cover = wav8(random_bytes(3000, 10));
    const std::string media = put_file(dir, "m.wav", cover);
    const bytes payload = random_bytes(77, 11);
    const std::string secret = put_file(dir, "s.bin", payload);
    const std::string out = dir + "/out.bin";

    struct text_case {
        const char *name;
        std::vector<std::string> args;
        // Points at the test's payload when the case feeds standard input, and is null otherwise.
        // The payload has to outlive the loop, since the pointer is handed on to the run options.
        const bytes *stdin_data;
        std::string err;
    };
    // The cases share one media file and run in this order: the hiding cases come first and put
    // the same 77 bytes in, and the extractions read them back. An extraction moved to the front
    // would find random samples instead of the payload.
    const text_case cases[] = {
        {"hide", {media, secret}, nullptr, banner + normal_report + finished},
        {"hide quietly", {"-q", media, secret}, nullptr, ""},
        {"hide verbosely",
         {"-v", media, secret},
         nullptr,
         banner + wav_report(1, 8000, 8) + "Hiding ... -\b" + "Done.\n77 Bytes hidden in file <" +
             media + ">.\n" + finished},
        {"hide verbosely from standard input",
         {"-v", media},
         &payload,
         banner + wav_report(1, 8000, 8) + "Reading data to hide ... Done.\n" + "Hiding ... -\b" +
             "Done.\n77 Bytes hidden in file <" + media + ">.\n" + finished},
        {"hide from standard input", {media}, &payload, banner + normal_report + finished},
        {"extract", {"-x", media, out}, nullptr, banner + normal_report + finished},
        {"extract quietly", {"-x", "-q", media, out}, nullptr, ""},
        {"extract verbosely",
         {"-x", "-v", media, out},
         nullptr,
         banner + wav_report(1, 8000, 8) + "Unveiling ... -\b" +
             "Done.\n77 Bytes recovered from file <" + media + ">.\n" + finished},
        {"info",
         {"-i", media},
         nullptr,
         banner + wav_report(1, 8000, 8) + "You may hide up to 373 bytes in <" + media + ">.\n"},
    };
    for (const text_case &c : cases) {
        SCOPED_TRACE(c.name);
        run_options o;
        o.stdin_data = c.stdin_data;
        const run_result r = run_nimbrook(c.args, o);
        EXPECT_EQ(r.status, exit_ok);
        // The whole of standard error is compared, so a stray newline or a banner in a quiet run
        // fails the case.
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        // The extraction cases have -x as their first argument, and this test relies on that place
        // to know when the output file is to be compared.
        if (c.args[0] == "-x") {
            EXPECT_EQ(read_file(out), payload);
        }
    }
}

// The spinner turns once per 10240 bytes of samples on both sides, and starts at '-'.
TEST(Run, SpinnerTurnsOncePerChunk)
{
    struct spin_case {
        const char *name;
        bytes cover;
        std::string spins;
    };
    // Bytes count here, not samples: 12000 16-bit samples are 24000 bytes, which make three
    // chunks, where 12000 divided by 10240 would give two. The last case has 200 bytes in all, yet
    // expects two steps, because each data block begins a chunk of its own. Five chunks come back
    // to '-' after the four signs.
    const spin_case cases[] = {
        {"25000 8-bit samples: three chunks", wav8(bytes(25000, 0x80)), "-\b\\\b|\b"},
        {"12000 16-bit samples: three chunks", wav16(bytes(24000, 0x11)), "-\b\\\b|\b"},
        {"10240 8-bit samples: one chunk", wav8(bytes(10240, 0x80)), "-\b"},
        {"10241 8-bit samples: two chunks", wav8(bytes(10241, 0x80)), "-\b\\\b"},
        {"five chunks wrap around", wav8(bytes(5 * 10240, 0x80)), "-\b\\\b|\b/\b-\b"},
        {"two blocks, each its own chunks",
         wav_builder().fmt(8).data(bytes(100, 1)).junk(3).data(bytes(100, 2)).build(), "-\b\\\b"},
    };
    for (const spin_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = temp_dir();
        const std::string media = put_file(dir, "m.wav", c.cover);
        // Five bytes and an 8-sample prefix take 48 of the 8-bit samples, well inside the first
        // chunk. The expected spins still cover the whole carrier, so the count follows the cover
        // and not the payload.
        const bytes payload(5, 0x42);
        const std::string secret = put_file(dir, "s.bin", payload);
        const run_result h = run_nimbrook({"-v", media, secret});
        ASSERT_EQ(h.status, exit_ok) << h.err;
        // The search text runs from the label through the spins to "Done.", so one step too many
        // or too few breaks the match. The reports around it are left out of the comparison.
        EXPECT_NE(h.err.find("Hiding ... " + c.spins + "Done.\n"), std::string::npos) << h.err;
        const run_result x = run_nimbrook({"-v", "-x", media, dir + "/o"});
        ASSERT_EQ(x.status, exit_ok) << x.err;
        EXPECT_NE(x.err.find("Unveiling ... " + c.spins + "Done.\n"), std::string::npos) << x.err;
        EXPECT_EQ(read_file(dir + "/o"), payload);
    }
}

// The capacity line: raw = samples * density / 8 picks the prefix class, and a
// carrier too small for its prefix reports 0, never a negative number.
TEST(Run, InfoLineCapacity)
{
    struct info_case {
        const char *name;
        bytes cover;
        long expected;
    };
    // The prefix costs 8 samples per byte, one byte in the 50-byte raw case and two from the raw
    // 64 case on. So 512 samples give 64 - 2 = 62. The 16-bit figures work out at 4 bits a sample:
    // 100 samples give 50 raw bytes, less 8 * 4 / 8 = 4, which is 46; 2000 samples give 1000 - 8 =
    // 992. Five samples cannot hold even the short prefix and report 0.
    const info_case cases[] = {
        {"no sample", wav8({}), 0},
        {"no data chunk", wav_builder().fmt(8).build(), 0},
        {"5 samples", wav8(bytes(5, 0)), 0},
        {"8 samples", wav8(bytes(8, 0)), 0},
        {"16 samples", wav8(bytes(16, 0)), 1},
        {"512 samples: raw 64", wav8(bytes(512, 0)), 62},
        {"100 16-bit samples", wav16(bytes(200, 0)), 46},
        {"odd last byte no sample", wav16(bytes(201, 0)), 46},
        {"stereo 16-bit", wav_base(16, 2, bytes(4000, 0)), 992},
        {"two data chunks add up",
         wav_builder().fmt(8).data(bytes(300, 0)).junk(5).data(bytes(212, 0)).build(), 62},
    };
    for (const info_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = temp_dir();
        const std::string media = put_file(dir, "m.wav", c.cover);
        const run_result r = run_nimbrook({"-i", media});
        EXPECT_EQ(r.status, exit_ok);
        // Offset 34 holds the low byte of the bits-per-sample field in a WAV header whose fmt
        // chunk comes first. A cover with another chunk in front of fmt would need a different
        // lookup.
        const std::string line =
            "Sample resolution: " + std::string(c.cover[34] == 8 ? "8" : "16") +
            " bit.\nYou may hide up to " + std::to_string(c.expected) + " bytes in <" + media +
            ">.\n";
        // Without this check a shorter output would make the unsigned subtraction below wrap
        // around, and substr would throw instead of reporting a plain failure.
        ASSERT_GE(r.err.size(), line.size());
        EXPECT_EQ(r.err.substr(r.err.size() - line.size()), line);
    }
}

// 512 samples report 62 bytes, yet a 63-byte payload needs only an 8-sample
// prefix and fits; exactly the capacity fits, one byte more is status 8 and
// leaves the file as it was.
TEST(Run, CapacityCheckAtTheBoundary)
{
    struct cap_case {
        const char *name;
        bytes cover;
        size_t length;
        int status;
    };
    // The payload's own length picks the prefix here. 63 bytes take 8 + 504 = 512 samples and fit
    // exactly; 64 bytes take 16 + 512 = 528 and do not. In 16-bit, 400 bytes are 200 samples, and
    // (200 - 16) * 4 / 8 = 92 is the limit. For the tiny carriers the division cuts towards zero:
    // (5 - 8) / 8 is 0, which lets the empty payload through, while (0 - 8) / 8 is -1, which
    // refuses it.
    const cap_case cases[] = {
        {"63 bytes in 512 samples", wav8(bytes(512, 0x80)), 63, exit_ok},
        {"64 bytes in 512 samples", wav8(bytes(512, 0x80)), 64, exit_capacity},
        {"0 bytes in 5 samples", wav8(bytes(5, 0x80)), 0, exit_ok},
        {"1 byte in 5 samples", wav8(bytes(5, 0x80)), 1, exit_capacity},
        {"0 bytes in no sample", wav8({}), 0, exit_capacity}, // capacity -1
        {"16-bit, 63 bytes", wav16(bytes(400, 0x80)), 63, exit_ok},
        {"16-bit at capacity", wav16(bytes(400, 0x80)), 92, exit_ok},
        {"16-bit one more", wav16(bytes(400, 0x80)), 93, exit_capacity},
    };
    for (const cap_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = temp_dir();
        const std::string media = put_file(dir, "m.wav", c.cover);
        const bytes payload = random_bytes(c.length, 5);
        const std::string secret = put_file(dir, "s.bin", payload);
        const run_result r = run_nimbrook({media, secret});
        EXPECT_EQ(r.status, c.status);
        if (c.status == 8) {
            // The format report stands in front of the capacity message, because the media file is
            // recognised before the payload is measured against it. std::to_string turns the
            // header byte into a number, not a character.
            EXPECT_EQ(r.err,
                      banner +
                          "Microsoft RIFF / subtype WAVE format detected.\nSample resolution: " +
                          std::to_string(c.cover[34]) + " bit.\n" + capacity_message);
            EXPECT_EQ(read_file(media), c.cover);
            continue;
        }
        // No output name is given, so the payload comes back on standard output and is compared
        // from there.
        const run_result x = run_nimbrook({"-q", "-x", media});
        EXPECT_EQ(x.status, exit_ok);
        EXPECT_EQ(bytes(x.out.begin(), x.out.end()), payload);
    }
}

// A carrier that ends inside the length prefix: the empty payload is partly
// written and the run ends normally; extraction then finds no complete prefix
// and writes nothing.
TEST(Run, CarrierShorterThanThePrefix)
{
    const std::string dir = temp_dir();
    const bytes cover = wav8(bytes(5, 0x80));
    const std::string media = put_file(dir, "m.wav", cover);
    const std::string empty = put_file(dir, "e.bin", {});
    ASSERT_EQ(run_nimbrook({"-q", media, empty}).status, exit_ok);
    const bytes after = read_file(media);
    // The loop below indexes both arrays by the cover's size, so a shorter file has to stop the
    // test here.
    ASSERT_EQ(after.size(), cover.size());
    // The condition counts as 1 for offsets 44 to 48, the five samples behind the 44-byte header,
    // and sets the lowest bit on both sides so that it drops out of the comparison. All other bits
    // and bytes have to be unchanged.
    for (size_t i = 0; i < cover.size(); ++i)
        EXPECT_EQ(after[i] | (i >= 44 && i < 49), cover[i] | (i >= 44 && i < 49)) << i;
    const run_result x = run_nimbrook({"-x", media, dir + "/o"});
    EXPECT_EQ(x.status, exit_ok);
    EXPECT_EQ(x.err, banner + normal_report + finished);
    EXPECT_EQ(file_size(dir + "/o"), 0);
}

// An empty standard input hides an empty payload: only the prefix samples
// change. An extraction truncates an output that was longer.
TEST(Run, EmptyStandardInputAndALongerOldOutput)
{
    const std::string dir = temp_dir();
    const bytes cover = wav8(bytes(300, 0x80));
    const std::string media = put_file(dir, "m.wav", cover);
    ASSERT_EQ(run_nimbrook({"-q", media}).status, exit_ok); // standard input is /dev/null
    const bytes after = read_file(media);
    ASSERT_EQ(after.size(), cover.size());
    for (size_t i = 0; i < cover.size(); ++i) {
        // The empty payload's prefix takes 8 samples, offsets 44 to 51. Their lowest bit may
        // differ; everything else has to equal the cover.
        const uint8_t may = (i >= 44 && i < 52) ? 1 : 0;
        EXPECT_EQ(after[i] | may, cover[i] | may) << i;
    }
    const std::string out = put_file(dir, "o.bin", bytes(1000, 0x55));
    ASSERT_EQ(run_nimbrook({"-q", "-x", media, out}).status, exit_ok);
    EXPECT_EQ(file_size(out), 0);

    const bytes payload = random_bytes(10, 12);
    run_options in;
    in.stdin_data = &payload;
    ASSERT_EQ(run_nimbrook({"-q", media}, in).status, exit_ok);
    // The extraction before this left the file empty, so it is filled again. If the next run did
    // not truncate it, 990 old bytes would follow the 10 of the payload and the comparison would
    // fail.
    write_file(out, bytes(1000, 0x55));
    ASSERT_EQ(run_nimbrook({"-q", "-x", media, out}).status, exit_ok);
    EXPECT_EQ(read_file(out), payload);
}

TEST(Run, FailuresOfTheRunDriver)
{
    const std::string dir = temp_dir();
    const std::string media = put_file(dir, "m.wav", wav8(bytes(100, 0x80)));
    const std::string empty = put_file(dir, "empty.wav", {});
    const std::string unknown = put_file(dir, "x.wav", {'X', 'Y', 'Z'});
    const std::string missing = dir + "/missing.bin";
    struct fail_case {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // The texts show how far each run gets. A payload or output that cannot be opened comes after
    // the format report, since recognition is done by then; an empty or unknown media file has no
    // report at all. Verbose and info runs put a newline before those recognition errors, while
    // the open failure has a hint in its place.
    const fail_case cases[] = {
        {"payload cannot be opened",
         {media, missing},
         exit_cannot_open,
         banner + normal_report + "Error: Cannot open secret data file <" + missing + ">.\n"},
        {"payload open failure, verbose: one line",
         {"-v", media, missing},
         exit_cannot_open,
         banner + wav_report(1, 8000, 8) + "Hint: <" + missing +
             ">: No such file or directory.\nError: Cannot open secret data file <" + missing +
             ">.\n"},
        {"output cannot be created",
         {"-x", media, dir + "/no/such/dir"},
         exit_cannot_open,
         banner + normal_report + "Error: Cannot open secret data file <" + dir +
             "/no/such/dir>.\n"},
        {"empty media file", {empty, media}, exit_eof, banner + eof_message},
        {"empty media file, verbose", {"-v", "-x", empty}, exit_eof, banner + "\n" + eof_message},
        {"unknown first byte", {unknown, media}, exit_unknown_format, banner + unknown_message},
        {"unknown first byte, info",
         {"-i", unknown},
         exit_unknown_format,
         banner + "\n" + unknown_message},
    };
    for (const fail_case &c : cases) {
        SCOPED_TRACE(c.name);
        const run_result r = run_nimbrook(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
    }
}

// The output file is opened only after the media file is recognised: a run
// that ends before that leaves an existing output alone.
TEST(Run, OutputUntouchedWhenRecognitionFails)
{
    const std::string dir = temp_dir();
    // These bytes agree with RIFF up to the fourth, so the run gets past the first letter before
    // it fails, unlike the file that starts with X.
    const std::string unknown = put_file(dir, "x.wav", {'R', 'I', 'F', 'X'});
    const bytes kept = {1, 2, 3};
    const std::string out = put_file(dir, "o.bin", kept);
    EXPECT_EQ(run_nimbrook({"-x", unknown, out}).status, exit_unknown_format);
    EXPECT_EQ(read_file(out), kept);
}

namespace
{

struct timespec stamp(time_t s, long ns)
{
    struct timespec t;
    t.tv_sec = s;
    t.tv_nsec = ns;
    return t;
}

// The ASSERT macro needs a function that returns void, and a failure leaves this function but not
// the calling test. The array order, access time first, is the one utimensat expects.
void set_times(const std::string &path, struct timespec atime, struct timespec mtime)
{
    const struct timespec t[2] = {atime, mtime};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

bool same_time(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

// Hiding sets both time stamps back, to the nanosecond; -nf leaves the new
// modification time; extraction and info leave the modification time alone.
TEST(Run, TimeStampsRestoredAfterHidingUnlessNf)
{
    // The two stamps differ in both parts, so swapped times would show, and both lie long in the
    // past, so a fresh modification time cannot equal them. The nanoseconds do not end in zeros:
    // restoring to the microsecond would give 123456000 and fail. The file system under the
    // temporary directory has to store nanoseconds.
    const struct timespec atime = stamp(1000000000, 123456789);
    const struct timespec mtime = stamp(1100000000, 987654321);
    struct time_case {
        const char *name;
        std::vector<std::string> extra;
        // False for the runs that just read the media file; those need a payload hidden beforehand
        // and get an output name in place of the secret.
        bool hides;
        bool restored;
    };
    const time_case cases[] = {
        {"hide", {}, true, true},
        {"hide -nf", {"-nf"}, true, false},
        {"hide -nFnC", {"-nFnC"}, true, false},
        {"hide /nf", {"/nf"}, true, false},
        {"hide -nc keeps it", {"-nc"}, true, true},
        {"extract", {"-x"}, false, true},
        {"info", {"-i"}, false, true},
    };
    for (const time_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = temp_dir();
        const std::string media = put_file(dir, "m.wav", wav16(random_bytes(2000, 6)));
        const std::string secret = put_file(dir, "s.bin", random_bytes(50, 7));
        if (!c.hides) {
            // This preparing run writes the media file, so it has to come before set_times, or the
            // stamps under test would be gone.
            ASSERT_EQ(run_nimbrook({"-q", "-nf", media, secret}).status, exit_ok);
        }
        set_times(media, atime, mtime);
        std::vector<std::string> args = c.extra;
        // -q goes behind the case's own switch. Arguments are examined from the last to the first,
        // so with -i the run ends up in info mode; with -q in front of -i it would become an
        // extraction.
        args.push_back("-q");
        args.push_back(media);
        args.push_back(c.hides ? secret : dir + "/out");
        ASSERT_EQ(run_nimbrook(args).status, exit_ok);
        struct stat st;
        ASSERT_EQ(stat(media.c_str(), &st), 0);
        EXPECT_EQ(same_time(st.st_mtim, mtime), c.restored);
        // The access time is checked just for the hiding runs that restore it. Extraction and info
        // read the file, and reading may move that stamp, depending on how the file system is
        // mounted.
        if (c.hides && c.restored) {
            EXPECT_TRUE(same_time(st.st_atim, atime));
        }
    }
}
