// Owns lonely_value and test_hook; its head names kept_count.
#include "base/harness.h"
#include "base/state.h"
namespace nimbrook
{
int32_t shared_value;
int32_t lonely_value;
int32_t test_hook;
static int32_t kept_count;
static int32_t hidden_count;
static const int32_t fixed = 3;
int32_t use()
{
    return lonely_value + kept_count + hidden_count + fixed + test_hook;
}
} // namespace nimbrook
