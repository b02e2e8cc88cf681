// The start of every run: the shared variables, then each module that keeps
// its own state in file statics. It sits on the top floor because it reaches
// every floor's resets.
#include "base/state.h"
#include "front/output.h"
#include "front/passphrase.h"
#include "front/seal.h"

namespace nimbrook
{

void reset_state()
{
    reset_shared_state();
    output_reset();
    seal_reset();
    passphrase_reset();
}

} // namespace nimbrook
