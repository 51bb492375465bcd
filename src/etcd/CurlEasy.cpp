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
  m_handle = curl_easy_init();
  if (!m_handle) throw std::runtime_error("curl_easy_init failed");
}

CurlEasy::~CurlEasy() {
  curl_easy_cleanup(m_handle);
  curl_slist_free_all(m_headers);
}

void CurlEasy::setHeaders(curl_slist* list) {
  curl_easy_setopt(m_handle, CURLOPT_HTTPHEADER, list);
  curl_slist_free_all(m_headers);
  m_headers = list;
}

}  // namespace lorv
