// Files of other kinds that users commonly try: recognised by their first
// bytes, so that the refusal can name the conversion that helps.
#pragma once

namespace nimbrook
{

// After no recogniser took the media file: when hints are shown and the
// file's first bytes are the signature of a known picture or sound format,
// a hint names the format and the command that converts it. Reads the first
// bytes anew from offset 0; changes nothing else.
void hint_other_format();

} // namespace nimbrook
