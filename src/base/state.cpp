// The run's options and streams: defined on the ground floor, which every floor
// reads, and written by the driver alone. options_reset gives them the values
// a run starts with.
#include "base/state.h"

namespace nimbrook
{

int32_t hide_mode;
int32_t verbosity;
int32_t change_colours;
int32_t unused_mode;
embed_mode embedding;
int32_t passphrase_mode;
FILE *media_file;
FILE *payload_file;
int64_t media_size;
const char *media_name;
struct stat media_stat;

void options_reset()
{
    hide_mode = 1;
    verbosity = 1;
    change_colours = 1;
    unused_mode = 1;
    embedding = embed_replace;
    passphrase_mode = 0;
    media_file = nullptr;
    payload_file = nullptr;
    media_size = 0;
    media_name = nullptr;
    media_stat = {};
}

} // namespace nimbrook
