// Payloads encrypted by gpg and age in a pipe in front of the program and
// decrypted behind it. The content comes back, and what any extraction yields
// starts with the tool's own header: the presence of a message shows.
#include "support/cli.h"
#include "support/wav_builder.h"

#include <gtest/gtest.h>

using namespace nimbrook_test;

namespace
{

struct tool_case {
    std::string setup;   // run once in dir
    std::string encrypt; // reads notes.txt, writes to standard output
    std::string decrypt; // standard input to standard output
    bytes header;        // the start of every encrypted output
};

// Hides the encrypted notes in a cover, extracts and decrypts them.
void check_round_trip(const tool_case &c)
{
    const std::string dir = temp_dir();
    const std::string media = put_file(dir, "cover.wav", make_wav(16, 2, {40000}, 8, false).file);
    put_file(dir, "notes.txt", random_payload(3000, 9));
    const std::string in_dir = "cd " + shell_quote(dir) + " && ";
    const std::string program = shell_quote(binary());
    ASSERT_EQ(run_shell(in_dir + c.setup), 0);
    ASSERT_EQ(run_shell(in_dir + c.encrypt + " | " + program + " -q cover.wav"), 0);
    ASSERT_EQ(run_shell(in_dir + program + " -qx cover.wav | " + c.decrypt + " > back.txt"), 0);
    EXPECT_EQ(read_file(dir + "/back.txt"), read_file(dir + "/notes.txt"));
    const run_result r = run_nimbrook({"-qx", media});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(0, c.header.size()), std::string(c.header.begin(), c.header.end()));
}

TEST(EncryptedPayload, GpgRoundTripsAndShowsItsHeader)
{
    if (!have_gpg()) GTEST_SKIP() << "needs gpg (Debian package gpg)";
    check_round_trip({"mkdir -m 700 gnupg",
                      "gpg --homedir gnupg --batch --passphrase pw --symmetric -o - notes.txt",
                      "gpg --homedir gnupg --batch --quiet --passphrase pw --decrypt",
                      {0x8C, 0x0D}}); // a symmetric-key session packet
}

TEST(EncryptedPayload, AgeRoundTripsAndShowsItsHeader)
{
    if (!have_age()) GTEST_SKIP() << "needs age and age-keygen (Debian package age)";
    const std::string line = "age-encryption.org/v1\n";
    check_round_trip({"age-keygen -o key.txt 2>/dev/null",
                      "age -r \"$(age-keygen -y key.txt)\" notes.txt", "age -d -i key.txt",
                      bytes(line.begin(), line.end())});
}

} // namespace
