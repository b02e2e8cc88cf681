// RIFF WAVE files: header checks and reports, carrier set-up, and the walk over
// the "data" chunks. Its statics keep the walk: wav_chunk_pos, wav_riff_end,
// wav_bits_pos and wav_counting.
#include "formats/wav.h"
#include "base/console.h"
#include "base/media_io.h"
#include "engine/carrier.h"

namespace nimbrook
{

static int64_t wav_chunk_pos; // offset of the next chunk header to examine; wav_find_chunk
static int64_t wav_riff_end;  // offset just past the RIFF chunk; open_wav
static int64_t wav_bits_pos;  // offset of a bits field still to be rewritten as 16, or -1;
                              // open_wav, wav_next_block
static int32_t wav_counting;  // 1 during the counting pass; open_wav

void wav_reset()
{
    wav_chunk_pos = 0;
    wav_riff_end = 0;
    wav_bits_pos = -1;
    wav_counting = 0;
}

// Chunk layout:
//   0  4  tag ("fmt ", "data", ...)
//   4  4  size of the chunk data, without this header and the pad byte
//   8  .  data, then a pad byte when size is odd
// Offsets are 64-bit: a 32-bit size can never move the walk backwards.
// A chunk that is stepped over must end inside the file: sizes that claim more
// than the file holds are the ones that would stand a 32-bit walk still, or
// step it back onto earlier chunks and the headers. The pad byte of the last
// chunk may be missing.
static int64_t wav_find_chunk(const char *tag)
{
    while (wav_chunk_pos < wav_riff_end) {
        if (media_seek(wav_chunk_pos) != 0) fail_eof();
        const int32_t matched = match_tag(tag);
        const int64_t size = read_u32();
        const int64_t end = wav_chunk_pos + 8 + size;
        wav_chunk_pos += (size + 9) & ~int64_t{1};
        if (matched) return size;
        if (end > media_size) fail_eof();
    }
    return 0;
}

int64_t wav_next_block()
{
    if (wav_bits_pos >= 0 && wav_counting == 0) {
        // The run now goes ahead: a 12-bit file becomes the 16-bit file it is carried as.
        if (media_seek(wav_bits_pos) != 0) fail_eof();
        write_u16(16);
        wav_bits_pos = -1;
    }
    const int64_t size = wav_find_chunk("data");
    if (size == 0) return 0;
    // Before hiding (and for the capacity report) every block must lie inside
    // the file, so that no chunk is written before a short one is found.
    if ((hide_mode == 1 || info_mode()) && media_tell() + size > media_size) fail_eof();
    return size / sample_width;
}

// The extensible format chunk goes on after the 16 bytes of the plain one:
//  16  2  size of the extension (22)
//  18  2  valid bits per sample
//  20  4  channel mask
//  24 16  subformat GUID, its first two bytes the plain format tag (1 = PCM)
// media_file is 2 bytes into the format chunk's data. Reads only what lies
// inside the chunk and the file, so the refusal that follows stays the same.
static void wav_hint_extensible(int64_t fmt_size)
{
    const int64_t start = media_tell() - 2;
    if (fmt_size < 26 || start + 26 > media_size) {
        hint("WAV has the extensible header (format 0xFFFE). Convert it: "
             "sox in.wav -t wavpcm -b 16 out.wav\n");
        return;
    }
    if (media_seek(start + 14) != 0) fail_eof();
    const uint32_t bits = read_u16();
    media_skip(8);
    const uint32_t subformat = read_u16();
    const char *name = subformat == 1 ? "PCM" : subformat == 3 ? "floating point" : nullptr;
    if (name != nullptr)
        hint("WAV has the extensible header (format 0xFFFE) with %s samples of %u bits. "
             "Convert it: sox in.wav -t wavpcm -b 16 out.wav\n",
             name, static_cast<unsigned>(bits));
    else
        hint("WAV has the extensible header (format 0xFFFE) with subformat 0x%04X, %u bits. "
             "Convert it: sox in.wav -t wavpcm -b 16 out.wav\n",
             static_cast<unsigned>(subformat), static_cast<unsigned>(bits));
}

// A plain format chunk with another format tag than PCM.
static void wav_hint_format(uint32_t tag)
{
    const char *name = tag == 2      ? "ADPCM"
                       : tag == 3    ? "floating point"
                       : tag == 6    ? "A-law"
                       : tag == 7    ? "mu-law"
                       : tag == 0x11 ? "IMA ADPCM"
                       : tag == 0x55 ? "MP3"
                                     : nullptr;
    if (name != nullptr)
        hint("WAV samples are %s (format %u), not PCM. Convert it: "
             "sox in.wav -t wavpcm -b 16 out.wav\n",
             name, static_cast<unsigned>(tag));
    else
        hint("WAV samples are in format 0x%04X, not PCM. Convert it: "
             "sox in.wav -t wavpcm -b 16 out.wav\n",
             static_cast<unsigned>(tag));
}

// Header, from offset 0:
//   0  4  "RIFF"              (the driver consumed the 'R')
//   4  4  RIFF size           wav_riff_end = size + 8
//   8  4  "WAVE"
//  12  .  chunks
// "fmt " data: 0 format tag (1 = PCM), 2 channels, 4 rate, 8 byte rate,
// 12 block alignment, 14 bits per sample.
int32_t open_wav(next_block_fn *slot)
{
    if (!match_tag("IFF")) return 0;
    wav_riff_end = read_u32();
    if (!match_tag("WAVE")) return 0;
    report("Microsoft RIFF / subtype WAVE format detected.\n");
    wav_riff_end += 8;
    wav_chunk_pos = 12;

    const int64_t fmt_size = wav_find_chunk("fmt ");
    // A format chunk too short for its fields would have them read from the
    // chunks after it (and a 12-bit rewrite land in the samples).
    if (fmt_size < 16) fail_eof();
    const uint32_t format_tag = read_u16();
    if (format_tag != 1) {
        if (format_tag == 0xFFFE && hints_shown())
            wav_hint_extensible(fmt_size);
        else
            wav_hint_format(format_tag);
        fatal(exit_wav_not_pcm, "Error (WAV): Sound data not in PCM format.\n");
    }
    const uint32_t channels = read_u16();
    carrier_channels = channels >= 1 ? static_cast<int32_t>(channels) : 1;
    detail("No. of channels  : %i\n", static_cast<int>(channels));
    const uint32_t rate = read_u32();
    detail("Sample frequency : %li Hz.\n", static_cast<long>(rate));
    media_skip(6);
    uint32_t bits = read_u16();
    if (bits == 12 && hide_mode == 1) {
        wav_bits_pos = media_tell() - 2; // rewritten when the first block is fetched
        report("Sample was 12 bit - changed to -> ");
        bits = 16;
    }
    report("Sample resolution: %i bit.\n", static_cast<int>(bits));
    if (bits == 8) {
        install_plain_carrier(1, 1, little_endian);
    } else if (bits == 16) {
        install_plain_carrier(2, 4, little_endian);
    } else {
        if (bits == 12)
            // Only hiding takes a 12-bit file, and it leaves it a 16-bit one.
            hint("WAV samples have 12 bits: such a file holds nothing hidden, since hiding "
                 "rewrites it as 16-bit. Hide in it first (it then reads as 16-bit).\n");
        else
            hint("WAV samples have %u bits; 8, 12 and 16 are carried. Convert it: "
                 "sox in.wav -b 16 out.wav\n",
                 static_cast<unsigned>(bits));
        fatal(exit_wav_resolution, "Error (WAV): Sample resolution not supported.\n");
    }
    *slot = wav_next_block;

    const int64_t first = wav_chunk_pos;
    wav_counting = 1;
    sample_count = 0;
    for (int64_t n = wav_next_block(); n != 0; n = wav_next_block())
        sample_count += n;
    wav_counting = 0;
    wav_chunk_pos = first;
    return 1;
}

} // namespace nimbrook
