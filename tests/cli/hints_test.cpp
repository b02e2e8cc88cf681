// Hints on refused files: at -v a "Hint: " line names the cause and the command
// that fixes it, just before the unchanged error; at the default verbosity only
// a terminal gets it, so that standard error written to a file or a pipe reads
// exactly as it always did. Hiding from a terminal says how the typed data end.
#include "base/console.h"
#include "front/seal.h"
#include "support/bmp_builder.h"
#include "support/bytes.h"
#include "support/capacity.h"
#include "support/cli.h"
#include "support/terminal.h"
#include "support/voc_builder.h"
#include "support/wav_builder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace nimbrook_test;

namespace
{

// The bytes come in by value, so the patch lands on a copy and the caller's file stays as it was.
// The offset counts from the start of the file, headers included.
bytes with_u16(bytes b, size_t at, uint32_t v)
{
    patch_u16(b, at, v);
    return b;
}

// The 32-bit twin of with_u16. The length never changes, so a patched header can claim something
// that the bytes after it do not bear out, which is how most rows below get refused.
bytes with_u32(bytes b, size_t at, uint32_t v)
{
    patch_u32(b, at, v);
    return b;
}

// The base for the bitmap rows that patch one field of a 24-bit file. Offsets there are file
// offsets: the info header starts at 14 with its own size, the depth is at 28 and the compression
// method at 30.
bytes bmp24()
{
    return make_bmp(bmp_layout{}, 5).file;
}

// RLE8 is a method for 8-bit bitmaps, so that row needs this base and not the 24-bit one. The
// table has 20 colours, yet the program's line speaks of 256, since that number follows from the
// depth.
bytes bmp8()
{
    bmp_layout l;
    l.bits = 8;
    l.colours = 20;
    return make_bmp(l, 5).file;
}

// A WAV whose format chunk is the 40-byte extensible one.
bytes extensible_wav(uint32_t subformat, uint32_t bits, uint32_t channels)
{
    // Bits are rounded up to whole bytes before counting channels: 24 bits mono gives 1 * 3 = 3
    // bytes a frame, 32 bits stereo gives 2 * 4 = 8. The byte rate below is 8000 times that.
    const uint32_t align = channels * ((bits + 7) / 8);
    bytes fmt;
    put_u16(fmt, 0xFFFE);
    put_u16(fmt, channels);
    put_u32(fmt, 8000);
    put_u32(fmt, 8000 * align);
    put_u16(fmt, align);
    put_u16(fmt, bits);
    // The size of the extension after the first 18 bytes: 2 for the valid bits, 4 for the channel
    // mask and 16 for the subformat, so 22, and 40 for the whole chunk.
    put_u16(fmt, 22);
    put_u16(fmt, bits);
    // The channel mask has one bit per speaker: 4 is front centre for mono, 3 is front left plus
    // front right, which fits the stereo files made here.
    put_u32(fmt, channels == 1 ? 4 : 3);
    // The first two bytes of the 16-byte subformat carry the ordinary format tag. The 14 bytes
    // that follow are the fixed rest of it, so the tag alone tells PCM (1) from floating point
    // (3).
    put_u16(fmt, subformat);
    put_bytes(fmt,
              {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71});
    wav_builder w;
    w.chunk("fmt ", fmt).data(random_bytes(600, 3));
    return w.build();
}

// One refused file with its exact expected output. The texts leave out the banner, which the tests
// add where it is printed. The hint ends in its own newline, so what follows it can be compared to
// the last byte. The flag comes last with a default, so that rows can leave it out.
struct refusal {
    const char *name;
    bytes file;
    int status;
    std::string hint;          // the hint line, whole
    std::string quiet;         // standard error at the default verbosity, to a file
    std::string errors;        // standard error under -q
    bool extract_only = false; // a file that hiding takes: refused only when extracting
};

const std::string bmp_line_24 =
    "Bitmap format <Windows 3.x> detected, True Color (16.7 Mio colors).\n";
const std::string bmp_line_8 =
    "Bitmap format <Windows 3.x> detected, SVGA or greyscale (256 colors).\n";
const std::string wav_line = "Microsoft RIFF / subtype WAVE format detected.\n";
const std::string voc_line = "Creative Labs VOC file detected.\n";
const std::string rle_error = "Error (BMP): Bitmap is (RLE-)compressed - not supported.\n";
const std::string depth_error = "Error (BMP): Color depth not suited for steganography.\n";
const std::string pcm_error = "Error (WAV): Sound data not in PCM format.\n";
const std::string bits_error = "Error (WAV): Sample resolution not supported.\n";
// The commands speak of in and out files by fixed names, not by the path given to the program. The
// rows can therefore be built before any temporary directory exists.
const std::string bmp3_fix = "Convert it: convert in.bmp BMP3:out.bmp\n";
const std::string none_fix = "Convert it: convert in.bmp -compress none BMP3:out.bmp\n";
const std::string true_fix = "Convert it: convert in.bmp -type TrueColor BMP3:out.bmp\n";
const std::string wavpcm_fix = "Convert it: sox in.wav -t wavpcm -b 16 out.wav\n";

// Builds the table that three tests walk or pick from. Each row starts from a well-formed file or
// a bare signature and spoils one thing, so the status, the hint and the error can be put down to
// that one thing.
std::vector<refusal> refusals()
{
    using namespace nimbrook;
    std::vector<refusal> r;
    // Just the size field at offset 14 is changed; the header itself does not grow. These two rows
    // must stay first and in this order, because the terminal test takes the 124-byte one by its
    // index, 1.
    for (uint32_t size : {108u, 124u}) {
        const std::string v = size == 108 ? "4" : "5";
        r.push_back({"info header", with_u32(bmp24(), 14, size), exit_unknown_format,
                     "Hint: Bitmap info header has " + std::to_string(size) + " bytes (version " +
                         v + "), not 12, 40 or 64. " + bmp3_fix,
                     unknown_message, unknown_message});
    }
    // Method 1 at offset 30 is RLE8, which the hint names. The format line still comes before the
    // error here, so the file is recognised first and refused afterwards.
    r.push_back({"RLE8", with_u32(bmp8(), 30, 1), exit_bmp_compressed,
                 "Hint: Bitmap pixels are stored compressed (RLE8). " + none_fix,
                 bmp_line_8 + rle_error, rle_error});
    // A method without a name in the hint is given by its number instead. The base has 24 bits, so
    // the format line in front of the error is the True Color one.
    r.push_back({"compression 7", with_u32(bmp24(), 30, 7), exit_bmp_compressed,
                 "Hint: Bitmap pixels are stored compressed (method 7). " + none_fix,
                 bmp_line_24 + rle_error, rle_error});
    // Only the depth field changes; the pixels are still those of the 24-bit file. The chosen text
    // is the middle of the format line, and the row closes it: for 4 bits it reads "VGA (16
    // colors).".
    for (uint32_t bits : {1u, 4u, 16u, 32u}) {
        const char *line = bits == 1    ? "monochrome (2"
                           : bits == 4  ? "VGA (16"
                           : bits == 16 ? "High Color (65536"
                                        : "unknown color depth (? = 2 ^ 32";
        r.push_back({"depth", with_u16(bmp24(), 28, bits), exit_bmp_depth,
                     "Hint: Bitmap has " + std::to_string(bits) +
                         " bits per pixel; only 8 and 24 are carried. " + true_fix,
                     std::string("Bitmap format <Windows 3.x> detected, ") + line + " colors).\n" +
                         depth_error,
                     depth_error});
    }
    // Subformat 1 is PCM, but the file is still refused as not PCM, since the tag at the start of
    // the chunk is 0xFFFE. The hint gives the real encoding and the sample size.
    r.push_back({"extensible PCM", extensible_wav(1, 24, 1), exit_wav_not_pcm,
                 "Hint: WAV has the extensible header (format 0xFFFE) with PCM samples of 24 "
                 "bits. " +
                     wavpcm_fix,
                 wav_line + pcm_error, pcm_error});
    r.push_back({"extensible float", extensible_wav(3, 32, 2), exit_wav_not_pcm,
                 "Hint: WAV has the extensible header (format 0xFFFE) with floating point "
                 "samples of 32 bits. " +
                     wavpcm_fix,
                 wav_line + pcm_error, pcm_error});
    // A subformat the hint has no words for is printed as four hex digits, so 0x55 must come out
    // as 0x0055.
    r.push_back({"extensible, other subformat", extensible_wav(0x55, 16, 2), exit_wav_not_pcm,
                 "Hint: WAV has the extensible header (format 0xFFFE) with subformat 0x0055, 16 "
                 "bits. " +
                     wavpcm_fix,
                 wav_line + pcm_error, pcm_error});
    // A format chunk of 16 bytes has no room for the subformat: the hint goes without it.
    r.push_back({"extensible, short chunk",
                 with_u16(make_wav(16, 1, {400}, 2, false).file, 20, 0xFFFE), exit_wav_not_pcm,
                 "Hint: WAV has the extensible header (format 0xFFFE). " + wavpcm_fix,
                 wav_line + pcm_error, pcm_error});
    // Offset 34 holds the bits per sample; the data remain those of a 16-bit file. Unlike the rows
    // refused for their encoding, these get a resolution line before the error, as the PCM tag was
    // accepted.
    for (uint32_t bits : {24u, 32u, 4u}) {
        r.push_back(
            {"WAV bits", with_u16(make_wav(16, 1, {600}, 2, false).file, 34, bits),
             exit_wav_resolution,
             "Hint: WAV samples have " + std::to_string(bits) +
                 " bits; 8, 12 and 16 are carried. Convert it: sox in.wav -b 16 out.wav\n",
             wav_line + "Sample resolution: " + std::to_string(bits) + " bit.\n" + bits_error,
             bits_error});
    }
    // Hiding takes a 12-bit file and rewrites it as 16-bit; extracting refuses it.
    r.push_back({"WAV of 12 bits, extracting",
                 with_u16(make_wav(16, 1, {600}, 2, false).file, 34, 12), exit_wav_resolution,
                 "Hint: WAV samples have 12 bits: such a file holds nothing hidden, since hiding "
                 "rewrites it as 16-bit. Hide in it first (it then reads as 16-bit).\n",
                 wav_line + "Sample resolution: 12 bit.\n" + bits_error, bits_error, true});
    // Plain format chunks of other encodings than PCM.
    const struct {
        uint32_t tag;
        // Fits between "WAV samples are " and ", not PCM.", which is why the entry for an unknown
        // tag begins with "in".
        const char *what;
    } encodings[] = {{3, "floating point (format 3)"},
                     {7, "mu-law (format 7)"},
                     {6, "A-law (format 6)"},
                     {2, "ADPCM (format 2)"},
                     {0x1234, "in format 0x1234"}};
    // Offset 20 holds the format tag of the chunk. It is the only field changed, so the sample
    // size stays at a valid 16 bits and cannot be the cause of the refusal.
    for (const auto &e : encodings) {
        r.push_back({"WAV not PCM", with_u16(make_wav(16, 1, {400}, 2, false).file, 20, e.tag),
                     exit_wav_not_pcm,
                     std::string("Hint: WAV samples are ") + e.what + ", not PCM. " + wavpcm_fix,
                     wav_line + pcm_error, pcm_error});
    }
    // Files of other kinds, by their first bytes (the rest does not matter).
    const std::string not_ours = ", not a PNG, BMP, WAV or VOC file. Convert it: ";
    // Joined after the input name, as in "convert in.gif" and then this. The leading space belongs
    // to the text.
    const std::string to_bmp = " -type TrueColor BMP3:out.bmp\n";
    const std::string to_wav = " -t wavpcm -b 16 out.wav\n";
    // Holds the whole command and not just the ending, because the MP3 hint goes on after the
    // output name to say which package sox needs.
    const std::string mp3 = not_ours +
                            "sox in.mp3 -t wavpcm -b 16 out.wav (sox reads MP3 with Debian's "
                            "libsox-fmt-mp3)\n";
    const struct {
        const char *name;
        // Just enough bytes to tell the kind. WebP opens with RIFF as a WAV does and is told apart
        // by the four bytes at offset 8; the same place separates AIFF from AIFF-C after FORM.
        bytes head;
        std::string hint; // after "Hint: This is "
    } others[] = {
        {"JPEG",
         {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F'},
         "a JPEG picture" + not_ours + "convert in.jpg" + to_bmp},
        {"GIF",
         {'G', 'I', 'F', '8', '9', 'a', 1, 0},
         "a GIF picture" + not_ours + "convert in.gif" + to_bmp},
        {"TIFF, little-endian",
         {'I', 'I', '*', 0, 8, 0, 0, 0},
         "a TIFF picture" + not_ours + "convert in.tif" + to_bmp},
        {"TIFF, big-endian",
         {'M', 'M', 0, '*', 0, 0, 0, 8},
         "a TIFF picture" + not_ours + "convert in.tif" + to_bmp},
        {"WebP",
         {'R', 'I', 'F', 'F', 100, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', ' '},
         "a WebP picture" + not_ours + "convert in.webp" + to_bmp},
        {"MP3 with ID3",
         {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0},
         "an MP3 sound (with an ID3 tag)" + mp3},
        {"MP3 frame, layer III", {0xFF, 0xFB, 0x90, 0x64}, "an MP3 sound" + mp3},
        {"MP3 frame, layer II", {0xFF, 0xFD, 0x90, 0x64}, "an MP3 sound" + mp3},
        {"FLAC",
         {'f', 'L', 'a', 'C', 0, 0, 0, 34},
         "a FLAC sound" + not_ours + "sox in.flac" + to_wav},
        {"Ogg", {'O', 'g', 'g', 'S', 0, 2}, "an Ogg sound" + not_ours + "sox in.ogg" + to_wav},
        {"AIFF",
         {'F', 'O', 'R', 'M', 0, 0, 1, 0, 'A', 'I', 'F', 'F'},
         "an AIFF sound" + not_ours + "sox in.aiff" + to_wav},
        {"AIFF-C",
         {'F', 'O', 'R', 'M', 0, 0, 1, 0, 'A', 'I', 'F', 'C'},
         "an AIFF-C sound" + not_ours + "sox in.aifc" + to_wav},
        {"AU", {'.', 's', 'n', 'd', 0, 0, 0, 24}, "an AU sound" + not_ours + "sox in.au" + to_wav},
    };
    for (const auto &o : others) {
        bytes file = o.head;
        // Pads the signature to 200 bytes with a filler, so these files are not refused merely for
        // being short. The heads are at most 16 bytes long, so nothing of them is cut off.
        file.resize(200, 0x55);
        r.push_back({o.name, file, exit_unknown_format, "Hint: This is " + o.hint, unknown_message,
                     unknown_message});
    }
    // As sox writes 16-bit sound: one type 9 block and no terminator after it.
    bytes voc9 = make_voc({{9, 64}}, 4).file;
    // Drops the terminator, the last byte the builder wrote. The file is then recognised as VOC
    // and fails with the end of file error, which on its own says nothing about the block type.
    voc9.pop_back();
    r.push_back({"VOC type 9", voc9, exit_eof,
                 "Hint: VOC sound data are in a block of type 9 (16-bit or compressed), not 8-bit "
                 "blocks. Convert it: sox in.voc -b 8 out.voc\n",
                 voc_line + eof_message, eof_message});
    return r;
}

// Runs each file through hiding and extracting at -v and pins everything from the hint to the end
// of standard error. Text before the hint is left open here; the default verbosity test below
// compares it whole.
TEST(Hints, VerboseShowsEachHintJustBeforeTheError)
{
    const std::string dir = temp_dir();
    for (const refusal &c : refusals()) {
        // The hint is part of the trace because several rows share a name, such as the four called
        // "depth".
        SCOPED_TRACE(c.name + std::string(": ") + c.hint);
        const std::string media = put_file(dir, "m", c.file);
        for (const char *mode : {"-v", "-xv"}) {
            // The second letter tells the modes apart: 'v' in "-v" and 'x' in "-xv". A 12-bit WAV
            // is accepted for hiding, so its row has no refusal to check in the first mode.
            if (c.extract_only && mode[1] != 'x') continue;
            // When hiding, the last argument is the payload, and this test never creates it. The
            // expected status therefore also shows that the media file is refused before the
            // payload is opened.
            const run_result r = run_nimbrook({mode, media, dir + "/out"});
            EXPECT_EQ(r.status, c.status) << r.err;
            const std::string last_error = c.errors;
            const size_t at = r.err.find(c.hint);
            // Must stop the test and not just record a failure, since the substr below would start
            // from a meaningless position if the hint were absent.
            ASSERT_NE(at, std::string::npos) << r.err;
            // The hint brings its own newline, so the extra one is an empty line between hint and
            // error. Comparing to the end of the output also proves that nothing follows the
            // error.
            EXPECT_EQ(r.err.substr(at + c.hint.size()), "\n" + last_error) << r.err;
            EXPECT_EQ(r.err.find("Hint: ", at + 1), std::string::npos) << "one hint only";
        }
    }
}

// Scripts see what they always saw: standard error to a file at the default
// verbosity, under -q, and for the capacity report.
TEST(Hints, NoneWhenStandardErrorIsAFile)
{
    const std::string dir = temp_dir();
    for (const refusal &c : refusals()) {
        SCOPED_TRACE(c.name);
        const std::string media = put_file(dir, "m", c.file);
        run_result r;
        // Skips hiding for the row that hiding accepts; the extracting, quiet and report runs
        // below still apply to it.
        if (!c.extract_only) {
            r = run_nimbrook({media, dir + "/pay"});
            EXPECT_EQ(r.status, c.status);
            // Compared whole, not searched, so a hint or any other added text would fail here.
            // Under -q further down, the banner and the format line drop out as well and the error
            // stands alone.
            EXPECT_EQ(r.err, banner + c.quiet);
        }
        r = run_nimbrook({"-x", media, dir + "/out"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, banner + c.quiet);
        r = run_nimbrook({"-q", "-x", media});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.errors);
        // The report refuses these files with the same status as extracting does, the 12-bit WAV
        // included. Only the absence of a hint is checked, as its other output is not the concern
        // here.
        r = run_nimbrook({"-i", media});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err.find("Hint: "), std::string::npos) << r.err;
    }
}

// Bytes of no known kind, and a RIFF file of another kind, get the error alone.
TEST(Hints, NoneForFilesOfNoKnownKind)
{
    const std::string dir = temp_dir();
    bytes avi = {'R', 'I', 'F', 'F', 100, 0, 0, 0, 'A', 'V', 'I', ' '};
    avi.resize(120, 0);
    // The single bytes 0xFF and 'G' begin known signatures (JPEG or MP3, and GIF) but end too
    // soon. Such a beginning must not be taken for the kind itself.
    for (const bytes &file : {bytes{'h', 'e', 'l', 'l', 'o', '\n'}, avi, bytes{0xFF}, bytes{'G'}}) {
        const run_result r = run_nimbrook({"-xv", put_file(dir, "m", file), dir + "/out"});
        EXPECT_EQ(r.status, exit_unknown_format);
        // At -v the empty line before the error is there even when no hint precedes it.
        EXPECT_EQ(r.err, banner + "\n" + unknown_message);
    }
}

// A payload that does not fit, and files that do not open: the hint names the
// sizes, or the system's reason, before the unchanged error; standard error to
// a file at the default verbosity reads exactly as before.
TEST(Hints, CapacityAndOpenFailuresNameTheirCause)
{
    const std::string dir = temp_dir();
    const media_case m = make_wav(8, 1, {3000}, 21, false);
    const std::string media = put_file(dir, "m.wav", m.file);
    // The expected sizes are computed from the samples of the built file, so the numbers in the
    // hints are checked against the test's own count and not copied from the program's output.
    const int64_t room = exact_capacity(m.samples, m.density);
    // One byte more than fits, the smallest payload that must be refused. A limit that is off by
    // one would let it through.
    const std::string over = put_file(dir, "over", random_bytes(static_cast<size_t>(room + 1), 22));
    const std::string fits = put_file(dir, "fits", random_bytes(100, 23));
    // Three times the room, for standard input. Its length is not known in advance, so the hint
    // for it says "more than" a bound, where a payload file gets its exact size.
    const bytes endless(static_cast<size_t>(room) * 3, 0x41);
    mkdir((dir + "/sub").c_str(), 0755);
    const std::string fifo = dir + "/fifo";
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here. The row
    // that uses it thus also needs the program to turn the file down without waiting.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string report =
        "Microsoft RIFF / subtype WAVE format detected.\nSample resolution: 8 bit.\n";
    // What standard error holds once the media file has been read and recognised. Failures to open
    // the media come earlier and have the banner alone in front of them.
    const std::string opened = banner + report;
    const auto cannot = [](const std::string &name) {
        return "Error: Cannot open <" + name + "> for steganography.\n";
    };
    // Also the error for an output file that cannot be written when extracting, so the rows for a
    // bad output path use it too.
    const auto cannot_secret = [](const std::string &name) {
        return "Error: Cannot open secret data file <" + name + ">.\n";
    };
    // Under -p the capacity is counted differently and the hint adds "under -p". The same
    // oversized file serves both rows, but the limit named is this one.
    const std::string sealed_room = std::to_string(keyed_capacity(m.samples));

    struct cause_case {
        const char *name;
        std::vector<std::string> args;
        // Null for the rows that give the program no standard input.
        const bytes *in;
        int status;
        std::string hint;  // the hint line at -v
        // Capacity errors have an empty line before them, so these texts begin with a newline; the
        // errors for files that do not open follow the hint directly.
        std::string after; // what follows it at -v
        std::string quiet; // all of standard error at the default verbosity
        bool sealed = false;
    };
    const cause_case cases[] = {
        {"payload too large",
         {media, over},
         nullptr,
         exit_capacity,
         "Hint: The data to hide have " + std::to_string(room + 1) + " bytes, and <" + media +
             "> takes at most " + std::to_string(room) + ".\n",
         "\n" + capacity_message,
         opened + capacity_message},
        {"standard input too large",
         {media},
         &endless,
         exit_capacity,
         "Hint: The data to hide have more than " +
             std::to_string(payload_room(m.samples, m.density, 8)) + " bytes, and <" + media +
             "> takes at most " + std::to_string(room) + ".\n",
         "\n" + capacity_message,
         opened + capacity_message},
        {"too large sealed",
         {"-p", media, over},
         nullptr,
         exit_capacity,
         "Hint: The data to hide have " + std::to_string(room + 1) + " bytes, and <" + media +
             "> takes at most " + sealed_room + " under -p.\n",
         "\n" + capacity_message,
         opened + capacity_message,
         true},
        {"no media file",
         {dir + "/none.wav", fits},
         nullptr,
         exit_cannot_open,
         "Hint: <" + dir + "/none.wav>: No such file or directory.\n",
         cannot(dir + "/none.wav"),
         banner + cannot(dir + "/none.wav")},
        {"media is a directory, hiding",
         {dir + "/sub", fits},
         nullptr,
         exit_cannot_open,
         "Hint: <" + dir + "/sub>: Is a directory.\n",
         cannot(dir + "/sub"),
         banner + cannot(dir + "/sub")},
        {"media is a directory, extracting",
         {"-x", dir + "/sub"},
         nullptr,
         exit_cannot_open,
         "Hint: <" + dir + "/sub>: Is a directory.\n",
         cannot(dir + "/sub"),
         banner + cannot(dir + "/sub")},
        {"media is a FIFO",
         {"-x", fifo},
         nullptr,
         exit_cannot_open,
         "Hint: <" + fifo + "> is not a regular file (a FIFO, a device or a socket).\n",
         cannot(fifo),
         banner + cannot(fifo)},
        {"no payload file",
         {media, dir + "/none"},
         nullptr,
         exit_cannot_open,
         "Hint: <" + dir + "/none>: No such file or directory.\n",
         cannot_secret(dir + "/none"),
         opened + cannot_secret(dir + "/none")},
        {"payload is a directory",
         {media, dir + "/sub"},
         nullptr,
         exit_cannot_open,
         "Hint: <" + dir + "/sub>: Is a directory.\n",
         cannot_secret(dir + "/sub"),
         opened + cannot_secret(dir + "/sub")},
        {"output in no directory",
         {"-x", media, dir + "/none/out"},
         nullptr,
         exit_cannot_open,
         "Hint: <" + dir + "/none/out>: No such file or directory.\n",
         cannot_secret(dir + "/none/out"),
         opened + cannot_secret(dir + "/none/out")},
        {"output is a directory",
         {"-x", media, dir + "/sub"},
         nullptr,
         exit_cannot_open,
         "Hint: <" + dir + "/sub>: Is a directory.\n",
         cannot_secret(dir + "/sub"),
         opened + cannot_secret(dir + "/sub")},
    };
    // -x extracts from the media only once something is hidden in it
    ASSERT_EQ(run_nimbrook({"-q", media, fits}).status, exit_ok);
    // Taken after the payload went in, as the state that the rows must preserve. A refused run,
    // hiding or extracting, must leave the media file byte for byte the same.
    const bytes with_payload = read_file(media);
    for (const cause_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without the sealing library -p cannot get as far as the capacity check, so its row has
        // nothing to show.
        if (c.sealed && !nimbrook::seal_available()) continue;
        run_options o;
        o.stdin_data = c.in;
        // Gives the row with -p its passphrase without a prompt. The other rows run with it set as
        // well.
        o.env = {"NIMBROOK_PASSPHRASE=sesame"};
        std::vector<std::string> verbose = c.args;
        // Goes in front of a copy of the arguments, so that the second run below can use the row's
        // own arguments at the default verbosity.
        verbose.insert(verbose.begin(), "-v");
        run_result r = run_nimbrook(verbose, o);
        EXPECT_EQ(r.status, c.status);
        const size_t at = r.err.find(c.hint);
        ASSERT_NE(at, std::string::npos) << r.err;
        EXPECT_EQ(r.err.substr(at + c.hint.size()), c.after);
        r = run_nimbrook(c.args, o);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.quiet);
        EXPECT_TRUE(read_file(media) == with_payload) << "media changed";
    }
    // A file that another user may not read, as that user.
    if (!have_runuser()) return;
    const std::string locked = put_file(temp_dir(), "locked.wav", m.file);
    // Readable by its owner alone. The program has to run as another user for this case, because
    // root is not held back by the mode bits.
    ASSERT_EQ(chmod(locked.c_str(), 0600), 0);
    run_options nobody;
    nobody.prefix = {"runuser", "-u", "nobody", "--"};
    const run_result r = run_nimbrook({"-xv", locked}, nobody);
    EXPECT_EQ(r.status, exit_cannot_open);
    // Banner, hint and error are the whole output: the media never opened, so no format line
    // appears between them.
    EXPECT_EQ(r.err, banner + "Hint: <" + locked + ">: Permission denied.\n" + cannot(locked));
}

TEST(Hints, DefaultVerbosityShowsHintsOnATerminal)
{
    const std::string dir = temp_dir();
    const std::vector<refusal> all = refusals();
    // Refers into the vector above, which has to stay alive as long as this is used. The index
    // relies on the order in which refusals() adds its first two rows.
    const refusal &c = all[1]; // the 124-byte info header
    const std::string media = put_file(dir, "m.bmp", c.file);
    terminal_result t = run_on_pty({"-x", media, dir + "/out"}, {});
    EXPECT_EQ(t.status, c.status);
    // The terminal turns each newline into CR LF.
    EXPECT_NE(t.screen.find(as_on_screen(c.hint)), std::string::npos) << t.screen;
    // The same refusal on the same terminal, so the missing hint can only be due to -q.
    t = run_on_pty({"-qx", media, dir + "/out"}, {});
    EXPECT_EQ(t.screen.find("Hint: "), std::string::npos) << "never under -q";
}

TEST(Hints, HidingFromTheTerminalSaysHowTheDataEnd)
{
    const std::string dir = temp_dir();
    const std::string media = put_file(dir, "m.wav", make_wav(16, 1, {4000}, 6, false).file);
    const std::string prompt = "until end of file (Ctrl-D";
    // Ctrl-D (0x04) ends the input only at the start of a line; after other characters it would
    // just hand over what was typed so far. The newline before it is therefore needed, and it
    // becomes part of the payload.
    const terminal_result t = run_on_pty({media}, {{prompt, "secret words\n\x04"}});
    EXPECT_EQ(t.status, 0) << t.screen;
    const size_t at = t.screen.find(prompt);
    ASSERT_NE(at, std::string::npos) << t.screen;
    // The typed words show up on the screen by echo, so their place relative to the prompt tells
    // which came first.
    EXPECT_LT(at, t.screen.find("secret words")) << "said before the data are read";
    const run_result r = run_nimbrook({"-qx", media});
    // The newline is kept and the Ctrl-D is not: the terminal consumes it as a signal and never
    // passes it on as data.
    EXPECT_EQ(r.out, "secret words\n");
    // Under -q there is no prompt to wait for, hence the empty text to expect before typing.
    EXPECT_EQ(run_on_pty({"-q", media}, {{"", "x\n\x04"}}).screen.find(prompt), std::string::npos)
        << "quiet";
}

} // namespace
