// Reads the shared value and the hook, and includes the harnesses' header.
#include "base/harness.h"
#include "base/state.h"
namespace nimbrook
{
int32_t read_both()
{
    return shared_value + test_hook;
}
} // namespace nimbrook
