/*
 * Builds the table of libcurl functions on the first call of api() and hands out that same table
 * afterwards. The functions are bound first, then the library's version is checked, and only then
 * is its global initialisation run, so a library that is too old is refused before it is set up. A
 * failure at these steps leaves as an exception.
 */
#include "http/curl_api.hpp"

#include <string>

#include "http/library.hpp"
#include "platform/error.hpp"

namespace http::curl {

namespace {

// One byte for each part, the patch level lowest: 0x075500 gives "7.85.0".
std::string versionText(unsigned v) {
  return std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xff) + "." + std::to_string(v & 0xff);
}

Api load() {
  const Library lib("libcurl.so.4", "libcurl");
  Api a{};
  lib.bind(a.easy_init, "curl_easy_init");
  lib.bind(a.easy_cleanup, "curl_easy_cleanup");
  lib.bind(a.easy_reset, "curl_easy_reset");
  lib.bind(a.easy_setopt, "curl_easy_setopt");
  lib.bind(a.easy_getinfo, "curl_easy_getinfo");
  lib.bind(a.easy_strerror, "curl_easy_strerror");
  lib.bind(a.multi_init, "curl_multi_init");
  lib.bind(a.multi_cleanup, "curl_multi_cleanup");
  lib.bind(a.multi_add_handle, "curl_multi_add_handle");
  lib.bind(a.multi_remove_handle, "curl_multi_remove_handle");
  lib.bind(a.multi_perform, "curl_multi_perform");
  lib.bind(a.multi_poll, "curl_multi_poll");
  lib.bind(a.multi_wakeup, "curl_multi_wakeup");
  lib.bind(a.multi_info_read, "curl_multi_info_read");
  lib.bind(a.multi_strerror, "curl_multi_strerror");
  lib.bind(a.slist_append, "curl_slist_append");
  lib.bind(a.slist_free_all, "curl_slist_free_all");
  decltype(&::curl_version_info) versionInfo = nullptr;
  lib.bind(versionInfo, "curl_version_info");
  const curl_version_info_data* info = versionInfo(CURLVERSION_NOW);
  if (info == nullptr || info->version_num < kOldestVersion) {
    throw platform::Error(std::string("load libcurl: version ") + (info ? info->version : "unknown") +
                          " is older than " + versionText(kOldestVersion));
  }
  decltype(&::curl_global_init) global_init = nullptr;
  lib.bind(global_init, "curl_global_init");
  // easy_strerror is already bound here, so it can word the failure.
  if (CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    throw platform::Error(std::string("initialise libcurl: ") + a.easy_strerror(rc));
  return a;
}

}  // namespace

const Api& api() {
  // When load() throws, the static stays uninitialised and the next call tries again.
  static const Api loaded = load();
  return loaded;
}

}  // namespace http::curl
