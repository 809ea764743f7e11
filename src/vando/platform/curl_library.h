// libcurl, loaded when the first request is made rather than when the program (or the Python
// module) is loaded: libcurl brings a long list of libraries of its own (TLS, Kerberos, LDAP,
// IDN, compression), which take longer to load than everything else of a program that may never
// make a request. Only libcurl's declarations are compiled in; its functions are looked up here.
#pragma once

#include <curl/curl.h>

#include <string>

namespace vando::platform {

struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_assign) multi_assign;
  decltype(&::curl_multi_socket_action) multi_socket_action;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// The library, loaded and initialised (curl_global_init) on the first call, from any thread;
// never unloaded. Null when it cannot be loaded, with the reason in `why`.
const CurlLibrary* curl_library(std::string& why);

}  // namespace vando::platform
