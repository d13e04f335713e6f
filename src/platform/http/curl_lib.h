// libcurl loaded at run time: the function table and RAII owners of its handles.
// Internal to the http unit.
#pragma once

// The fallback for libcurl builds older than 7.85 uses the bit-mask protocol option.
#define CURL_DISABLE_DEPRECATION 1
#include <curl/curl.h>

#include <memory>

#include "platform/errors/errors.h"

namespace tavo::http::detail {

struct CurlLib {
  CURLcode (*global_init)(long);
  curl_version_info_data* (*version_info)(CURLversion);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_wait)(CURLM*, curl_waitfd*, unsigned int, int, int*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  const char* (*multi_strerror)(CURLMcode);
  // Optional: absent in older libcurl builds.
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd*, unsigned int, int, int*);
  CURLMcode (*multi_wakeup)(CURLM*);

  unsigned versionNum = 0;  // e.g. 0x075801 for 7.88.1
};

// The loaded library (dlopen("libcurl.so.4") and curl_global_init, once per process), or why
// it could not be loaded.
Result<const CurlLib*> curl();

struct EasyDeleter {
  void operator()(CURL* h) const;
};
struct MultiDeleter {
  void operator()(CURLM* h) const;
};
struct SlistDeleter {
  void operator()(curl_slist* l) const;
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// An easy handle added to a multi handle for the life of this object.
class Attached {
 public:
  Attached(CURLM* m, CURL* e);
  ~Attached();
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  bool ok() const { return ok_; }

 private:
  CURLM* multi_;
  CURL* easy_;
  bool ok_;
};

}  // namespace tavo::http::detail
