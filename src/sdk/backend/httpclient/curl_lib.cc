#include "sdk/backend/httpclient/curl_lib.h"

#include <dlfcn.h>

namespace tv::curl {
namespace {

// Stand-ins used when the library cannot be loaded: every call fails without touching memory.
CURLcode FailGlobalInit(long) { return CURLE_FAILED_INIT; }
void NoFree(void*) {}
CURL* NoEasy() { return nullptr; }
CURLcode FailEasyOpt(CURL*, CURLoption, ...) { return CURLE_FAILED_INIT; }
CURLcode FailEasyInfo(CURL*, CURLINFO, ...) { return CURLE_FAILED_INIT; }
CURLcode FailEasy(CURL*) { return CURLE_FAILED_INIT; }
void NoEasyOp(CURL*) {}
CURLcode FailPause(CURL*, int) { return CURLE_FAILED_INIT; }
// The code is ignored. The pointer stays valid because the Loader owning the string is never
// destroyed.
const char* LoadErrorText(CURLcode) { return LoadError().c_str(); }
CURLM* NoMulti() { return nullptr; }
CURLMcode FailMultiOpt(CURLM*, CURLMoption, ...) { return CURLM_INTERNAL_ERROR; }
CURLMcode FailMultiHandle(CURLM*, CURL*) { return CURLM_INTERNAL_ERROR; }
CURLMcode FailMultiPerform(CURLM*, int*) { return CURLM_INTERNAL_ERROR; }
CURLMcode FailMultiPoll(CURLM*, curl_waitfd*, unsigned, int, int*) { return CURLM_INTERNAL_ERROR; }
// Zeroes the count as well, so a caller draining messages doesn't read an unset value.
CURLMsg* NoMessage(CURLM*, int* left) {
  if (left) *left = 0;
  return nullptr;
}
CURLMcode FailMulti(CURLM*) { return CURLM_INTERNAL_ERROR; }
const char* LoadErrorTextM(CURLMcode) { return LoadError().c_str(); }
curl_slist* NoList(curl_slist*, const char*) { return nullptr; }
void NoListFree(curl_slist*) {}
CURLU* NoURL() { return nullptr; }
CURLUcode FailURLSet(CURLU*, CURLUPart, const char*, unsigned) { return CURLUE_OUT_OF_MEMORY; }
// Clears the output so that a caller which frees or tests it after a failure finds null, not an
// uninitialised pointer.
CURLUcode FailURLGet(CURLU*, CURLUPart, char** part, unsigned) {
  if (part) *part = nullptr;
  return CURLUE_OUT_OF_MEMORY;
}
void NoURLFree(CURLU*) {}

// Filled by position, so the order must follow the fields of Lib. Neighbours of the same type can
// be swapped without a compile error. NoEasyOp serves both easy_reset and easy_cleanup, and
// FailMultiHandle both adding and removing.
constexpr Lib kUnavailable = {
    FailGlobalInit, NoFree,       NoEasy,          FailEasyOpt,     FailEasyInfo,
    FailEasy,       NoEasyOp,     FailPause,       NoEasyOp,        LoadErrorText,
    NoMulti,        FailMultiOpt, FailMultiHandle, FailMultiHandle, FailMultiPerform,
    FailMultiPoll,  NoMessage,    FailMulti,       LoadErrorTextM,  NoList,
    NoListFree,     NoURL,        FailURLSet,      FailURLGet,      NoURLFree,
};

struct Loader {
  Lib lib = kUnavailable;
  std::string error;
  bool loaded = false;

  Loader() {
    // The library stays loaded for the life of the process (handles may live until exit).
    void* h = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      // Read once into a variable, because dlerror clears its message when called; it may also
      // give null, which std::string can't be built from.
      const char* why = dlerror();
      error = std::string("libcurl could not be loaded: ") + (why ? why : "unknown error");
      return;
    }
    // Bound into a local table first, so a failure halfway never exposes a mix of real and null
    // entries through lib.
    Lib l{};
    bool ok = true;
    auto bind = [&](auto& fn, const char* name) {
      void* sym = dlsym(h, name);
      if (!sym) {
        // Only the first missing symbol is named; binding goes on, but ok stays false.
        if (ok) error = std::string("libcurl could not be loaded: missing symbol ") + name;
        ok = false;
        return;
      }
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
    };
    bind(l.global_init, "curl_global_init");
    bind(l.free, "curl_free");
    bind(l.easy_init, "curl_easy_init");
    bind(l.easy_setopt, "curl_easy_setopt");
    bind(l.easy_getinfo, "curl_easy_getinfo");
    bind(l.easy_perform, "curl_easy_perform");
    bind(l.easy_reset, "curl_easy_reset");
    bind(l.easy_pause, "curl_easy_pause");
    bind(l.easy_cleanup, "curl_easy_cleanup");
    bind(l.easy_strerror, "curl_easy_strerror");
    bind(l.multi_init, "curl_multi_init");
    bind(l.multi_setopt, "curl_multi_setopt");
    bind(l.multi_add_handle, "curl_multi_add_handle");
    bind(l.multi_remove_handle, "curl_multi_remove_handle");
    bind(l.multi_perform, "curl_multi_perform");
    bind(l.multi_poll, "curl_multi_poll");
    bind(l.multi_info_read, "curl_multi_info_read");
    bind(l.multi_cleanup, "curl_multi_cleanup");
    bind(l.multi_strerror, "curl_multi_strerror");
    bind(l.slist_append, "curl_slist_append");
    bind(l.slist_free_all, "curl_slist_free_all");
    bind(l.url, "curl_url");
    bind(l.url_set, "curl_url_set");
    bind(l.url_get, "curl_url_get");
    bind(l.url_cleanup, "curl_url_cleanup");
    if (!ok) return;
    if (CURLcode rc = l.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      error = std::string("libcurl could not be initialised: ") + l.easy_strerror(rc);
      return;
    }
    lib = l;
    loaded = true;
  }
};

// The function-local static makes concurrent first callers wait for one construction. A failed
// load is kept too, so it isn't tried again in this process.
const Loader& TheLoader() {
  // Never destroyed: handles owned by static objects may be cleaned up during exit.
  static const Loader* loader = new Loader();
  return *loader;
}

}  // namespace

const Lib& Get() { return TheLoader().lib; }
bool Loaded() { return TheLoader().loaded; }
const std::string& LoadError() { return TheLoader().error; }

}  // namespace tv::curl
