// Chaining state of the scrambler. Owns whiten_state and unwhiten_prev.
#include "engine/whiten.h"

namespace nimbrook {

uint8_t whiten_state;
uint8_t unwhiten_prev;

void whiten_reset()
{
    whiten_state = whiten_start;
    unwhiten_prev = whiten_start;
}

} // namespace nimbrook
