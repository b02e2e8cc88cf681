/*
 * Builds the shared table of small sample carriers, each row pairing a name with a maker function
 * and the results a test should expect. A maker passes a fixed layout and the caller's seed to the
 * builder of its format, and gets back the file with its sample count and density. The PNG rows go
 * through make_png, which puts the same record together from a picture description. The table is
 * filled once, on the first call of carrier_kinds, and shared from then on.
 */
#include "support/carrier_kinds.h"
#include "base/console.h"
#include "formats/png.h"
#include "support/bmp_builder.h"
#include "support/png_builder.h"
#include "support/voc_builder.h"
#include "support/wav_builder.h"

namespace nimbrook_test
{

media_case make_png(int colour, int depth, uint32_t width, uint32_t height, uint32_t seed)
{
    const png_picture p = make_png_picture(colour, depth, width, height, seed);
    media_case m;
    m.file = build_png(p);
    // The count comes from the picture description rather than from the encoded file, so it does
    // not depend on how the file was compressed.
    m.samples = static_cast<int64_t>(png_carrying_samples(p).size());
    m.density = png_density(p);
    return m;
}

namespace
{

std::vector<carrier_kind> all_kinds()
{
    using nimbrook::exit_ok;
    // The makers capture nothing, which lets them convert to the plain function pointer in
    // carrier_kind; a layout therefore has to be written inside its lambda.
    std::vector<carrier_kind> k = {
        {"wav 8-bit mono",
         [](uint32_t s) {
             return make_wav(8, 1, {2000, 300}, s);
         },
         false, exit_ok},
        {"wav 8-bit stereo", [](uint32_t s) { return make_wav(8, 2, {901}, s); }, false, exit_ok},
        {"wav 12-bit stereo", [](uint32_t s) { return make_wav(12, 2, {900}, s); }, false,
         nimbrook::exit_wav_resolution},
        {"wav 16-bit mono", [](uint32_t s) { return make_wav(16, 1, {1202}, s); }, false, exit_ok},
        {"wav 16-bit stereo",
         [](uint32_t s) {
             return make_wav(16, 2, {3000, 1201}, s);
         },
         false, exit_ok},
        {"voc 8-bit",
         [](uint32_t s) {
             return make_voc({{1, 3000}, {2, 1500}}, s);
         },
         false, exit_ok},
        {"voc extended, skipped blocks",
         [](uint32_t s) {
             return make_voc({{8, 500}, {2, 60}, {9, 10}}, s);
         },
         false, exit_ok},
        {"bmp 24-bit", [](uint32_t s) { return make_bmp(bmp_layout_of(40, 41, 30, 24, 0), s); },
         false, exit_ok},
        {"bmp 24-bit OS/2, top-down",
         [](uint32_t s) { return make_bmp(bmp_layout_of(64, 7, -6, 24, 0), s); }, false, exit_ok},
        {"bmp 8-bit grey", [](uint32_t s) { return make_bmp(bmp_layout_of(40, 9, 12, 8, 0), s); },
         false, exit_ok},
        {"bmp colour-mapped",
         [](uint32_t s) { return make_bmp(bmp_layout_of(40, 50, 30, 8, 40), s); }, false, exit_ok},
        {"bmp colour-mapped OS/2 1",
         [](uint32_t s) { return make_bmp(bmp_layout_of(12, 30, 20, 8, 30), s); }, false, exit_ok},
    };
    // These rows depend on the build, so users of the list must not rely on its length. They are
    // marked rewritten, which turns off the in-place checks of the round-trip test.
    if (nimbrook::png_available()) {
        k.push_back(
            {"png RGB 8-bit", [](uint32_t s) { return make_png(2, 8, 12, 9, s); }, true, exit_ok});
        k.push_back({"png grey 16-bit", [](uint32_t s) { return make_png(0, 16, 11, 7, s); }, true,
                     exit_ok});
        k.push_back(
            {"png RGBA 8-bit", [](uint32_t s) { return make_png(6, 8, 10, 8, s); }, true, exit_ok});
        k.push_back({"png colour-mapped", [](uint32_t s) { return make_png(3, 8, 20, 15, s); },
                     true, exit_ok});
    }
    return k;
}

} // namespace

const std::vector<carrier_kind> &carrier_kinds()
{
    // A local static is initialised on first use, and the reference stays valid until the program
    // ends.
    static const std::vector<carrier_kind> kinds = all_kinds();
    return kinds;
}

} // namespace nimbrook_test
