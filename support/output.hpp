// Within the support library: what the end of a failed run does about its output, and how a
// failed write is told.
#pragma once

#include <cstdio>

// Removes the temporary file of an output that pm_create_output made and pm_finish_output has
// not put in place; nothing when there is none.
void remove_unfinished_output();

// Ends the run after a failed write to `out`, with the errno that write_error gives: "cannot
// write 'NAME': REASON" when `out` is the stream of pm_create_output (NAME as printable_text
// shows it), "write error: REASON" for any other (standard output). The one place that words
// a failed write.
[[noreturn]] void fail_write(std::FILE* out);
