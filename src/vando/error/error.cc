/*
 * Holds the quoting shared by the debug texts, and the conversion of a caught exception into an
 * error value that owns its text.
 */
#include "vando/error/error.h"

#include <cstdio>

#include "vando/error/exception_error.h"

namespace vando {

void debug_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\0':
        out.append("\\0");
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}",
                        static_cast<unsigned>(static_cast<unsigned char>(c)));
          out.append(buf);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

BasicVANDOError error_from_exception(std::string_view own_words, std::exception_ptr exception) {
  std::string text(own_words);
  try {
    // `exception` must not be null. Rethrowing is how its type is recovered, and what() is copied
    // while the exception is still alive.
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    text.append(e.what());
  } catch (...) {
    text.append("unknown exception");
  }
  return BasicVANDOError::owned(std::move(text));
}

}  // namespace vando
