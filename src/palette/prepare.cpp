// Palette preparation: not built yet.
#include "palette/prepare.h"
#include "front/console.h"

namespace nimbrook {

int64_t palette_prepare()
{
    fatal(exit_unknown_format, "Error: File format not recognized.\n");
}

} // namespace nimbrook
