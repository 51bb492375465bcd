#include "CurlEasy.h"

#include <mutex>

namespace lorv {

namespace {
std::once_flag globalInit;
}

CurlEasy::CurlEasy() {
  // curl_global_init is not thread-safe; the first handle of the process
  // does it, once, and it stays for the process's life.
  std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  handle = curl_easy_init();
  if (!handle) throw std::runtime_error("curl_easy_init failed");
}

CurlEasy::~CurlEasy() {
  curl_easy_cleanup(handle);
  curl_slist_free_all(headers);
}

void CurlEasy::setHeaders(curl_slist* list) {
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list);
  curl_slist_free_all(headers);
  headers = list;
}

}  // namespace lorv
