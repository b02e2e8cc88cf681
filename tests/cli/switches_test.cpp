// The command line: switch letters, the order in which arguments are examined
// (last to first), where the banner appears, and the file-name rules.
#include "support/capacity.h"
#include "support/cli.h"
#include "support/wav_builder.h"

#include <gtest/gtest.h>

using namespace nimbrook_test;

namespace
{

// These texts carry neither the banner nor the newline of a verbose run. Each case adds those
// itself, because whether they appear depends on which switches were examined before the error.
const std::string invalid_switch = "Error: Invalid switch.\n";
const std::string bad_negation = "Error: Not a valid negation switch.\n";
const std::string many_names = "Error: More than two filenames specified.\n";
const std::string name_missing = "Error: Required filename missing.\n";
// At -v the missing name comes with a hint (and the newline of -v after it).
const std::string name_hint =
    "Hint: Name the media file: nimbrook [-options] <mediafile> [<file>]; nimbrook --help "
    "lists the options, nimbrook --version shows the version.\n";

// One command line and its whole expected outcome, shared by the tests whose runs write to
// standard error alone. The texts are compared in full, so err has to hold the banner too wherever
// it is printed.
struct parse_case {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string err;
};

} // namespace

// Every case here ends before a media file is opened, so the whole of standard
// error is known.
TEST(Switches, ExaminationOrderStatusesAndTexts)
{
    // Read each case from its last argument to the first, and within a group from left to right.
    // In {"-q", "-z"} the -z is met while the verbosity is still normal, so the banner precedes
    // the error; in {"-z", "-q"} the -q has already silenced it. {"-z", "-h"} ends at -h with
    // status 0, but "-zh" fails at z. Names count in the same direction: of a, b, c, d the run
    // meets d, c and b, and stops there, just as {"-z", "a", "b", "c"} fails on the names before
    // -z is reached.
    const parse_case cases[] = {
        {"no argument", {}, exit_usage, banner + usage_text},
        {"-h alone", {"-h"}, exit_ok, banner + help_text},
        {"? in place of h", {"-?"}, exit_ok, banner + help_text},
        {"slash and upper case", {"/H"}, exit_ok, banner + help_text},
        {"-v behind -h adds a newline", {"-h", "-v"}, exit_ok, banner + "\n" + help_text},
        {"error behind -h wins", {"-h", "-z"}, exit_bad_switch, banner + invalid_switch},
        {"-z in front of -h never seen", {"-z", "-h"}, exit_ok, banner + help_text},
        {"within a group left to right", {"-hz"}, exit_ok, banner + help_text},
        {"invalid before help in group", {"-zh"}, exit_bad_switch, banner + invalid_switch},
        {"-q in front: banner, then error", {"-q", "-z"}, exit_bad_switch, banner + invalid_switch},
        {"-q behind: error alone", {"-z", "-q"}, exit_bad_switch, invalid_switch},
        {"-v behind: newline before error",
         {"-z", "-v"},
         exit_bad_switch,
         banner + "\n" + invalid_switch},
        {"-n alone", {"-n"}, exit_bad_switch, banner + bad_negation},
        {"-n and a wrong letter", {"-nx"}, exit_bad_switch, banner + bad_negation},
        {"upper case negation, bad", {"-NZ"}, exit_bad_switch, banner + bad_negation},
        {"negation quiet", {"-n", "-q"}, exit_bad_switch, bad_negation},
        {"-nFnC is one valid group", {"-nFnC"}, exit_no_name, banner + name_missing},
        {"every switch letter", {"-XQVUMNFNCNUI"}, exit_no_name, banner + "\n" + name_missing},
        {"m combines, either case, dash or slash", {"/M", "-mq"}, exit_no_name, name_missing},
        {"/m is a switch group", {"/mV"}, exit_no_name, banner + name_hint + "\n" + name_missing},
        {"dash alone does nothing", {"-"}, exit_no_name, banner + name_missing},
        {"slash alone does nothing", {"/"}, exit_no_name, banner + name_missing},
        {"/x is a switch", {"/x"}, exit_no_name, banner + name_missing},
        {"verbose: newline before error",
         {"-v"},
         exit_no_name,
         banner + name_hint + "\n" + name_missing},
        {"quiet: no banner", {"-q"}, exit_no_name, name_missing},
        {"-v -q is verbose", {"-v", "-q"}, exit_no_name, banner + name_hint + "\n" + name_missing},
        {"-q -v is quiet", {"-q", "-v"}, exit_no_name, name_missing},
        {"-vq is quiet", {"-vq"}, exit_no_name, name_missing},
        {"-qv is verbose", {"-qv"}, exit_no_name, banner + name_hint + "\n" + name_missing},
        {"three names", {"a", "b", "c"}, exit_many_names, banner + many_names},
        {"three names before switches",
         {"-z", "a", "b", "c"},
         exit_many_names,
         banner + many_names},
        {"three names, -q in front", {"-q", "a", "b", "c"}, exit_many_names, banner + many_names},
        {"three names, -q behind", {"a", "b", "c", "-q"}, exit_many_names, many_names},
        {"four names stop at the third",
         {"a", "b", "c", "d"},
         exit_many_names,
         banner + many_names},
    };
    for (const parse_case &c : cases) {
        SCOPED_TRACE(c.name);
        const run_result r = run_nimbrook(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        // Even the help of -h goes to standard error, so this holds for all the cases above; the
        // long options differ in this.
        EXPECT_EQ(r.out, "");
    }
}

// --help and --version write to standard output, as Unix tools do, and are
// examined in their place like -h; nothing goes to standard error, not even
// the newline of a -v examined before them.
TEST(Switches, LongHelpAndVersionOnStandardOutput)
{
    // The macro stands in an expression, so the build has to define it with a value such as 0 or
    // 1; a bare definition would not compile. The expected text follows the build, and the test
    // passes with or without the library.
    const std::string version = std::string("nimbrook 2.0 ") +
                                (NIMBROOK_HAVE_SODIUM ? "(-p with libsodium)\n"
                                                      : "(without -p: built without libsodium)\n");
    struct long_case {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    // The long options stop the examination where they are met. In {"a.wav", "--help", "b.bin"}
    // the name b.bin is taken first, then the help ends the run and a.wav is not reached.
    // {"--version", "-z"} fails at -z, and {"--version", "-h"} prints the short help on standard
    // error. The spelling has to match exactly: "--HELP" and "--hel" end as invalid switches.
    const long_case cases[] = {
        {"--help", {"--help"}, exit_ok, banner + help_text, ""},
        {"--version", {"--version"}, exit_ok, banner + version, ""},
        {"-v examined first", {"--help", "-v"}, exit_ok, banner + help_text, ""},
        {"-q examined first", {"--version", "-q"}, exit_ok, banner + version, ""},
        {"among file names", {"a.wav", "--help", "b.bin"}, exit_ok, banner + help_text, ""},
        {"error behind it wins", {"--version", "-z"}, exit_bad_switch, "", banner + invalid_switch},
        {"in front of -h never seen", {"--version", "-h"}, exit_ok, "", banner + help_text},
        {"upper case is no long option", {"--HELP"}, exit_bad_switch, "", banner + invalid_switch},
        {"nor a prefix", {"--hel"}, exit_bad_switch, "", banner + invalid_switch},
        {"-V is verbose", {"-V"}, exit_no_name, "", banner + name_hint + "\n" + name_missing},
    };
    for (const long_case &c : cases) {
        SCOPED_TRACE(c.name);
        const run_result r = run_nimbrook(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    // Standard output that takes nothing, or none at all, is a failed write,
    // not a success.
    run_options full;
    // On Linux this device accepts being opened but fails each write with a full-disk error, so
    // the failure shows when the text is written out and not earlier.
    full.stdout_path = "/dev/full";
    run_options closed;
    closed.close_stdout = true;
    for (const run_options &o : {full, closed}) {
        for (const char *arg : {"--help", "--version"}) {
            const run_result r = run_nimbrook({arg}, o);
            EXPECT_EQ(r.status, exit_write_failed) << arg;
            // The message stands alone, without a banner, because for these options the banner
            // belongs to the text meant for standard output.
            EXPECT_EQ(r.err, write_message) << arg;
        }
    }
}

// The open failure writes the start of its line itself and then ends at
// verbosity 0, so no newline breaks the line, even when verbose.
TEST(Switches, FileNamesReachTheOpenFailureUnchanged)
{
    const std::string dir = temp_dir();
    // Nothing creates this file. The directory is fresh, so the open fails for want of the file
    // and the hint can name that reason.
    const std::string missing = dir + "/missing.wav";
    // A leading slash makes a switch group just when every letter fits, so /z, /n and /nz are
    // taken as names, where the same letters behind a dash are errors. These cases need a root
    // directory without entries of those names. In {missing, "-x", "o"} the examination meets o
    // first, yet the error names the media file, which is the first name on the command line. The
    // path ending in /p is absent as well, but the media file is opened before it.
    const parse_case cases[] = {
        {"missing media",
         {missing},
         exit_cannot_open,
         banner + "Error: Cannot open <" + missing + "> for steganography.\n"},
        {"verbose, same line after the hint",
         {"-v", missing},
         exit_cannot_open,
         banner + "Hint: <" + missing + ">: No such file or directory.\nError: Cannot open <" +
             missing + "> for steganography.\n"},
        {"quiet",
         {"-q", missing},
         exit_cannot_open,
         "Error: Cannot open <" + missing + "> for steganography.\n"},
        {"empty argument is a name",
         {""},
         exit_cannot_open,
         banner + "Error: Cannot open <> for steganography.\n"},
        {"/z is a file name",
         {"/z"},
         exit_cannot_open,
         banner + "Error: Cannot open </z> for steganography.\n"},
        {"/n is a file name",
         {"/n"},
         exit_cannot_open,
         banner + "Error: Cannot open </n> for steganography.\n"},
        {"/nz is a file name",
         {"/nz"},
         exit_cannot_open,
         banner + "Error: Cannot open </nz> for steganography.\n"},
        {"first name is the media",
         {missing, dir + "/p"},
         exit_cannot_open,
         banner + "Error: Cannot open <" + missing + "> for steganography.\n"},
        {"-x between the names",
         {missing, "-x", "o"},
         exit_cannot_open,
         banner + "Error: Cannot open <" + missing + "> for steganography.\n"},
    };
    for (const parse_case &c : cases) {
        SCOPED_TRACE(c.name);
        const run_result r = run_nimbrook(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
    }
}

// An absolute path begins with '/': it is a file name unless all of it parses
// as a switch group.
TEST(Switches, AbsolutePathsAreFileNames)
{
    const std::string dir = temp_dir();
    // The test has a point just with an absolute path. If the temporary directory were relative,
    // the media name would not begin with a slash and the run would prove nothing.
    ASSERT_EQ(dir[0], '/');
    const std::string media = put_file(dir, "a.wav", wav8(bytes(100, 0x80)));
    const run_result r = run_nimbrook({"-i", media});
    EXPECT_EQ(r.status, exit_ok);
    // 100 samples give 100 / 8 = 12 raw bytes, cut down from 12.5, and the one-byte prefix leaves
    // 11. The figure shows that the file was opened and measured, not just accepted as a name.
    EXPECT_NE(r.err.find("You may hide up to 11 bytes in <" + media + ">.\n"), std::string::npos)
        << r.err;
}

// -x, /x and -X all extract; the media file is the first name whatever stands
// between the names.
TEST(Switches, ExtractSwitchInEveryFormAndPlace)
{
    const std::string dir = temp_dir();
    // 4000 bytes are 2000 16-bit samples with room for 992 bytes, so the 300-byte payload fits
    // with its two-byte prefix.
    const std::string media = put_file(dir, "m.wav", wav16(random_bytes(4000, 1)));
    const bytes payload = random_bytes(300, 2);
    const std::string secret = put_file(dir, "s.bin", payload);
    ASSERT_EQ(run_nimbrook({"-q", media, secret}).status, exit_ok);
    // The output names are numbered in the order of the list, because the loop builds the name to
    // compare from its own counter. A form added in the middle has to shift the numbers behind it.
    // Separate names also keep the result of one form from standing in for another.
    const std::vector<std::vector<std::string>> forms = {
        {"-x", media, dir + "/o1"}, {media, "-x", dir + "/o2"},  {"/x", media, dir + "/o3"},
        {media, dir + "/o4", "-X"}, {"-qx", media, dir + "/o5"},
    };
    int i = 0;
    for (const std::vector<std::string> &args : forms) {
        // The counter goes up here, once per pass, and the comparison below uses the new value: 1
        // for the first form and its o1. Taking the trace out would leave the counter at 0.
        SCOPED_TRACE(++i);
        const run_result r = run_nimbrook(args);
        ASSERT_EQ(r.status, exit_ok) << r.err;
        EXPECT_EQ(read_file(dir + "/o" + std::to_string(i)), payload);
    }
}

// -i sets info mode; a -v or -q examined after it (in front of it, or to its
// right in one group) turns the run into an extraction at that verbosity.
TEST(Switches, InfoModeAndVerbosityInteract)
{
    const std::string dir = temp_dir();
    const std::string media = put_file(dir, "m.wav", wav8(random_bytes(2000, 3)));
    const bytes payload = random_bytes(100, 4);
    const std::string secret = put_file(dir, "s.bin", payload);
    ASSERT_EQ(run_nimbrook({"-q", media, secret}).status, exit_ok);
    // Taken after the hiding run, so it is the state with the payload inside. The cases below
    // share this file, and each has to leave it as it is for the later extractions to find the
    // payload.
    const bytes before = read_file(media);
    // 2000 samples give 2000 / 8 = 250 raw bytes, and the two-byte prefix leaves 248. The hidden
    // payload does not lower the figure, which depends on the samples alone.
    const std::string info_line = "You may hide up to 248 bytes in <" + media + ">.\n";
    const std::string report = "Microsoft RIFF / subtype WAVE format detected.\n"
                               "No. of channels  : 1\nSample frequency : 8000 Hz.\n"
                               "Sample resolution: 8 bit.\n";

    struct mode_case {
        const char *name;
        std::vector<std::string> args;
        bool extracts;
    };
    // The switch examined last decides. In {"-i", "-v", media} the -v comes first and -i then sets
    // info mode; in {"-v", "-i", media} the -v comes after -i and makes it an extraction. Inside a
    // group the rightmost letter is the last, so "-vi" is info and "-iv" extracts. An -x beside -i
    // does not change info mode. The second name lies in a directory that does not exist, so
    // trying to open it would fail the run.
    const mode_case cases[] = {
        {"-i", {"-i", media}, false},
        {"-i with -x beside it", {"-x", "-i", media}, false},
        {"-ix", {"-ix", media}, false},
        {"-v behind -i", {"-i", "-v", media}, false},
        {"-vi: i rightmost", {"-vi", media}, false},
        {"second name ignored", {"-i", media, dir + "/none/x"}, false},
        {"-v in front of -i", {"-v", "-i", media}, true},
        {"-iv: v rightmost", {"-iv", media}, true},
        {"-q in front of -i", {"-q", "-i", media}, true},
    };
    for (const mode_case &c : cases) {
        SCOPED_TRACE(c.name);
        const run_result r = run_nimbrook(c.args);
        EXPECT_EQ(r.status, exit_ok) << r.err;
        if (c.extracts) {
            // The extracting cases name no output file, so the payload arrives on standard output.
            EXPECT_EQ(bytes(r.out.begin(), r.out.end()), payload);
            EXPECT_EQ(r.err.find("You may hide"), std::string::npos);
        } else {
            // Info prints the full report with channels and rate even without -v, so one expected
            // text serves all the info cases.
            EXPECT_EQ(r.err, banner + report + info_line);
            EXPECT_EQ(r.out, "");
        }
        EXPECT_EQ(read_file(media), before);
    }
    // -v -i is a verbose extraction with its closing lines.
    const run_result v = run_nimbrook({"-v", "-i", media});
    // The start and the closing lines are compared apart, so the test does not depend on the
    // spinner steps that lie between them.
    EXPECT_EQ(v.err.substr(0, banner.size() + report.size()), banner + report);
    EXPECT_NE(v.err.find("Unveiling ... "), std::string::npos);
    EXPECT_NE(v.err.find("Done.\n100 Bytes recovered from file <" + media +
                         ">.\nSteganographic operation finished.\n"),
              std::string::npos)
        << v.err;
}
