/*
 * Turns the exceptions thrown by a failed thread start into an error value.
 */
#include "vando/sys/thread.h"

#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "vando/error/basic_error.h"

namespace vando::sys {

Result<std::thread> start_thread(std::string_view what, std::move_only_function<void()> body) {
  std::string reason;
  try {
    // Only a failed start reaches the handlers below; an exception escaping body on the new thread
    // terminates the program.
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    reason = e.what();
  } catch (const std::bad_alloc&) {
    reason = "out of memory";
  }
  return fail(BasicVANDOError::owned("couldn't start " + std::string(what) + ": " + reason));
}

}  // namespace vando::sys
