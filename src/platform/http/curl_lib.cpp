/*
 * Loads libcurl with dlopen and fills a table of function pointers that the rest of the HTTP unit
 * calls through. The first call to curl() does the loading and keeps the outcome, success or
 * error, in a function-local static, so later callers share one table. The handle deleters and
 * Attached reach libcurl through that same table and dereference curl() without checking it, so a
 * successful curl() has to come before any of them is used.
 */
#include "platform/http/curl_lib.h"

#include <dlfcn.h>

#include <optional>
#include <string>

namespace tavo::http::detail {

namespace {

struct Loaded {
  CurlLib lib{};
  std::optional<Error> err;
};

// Writes out even when the symbol is missing, leaving it null; the return value tells the caller
// which happened.
template <class F>
bool bind(void* so, const char* name, F& out) {
  void* sym = ::dlsym(so, name);
  out = reinterpret_cast<F>(sym);
  return sym != nullptr;
}

Loaded loadOnce() {
  Loaded r;
  // Never unloaded: its handles and OpenSSL's state live until the process ends.
  void* so = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (so == nullptr) {
    // dlerror() may return null, and building a std::string from null is undefined, hence the
    // fallback text.
    const char* why = ::dlerror();
    r.err = Error(std::string("load libcurl: ") + (why != nullptr ? why : "unknown error"));
    return r;
  }
  CurlLib& l = r.lib;
  // The && chain stops at the first missing symbol, so later entries stay null from the
  // value-initialised table.
  const bool all = bind(so, "curl_global_init", l.global_init) && bind(so, "curl_version_info", l.version_info) &&
                   bind(so, "curl_easy_init", l.easy_init) && bind(so, "curl_easy_cleanup", l.easy_cleanup) &&
                   bind(so, "curl_easy_setopt", l.easy_setopt) && bind(so, "curl_easy_getinfo", l.easy_getinfo) &&
                   bind(so, "curl_easy_strerror", l.easy_strerror) && bind(so, "curl_slist_append", l.slist_append) &&
                   bind(so, "curl_slist_free_all", l.slist_free_all) && bind(so, "curl_multi_init", l.multi_init) &&
                   bind(so, "curl_multi_cleanup", l.multi_cleanup) &&
                   bind(so, "curl_multi_add_handle", l.multi_add_handle) &&
                   bind(so, "curl_multi_remove_handle", l.multi_remove_handle) &&
                   bind(so, "curl_multi_perform", l.multi_perform) && bind(so, "curl_multi_wait", l.multi_wait) &&
                   bind(so, "curl_multi_info_read", l.multi_info_read) &&
                   bind(so, "curl_multi_strerror", l.multi_strerror);
  if (!all) {
    r.err = Error("load libcurl: missing symbols (libcurl too old)");
    return r;
  }
  // The two are kept as a pair: if only curl_multi_poll resolves, it is cleared again, so testing
  // either pointer answers for both.
  if (!bind(so, "curl_multi_poll", l.multi_poll) || !bind(so, "curl_multi_wakeup", l.multi_wakeup)) {
    l.multi_poll = nullptr;
    l.multi_wakeup = nullptr;
  }
  // curl_global_init must succeed before any handle is created; running it inside the static's
  // initialiser gives one call per process.
  if (const CURLcode rc = l.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    r.err = Error(std::string("load libcurl: ") + l.easy_strerror(rc));
    return r;
  }
  const curl_version_info_data* v = l.version_info(CURLVERSION_NOW);
  l.versionNum = v != nullptr ? v->version_num : 0;
  return r;
}

}  // namespace

Result<const CurlLib*> curl() {
  // A failed load is remembered too: every later call returns the same error and dlopen is not
  // retried.
  static const Loaded loaded = loadOnce();  // thread-safe initialisation
  if (loaded.err) return fail(*loaded.err);
  return &loaded.lib;
}

// The deleters run only on handles made through a loaded library.
void EasyDeleter::operator()(CURL* h) const { (*curl())->easy_cleanup(h); }
void MultiDeleter::operator()(CURLM* h) const { (*curl())->multi_cleanup(h); }
void SlistDeleter::operator()(curl_slist* l) const { (*curl())->slist_free_all(l); }

Attached::Attached(CURLM* m, CURL* e) : multi_(m), easy_(e) {
  ok_ = (*curl())->multi_add_handle(m, e) == CURLM_OK;
}

Attached::~Attached() {
  // libcurl wants an easy handle removed from its multi handle before either is cleaned up, so
  // this object must be destroyed before the owners of both. A failed add leaves nothing to undo.
  if (ok_) (*curl())->multi_remove_handle(multi_, easy_);
}

}  // namespace tavo::http::detail
