// Hide and extract on WAV files of every kind the carrier takes, with payloads
// at each prefix-class boundary and exactly at capacity, from files and through
// pipes: the payload comes back byte for byte, the file keeps its size, only
// carrier bits change, and they change exactly as the layout model says.
#include "support/capacity.h"
#include "support/cli.h"
#include "support/reference_embed.h"
#include "support/wav_builder.h"

#include <gtest/gtest.h>

using namespace nimbrook_test;

namespace
{

struct cover_kind {
    const char *name;
    uint32_t bits; // on disk: 8, 12 or 16
    uint32_t channels;
};

// A cover whose carrier is split over three data chunks, with chunks before
// "fmt " (a data chunk there is no carrier), an odd-sized chunk, and bytes
// after the RIFF chunk that look like one more data chunk.
struct cover_file {
    bytes file;
    std::vector<byte_span> carrier; // data chunks that carry, in order
    size_t bits_offset;
    int64_t samples;
    int32_t density;
};

cover_file make_cover(const cover_kind &k, size_t total_sample_bytes)
{
    const size_t a = total_sample_bytes / 3 + 1, b = total_sample_bytes / 3;
    const size_t c = total_sample_bytes - a - b;
    wav_builder w;
    w.junk(5, 0xEE)
        .data(random_bytes(64, 20))
        .fmt(k.bits, k.channels)
        .chunk("LIST", random_bytes(9, 21));
    w.data(random_bytes(a, 22))
        .junk(2)
        .data(random_bytes(b, 23))
        .chunk("cue ", random_bytes(1, 24));
    w.data(random_bytes(c, 25));
    bytes fake_data;
    put_text(fake_data, "data");
    put_u32(fake_data, 16);
    put_bytes(fake_data, random_bytes(16, 26));
    w.after_riff(fake_data);

    cover_file cf;
    cf.file = w.build();
    cf.carrier.assign(w.data_chunks.begin() + 1, w.data_chunks.end());
    cf.bits_offset = w.bits_offset;
    const int64_t width = k.bits == 8 ? 1 : 2;
    cf.samples = 0;
    for (const byte_span &s : cf.carrier)
        cf.samples += static_cast<int64_t>(s.size) / width;
    cf.density = k.bits == 8 ? 1 : 4;
    return cf;
}

// The carrier's samples, in the order both sides visit them.
std::vector<uint32_t> carrier_samples(const bytes &file, const cover_file &cf)
{
    std::vector<uint32_t> v;
    for (const byte_span &s : cf.carrier) {
        if (cf.density == 1) {
            for (size_t i = 0; i < s.size; ++i)
                v.push_back(file[s.offset + i]);
        } else {
            for (size_t i = 0; i + 1 < s.size; i += 2)
                v.push_back(get_u16(file, s.offset + i));
        }
    }
    return v;
}

class RoundTrip : public testing::TestWithParam<cover_kind>
{
};

void check_hidden(const cover_file &cf, const bytes &after, const bytes &payload, bool twelve)
{
    ASSERT_EQ(after.size(), cf.file.size());
    bytes mask = wav_carrier_mask(cf.file.size(), cf.carrier, cf.density == 1 ? 8 : 16);
    for (size_t i = 0; i < after.size(); ++i) {
        if (twelve && (i == cf.bits_offset || i == cf.bits_offset + 1)) continue;
        ASSERT_EQ(after[i] & ~mask[i], cf.file[i] & ~mask[i])
            << "byte " << i << " outside the carrier";
    }
    if (twelve) {
        EXPECT_EQ(get_u16(after, cf.bits_offset), 16u);
    }
    const std::vector<uint32_t> expected =
        reference_embed(carrier_samples(cf.file, cf), cf.density, payload);
    const std::vector<uint32_t> got = carrier_samples(after, cf);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], expected[i]) << "sample " << i;
}

} // namespace

TEST_P(RoundTrip, PayloadsAtEveryBoundaryFromFilesAndPipes)
{
    const cover_kind k = GetParam();
    const bool twelve = k.bits == 12;
    // room for 41024 bytes and a little more
    const size_t sample_bytes = k.bits == 8 ? 330000 : 2 * 83000;
    const cover_file cf = make_cover(k, sample_bytes);
    const int64_t cap = largest_payload(cf.samples, cf.density);
    ASSERT_GE(cap, 41024);

    const std::string dir = temp_dir();
    const std::string media = dir + "/m.wav";
    const std::string secret = dir + "/s.bin";
    const std::string out = dir + "/o.bin";
    const int64_t lengths[] = {0, 1, 63, 64, 41023, 41024, cap};
    for (const int64_t length : lengths) {
        const bytes payload =
            random_bytes(static_cast<size_t>(length), static_cast<uint32_t>(length));
        write_file(secret, payload);
        for (const bool piped : {false, true}) {
            SCOPED_TRACE(std::to_string(length) + (piped ? " bytes, piped" : " bytes, files"));
            write_file(media, cf.file);
            int status;
            if (piped) {
                status = run_shell("cat " + shell_quote(secret) + " | " + shell_quote(binary()) +
                                   " -q " + shell_quote(media));
            } else {
                status = run_nimbrook({"-q", media, secret}).status;
            }
            ASSERT_EQ(status, exit_ok);
            const bytes after = read_file(media);
            check_hidden(cf, after, payload, twelve);

            std::remove(out.c_str());
            if (piped) {
                status = run_shell(shell_quote(binary()) + " -q -x " + shell_quote(media) +
                                   " | cat > " + shell_quote(out));
            } else {
                status = run_nimbrook({"-x", "-q", media, out}).status;
            }
            ASSERT_EQ(status, exit_ok);
            EXPECT_EQ(read_file(out), payload);
            EXPECT_EQ(read_file(media), after); // extraction leaves the media alone
        }
    }

    // One byte more than the capacity: status 8, from a file and from a pipe,
    // and the file (the 12-bit header included) as it was.
    const bytes too_long = random_bytes(static_cast<size_t>(cap + 1), 99);
    write_file(secret, too_long);
    write_file(media, cf.file);
    const run_result r = run_nimbrook({"-q", media, secret});
    EXPECT_EQ(r.status, exit_capacity);
    EXPECT_EQ(r.err, capacity_message);
    EXPECT_EQ(read_file(media), cf.file);
    EXPECT_EQ(run_shell("cat " + shell_quote(secret) + " | " + shell_quote(binary()) + " -q " +
                        shell_quote(media) + " 2>/dev/null"),
              8);
    EXPECT_EQ(read_file(media), cf.file);
}

INSTANTIATE_TEST_SUITE_P(Wav, RoundTrip,
                         testing::Values(cover_kind{"Mono8", 8, 1}, cover_kind{"Stereo8", 8, 2},
                                         cover_kind{"Mono16", 16, 1}, cover_kind{"Stereo16", 16, 2},
                                         cover_kind{"Mono12", 12, 1},
                                         cover_kind{"Stereo12", 12, 2}),
                         [](const testing::TestParamInfo<cover_kind> &p) {
                             return std::string(p.param.name);
                         });

// Extraction through the standard output is binary and complete: every byte
// value, and a payload larger than any stream buffer.
TEST(RoundTripStreams, StandardInputAndOutputCarryEveryByteValue)
{
    const std::string dir = temp_dir();
    const std::string media = put_file(dir, "m.wav", wav16(random_bytes(2 * 300000, 30)));
    bytes payload;
    for (int round = 0; round < 400; ++round)
        for (int v = 0; v < 256; ++v)
            payload.push_back(static_cast<uint8_t>(v));
    run_options in;
    in.stdin_data = &payload;
    ASSERT_EQ(run_nimbrook({"-q", media}, in).status, exit_ok);
    const run_result x = run_nimbrook({"-q", "-x", media});
    ASSERT_EQ(x.status, exit_ok);
    EXPECT_EQ(bytes(x.out.begin(), x.out.end()), payload);
}

// Hiding twice: the second payload replaces the first completely.
TEST(RoundTripStreams, HidingAgainReplacesTheOldPayload)
{
    const std::string dir = temp_dir();
    const std::string media = put_file(dir, "m.wav", wav8(random_bytes(20000, 31)));
    const std::string first = put_file(dir, "a.bin", random_bytes(2000, 32));
    const bytes second_payload = random_bytes(70, 33);
    const std::string second = put_file(dir, "b.bin", second_payload);
    ASSERT_EQ(run_nimbrook({"-q", media, first}).status, exit_ok);
    ASSERT_EQ(run_nimbrook({"-q", media, second}).status, exit_ok);
    ASSERT_EQ(run_nimbrook({"-q", "-x", media, dir + "/o"}).status, exit_ok);
    EXPECT_EQ(read_file(dir + "/o"), second_payload);
}
