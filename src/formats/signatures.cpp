// The table of signatures of picture and sound formats that are not carried,
// each with the command that converts such a file into one that is.
#include "formats/signatures.h"
#include "base/console.h"
#include "base/media_io.h"

#include <cstddef>
#include <cstdint>

namespace nimbrook
{

namespace
{

// The bytes at offset `at`, compared under mask (NULL: every bit counts).
struct signature_part {
    size_t at;
    const char *bytes;
    const char *mask;
    size_t length;
};

struct signature {
    signature_part first;
    signature_part second; // length 0: none
    const char *kind;      // what the file is, after "This is "
    const char *convert;   // the command
};

constexpr signature_part none = {0, nullptr, nullptr, 0};

// An MPEG audio frame starts with 11 set bits and a layer other than 0 (the
// three rows of the plain MP3).
const signature signatures[] = {
    {{0, "\xff\xd8\xff", nullptr, 3},
     none,
     "a JPEG picture",
     "convert in.jpg -type TrueColor BMP3:out.bmp"},
    {{0, "GIF8", nullptr, 4}, none, "a GIF picture", "convert in.gif -type TrueColor BMP3:out.bmp"},
    {{0, "II*\0", nullptr, 4},
     none,
     "a TIFF picture",
     "convert in.tif -type TrueColor BMP3:out.bmp"},
    {{0, "MM\0*", nullptr, 4},
     none,
     "a TIFF picture",
     "convert in.tif -type TrueColor BMP3:out.bmp"},
    {{0, "RIFF", nullptr, 4},
     {8, "WEBP", nullptr, 4},
     "a WebP picture",
     "convert in.webp -type TrueColor BMP3:out.bmp"},
    {{0, "ID3", nullptr, 3},
     none,
     "an MP3 sound (with an ID3 tag)",
     "sox in.mp3 -t wavpcm -b 16 out.wav (sox reads MP3 with Debian's libsox-fmt-mp3)"},
    {{0, "\xff\xe2", "\xff\xe6", 2},
     none,
     "an MP3 sound",
     "sox in.mp3 -t wavpcm -b 16 out.wav (sox reads MP3 with Debian's libsox-fmt-mp3)"},
    {{0, "\xff\xe4", "\xff\xe6", 2},
     none,
     "an MP3 sound",
     "sox in.mp3 -t wavpcm -b 16 out.wav (sox reads MP3 with Debian's libsox-fmt-mp3)"},
    {{0, "\xff\xe6", "\xff\xe6", 2},
     none,
     "an MP3 sound",
     "sox in.mp3 -t wavpcm -b 16 out.wav (sox reads MP3 with Debian's libsox-fmt-mp3)"},
    {{0, "fLaC", nullptr, 4}, none, "a FLAC sound", "sox in.flac -t wavpcm -b 16 out.wav"},
    {{0, "OggS", nullptr, 4}, none, "an Ogg sound", "sox in.ogg -t wavpcm -b 16 out.wav"},
    {{0, "FORM", nullptr, 4},
     {8, "AIFF", nullptr, 4},
     "an AIFF sound",
     "sox in.aiff -t wavpcm -b 16 out.wav"},
    {{0, "FORM", nullptr, 4},
     {8, "AIFC", nullptr, 4},
     "an AIFF-C sound",
     "sox in.aifc -t wavpcm -b 16 out.wav"},
    {{0, ".snd", nullptr, 4}, none, "an AU sound", "sox in.au -t wavpcm -b 16 out.wav"},
};

constexpr size_t head_bytes = 12; // the furthest byte any signature reads, and one

int32_t part_matches(const signature_part &p, const uint8_t *head, size_t have)
{
    if (p.length == 0) return 1;
    if (p.at + p.length > have) return 0;
    for (size_t i = 0; i < p.length; ++i) {
        const uint8_t mask = p.mask != nullptr ? static_cast<uint8_t>(p.mask[i]) : 0xFF;
        if ((head[p.at + i] & mask) != static_cast<uint8_t>(p.bytes[i])) return 0;
    }
    return 1;
}

} // namespace

void hint_other_format()
{
    if (!hints_shown()) return;
    uint8_t head[head_bytes];
    if (media_seek(0) != 0) return;
    const size_t have = media_read(head, sizeof head);
    for (const signature &s : signatures) {
        if (!part_matches(s.first, head, have) || !part_matches(s.second, head, have)) continue;
        hint("This is %s, not a PNG, BMP, WAV or VOC file. Convert it: %s\n", s.kind, s.convert);
        return;
    }
}

} // namespace nimbrook
