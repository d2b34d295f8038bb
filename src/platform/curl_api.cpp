/*
 * Opens libcurl at run time and fills a table of function pointers through which callers reach it.
 * The first call of api does the work in a fixed order: open the library, look up the functions,
 * check the version, then run the global initialisation. Later calls return the same table.
 */
#include "platform/curl_api.hpp"

#include <dlfcn.h>

#include <string>

#include "platform/error.hpp"

namespace platform::curl {

namespace {

// F is deduced from the pointer being filled, so the cast gives the symbol that pointer's own
// type. A missing symbol throws here, before anyone could call through a null pointer.
template <typename F>
void bind(void* lib, F& fn, const char* name) {
  void* sym = dlsym(lib, name);
  if (sym == nullptr) throw Error(std::string("load libcurl: missing ") + name);
  fn = reinterpret_cast<F>(sym);
}

// The lowest byte is the patch number, the next the minor, the rest the major: 0x074f01 gives
// 7.79.1.
std::string versionText(unsigned v) {
  return std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xff) + "." + std::to_string(v & 0xff);
}

Api load() {
  // The library is kept loaded for the rest of the process.
  void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    // dlerror clears the message as it returns it, so it is called once and the result kept.
    const char* why = dlerror();
    throw Error(std::string("load libcurl: ") + (why ? why : "unknown error"));
  }
  Api a{};
  bind(lib, a.easy_init, "curl_easy_init");
  bind(lib, a.easy_cleanup, "curl_easy_cleanup");
  bind(lib, a.easy_reset, "curl_easy_reset");
  bind(lib, a.easy_setopt, "curl_easy_setopt");
  bind(lib, a.easy_getinfo, "curl_easy_getinfo");
  bind(lib, a.easy_strerror, "curl_easy_strerror");
  bind(lib, a.multi_init, "curl_multi_init");
  bind(lib, a.multi_cleanup, "curl_multi_cleanup");
  bind(lib, a.multi_add_handle, "curl_multi_add_handle");
  bind(lib, a.multi_remove_handle, "curl_multi_remove_handle");
  bind(lib, a.multi_perform, "curl_multi_perform");
  bind(lib, a.multi_poll, "curl_multi_poll");
  bind(lib, a.multi_wakeup, "curl_multi_wakeup");
  bind(lib, a.multi_info_read, "curl_multi_info_read");
  bind(lib, a.multi_strerror, "curl_multi_strerror");
  bind(lib, a.slist_append, "curl_slist_append");
  bind(lib, a.slist_free_all, "curl_slist_free_all");
  decltype(&::curl_version_info) versionInfo = nullptr;
  bind(lib, versionInfo, "curl_version_info");
  const curl_version_info_data* info = versionInfo(CURLVERSION_NOW);
  if (info == nullptr || info->version_num < kOldestVersion) {
    throw Error(std::string("load libcurl: version ") + (info ? info->version : "unknown") + " is older than " +
                versionText(kOldestVersion));
  }
  decltype(&::curl_global_init) global_init = nullptr;
  bind(lib, global_init, "curl_global_init");
  if (CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    throw Error(std::string("initialise libcurl: ") + a.easy_strerror(rc));
  return a;
}

}  // namespace

// When load throws, the static stays uninitialised and the next call tries again.
const Api& api() {
  static const Api loaded = load();
  return loaded;
}

}  // namespace platform::curl
