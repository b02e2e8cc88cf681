// Bitmaps: not carried yet.
#include "formats/bmp.h"

namespace nimbrook {

int32_t open_bmp(next_block_fn *)
{
    return 0;
}

} // namespace nimbrook
