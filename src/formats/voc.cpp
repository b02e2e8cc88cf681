// Creative Voice Files: not carried yet.
#include "formats/voc.h"

namespace nimbrook {

int32_t open_voc(next_block_fn *)
{
    return 0;
}

} // namespace nimbrook
