// Within the support library: what the end of a failed run does about its output.
#pragma once

// Removes the temporary file of an output that pm_create_output made and pm_finish_output has
// not put in place; nothing when there is none.
void remove_unfinished_output();
