#pragma once
// libcurl, loaded on first use. Linking it would make every start of the
// program, `version` included, pay for loading libcurl and the dozen
// libraries behind it; loading it here keeps that cost on the commands that
// talk HTTP. Every function type comes from <curl/curl.h>, so a prototype
// cannot drift from the library's.

#include <curl/curl.h>

namespace http::curl {

// The oldest libcurl whose options the HTTP client uses
// (CURLOPT_PROTOCOLS_STR arrived in 7.85.0).
inline constexpr unsigned kOldestVersion = 0x075500;  // 7.85.0

struct Api {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// The loaded library, initialised once; throws Error when it cannot be
// loaded or is older than kOldestVersion ("load libcurl: version 7.74.0 is
// older than 7.85.0"). Call from the run's thread only.
const Api& api();

}  // namespace http::curl
