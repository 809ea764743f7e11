/*
 * Writes unbuffered progress text to the process's standard output stream.
 */
#include "vando/service/print.h"

#include <cstdio>

namespace vando::service {

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace vando::service
