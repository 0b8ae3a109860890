// libcurl, loaded on first use instead of at process start.
//
// The library and the two dozen libraries it pulls in cost several milliseconds of start-up, while
// a plugin process makes its first outgoing call long after the handshake, or never. Code that
// makes HTTP calls uses the functions below (same names as libcurl's without the "curl_" prefix)
// instead of libcurl's own. <curl/curl.h> is still included for the types and constants.
//
// Thread safety: the library is loaded once, by whichever call comes first; every function may be
// called from any thread, with libcurl's own rules for its handles.
//
// Errors: when libcurl cannot be loaded, nothing crashes: the init functions give null, the others
// an error code (CURLE_FAILED_INIT, CURLM_INTERNAL_ERROR, CURLUE_OUT_OF_MEMORY), the error texts
// name the load failure, and Loaded() is false with LoadError() saying why.
#pragma once

#include <curl/curl.h>

#include <string>

namespace tv::curl {

// The entry points in use, resolved from the loaded library.
struct Lib {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_free) free;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
};

// The library, loaded (and globally initialised) on the first call; stand-ins that fail when it
// cannot be loaded.
const Lib& Get();
bool Loaded();
// Why the library could not be loaded; empty when it is loaded.
const std::string& LoadError();

inline void free(void* p) { Get().free(p); }
inline CURL* easy_init() { return Get().easy_init(); }
template <class... A>
CURLcode easy_setopt(CURL* h, CURLoption o, A... a) {
  return Get().easy_setopt(h, o, a...);
}
template <class... A>
CURLcode easy_getinfo(CURL* h, CURLINFO i, A... a) {
  return Get().easy_getinfo(h, i, a...);
}
inline CURLcode easy_perform(CURL* h) { return Get().easy_perform(h); }
inline void easy_reset(CURL* h) { Get().easy_reset(h); }
inline CURLcode easy_pause(CURL* h, int mask) { return Get().easy_pause(h, mask); }
inline void easy_cleanup(CURL* h) { Get().easy_cleanup(h); }
inline const char* easy_strerror(CURLcode c) { return Get().easy_strerror(c); }
inline CURLM* multi_init() { return Get().multi_init(); }
template <class... A>
CURLMcode multi_setopt(CURLM* m, CURLMoption o, A... a) {
  return Get().multi_setopt(m, o, a...);
}
inline CURLMcode multi_add_handle(CURLM* m, CURL* h) { return Get().multi_add_handle(m, h); }
inline CURLMcode multi_remove_handle(CURLM* m, CURL* h) { return Get().multi_remove_handle(m, h); }
inline CURLMcode multi_perform(CURLM* m, int* running) { return Get().multi_perform(m, running); }
inline CURLMcode multi_poll(CURLM* m, curl_waitfd* fds, unsigned n, int timeout_ms, int* ret) {
  return Get().multi_poll(m, fds, n, timeout_ms, ret);
}
inline CURLMsg* multi_info_read(CURLM* m, int* left) { return Get().multi_info_read(m, left); }
inline CURLMcode multi_cleanup(CURLM* m) { return Get().multi_cleanup(m); }
inline const char* multi_strerror(CURLMcode c) { return Get().multi_strerror(c); }
inline curl_slist* slist_append(curl_slist* l, const char* s) { return Get().slist_append(l, s); }
inline void slist_free_all(curl_slist* l) { Get().slist_free_all(l); }
inline CURLU* url() { return Get().url(); }
inline CURLUcode url_set(CURLU* u, CURLUPart p, const char* v, unsigned flags) {
  return Get().url_set(u, p, v, flags);
}
inline CURLUcode url_get(CURLU* u, CURLUPart p, char** v, unsigned flags) {
  return Get().url_get(u, p, v, flags);
}
inline void url_cleanup(CURLU* u) { Get().url_cleanup(u); }

}  // namespace tv::curl
