// Turning an exception that escaped a coroutine into an error value. Operations return their
// failures as values, so such an exception is a programming error; at the few places where one
// can surface (a spawned operation's completion) it still becomes an error, never a crash.
#pragma once

#include <exception>
#include <string_view>

#include "vando/error/basic_error.h"

namespace vando {

// A BasicVANDOError with `own_words` followed by the exception's what() ("unknown exception"
// for one that is not a std::exception).
BasicVANDOError error_from_exception(std::string_view own_words, std::exception_ptr exception);

}  // namespace vando
