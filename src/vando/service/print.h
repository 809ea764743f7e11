// The progress lines of a service run (the main routine's and the executors'), on standard
// output.
#pragma once

#include <string_view>

namespace vando::service {

// Writes `text` to standard output in one write and flushes it, so that it is there at once
// whatever standard output is (a terminal, a file, a pipe): in order with what other writers of
// the process's standard output (a Python body's print) have flushed, and not lost when the
// process is killed later. Failures to write are ignored.
void print(std::string_view text);

}  // namespace vando::service
