// PNG pictures: chunk checks and reports, the samples file the engine works
// on, and the new picture written from it when hiding.
#pragma once

#include "base/state.h"

#include <cstdint>

namespace nimbrook
{

// media_file is at offset 1 (the first signature byte consumed). Returns 0
// when the next three bytes are not "PNG"; otherwise checks every chunk,
// reports, decodes the carrying samples into a nameless samples file that
// becomes media_file (the picture stays open as png_source), installs the
// carrier of the colour type, stores the first block function in *slot and,
// when hiding, png_commit in media_commit, and returns 1. Every fault of the
// file, and every kind of picture that is not carried, ends the run here with
// the picture unchanged.
int32_t open_png(next_block_fn *slot);

// The one block: the whole samples file, stream at its first sample; 0 after it.
int64_t png_next_block();

// Hiding, after the main loop: writes a new picture beside the old one from
// its rows with the samples file's changes merged in, every other chunk as it
// was, and puts it in the old one's place in one step (mode, owner and, with
// the driver, time stamps kept). A failure before that step leaves the old
// picture byte for byte. Sets media_new_size.
void png_commit();

// The picture's state back to its start; a picture left open is closed.
void png_reset();

// 1 when this build reads and writes PNG pictures.
int32_t png_available();

} // namespace nimbrook
