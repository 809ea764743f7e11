/*
 * Loads libcurl at run time and fills a table of the functions the program calls, so a missing
 * library becomes a reported reason rather than a failure to start. The first call to curl_library
 * does the loading and initialisation; later calls reuse its outcome.
 */
#include "vando/platform/curl_library.h"

#include <utility>

#include "vando/sys/shared_library.h"

namespace vando::platform {

namespace {

// The soname of libcurl 7.x and 8.x, whose functions and options this program uses.
constexpr const char* kSoname = "libcurl.so.4";

struct Loaded {
  // The braces make every function pointer start as null.
  CurlLibrary library{};
  std::string why;  // empty when loaded
};

Loaded load() {
  Loaded loaded;
  Result<sys::SharedLibrary, std::string> curl = sys::SharedLibrary::open(kSoname);
  if (!curl) {
    loaded.why = std::move(curl).error();
    return loaded;
  }
  CurlLibrary& l = loaded.library;
  // All lookups share this one string, and the test after them decides whether the table is
  // complete enough to call into.
  std::string& why = loaded.why;
  curl->look_up("curl_global_init", l.global_init, why);
  curl->look_up("curl_easy_init", l.easy_init, why);
  curl->look_up("curl_easy_cleanup", l.easy_cleanup, why);
  curl->look_up("curl_easy_setopt", l.easy_setopt, why);
  curl->look_up("curl_easy_getinfo", l.easy_getinfo, why);
  curl->look_up("curl_easy_strerror", l.easy_strerror, why);
  curl->look_up("curl_multi_init", l.multi_init, why);
  curl->look_up("curl_multi_cleanup", l.multi_cleanup, why);
  curl->look_up("curl_multi_add_handle", l.multi_add_handle, why);
  curl->look_up("curl_multi_remove_handle", l.multi_remove_handle, why);
  curl->look_up("curl_multi_setopt", l.multi_setopt, why);
  curl->look_up("curl_multi_assign", l.multi_assign, why);
  curl->look_up("curl_multi_socket_action", l.multi_socket_action, why);
  curl->look_up("curl_multi_info_read", l.multi_info_read, why);
  curl->look_up("curl_multi_strerror", l.multi_strerror, why);
  curl->look_up("curl_slist_append", l.slist_append, why);
  curl->look_up("curl_slist_free_all", l.slist_free_all, why);
  if (!why.empty()) return loaded;
  // Once, before any other call into the library, as it requires.
  const CURLcode init = l.global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) {
    // The text pointer is tested because building a std::string from null is undefined.
    const char* text = l.easy_strerror(init);
    why = std::string("curl_global_init failed: ") + (text != nullptr ? text : "");
  }
  return loaded;
}

}  // namespace

const CurlLibrary* curl_library(std::string& why) {
  // Initialisation of a local static runs once even when threads arrive together. A failure is
  // kept as well, so later calls give the same reason without trying again.
  static const Loaded loaded = load();
  if (!loaded.why.empty()) {
    why = loaded.why;
    return nullptr;
  }
  return &loaded.library;
}

}  // namespace vando::platform
