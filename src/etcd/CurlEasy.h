// Owns one libcurl easy handle and the header list set on it; copies
// deleted. Used by one thread at a time, like the handle itself.
#ifndef LORV_CURLEASY_H
#define LORV_CURLEASY_H

#include <curl/curl.h>

#include <stdexcept>

namespace lorv {

class CurlEasy {
 public:
  CurlEasy();
  ~CurlEasy();
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;

  CURL* get() const { return m_handle; }
  // Replaces the request's extra header lines.
  void setHeaders(curl_slist* list);

 private:
  CURL* m_handle;
  curl_slist* m_headers = nullptr;
};

}  // namespace lorv

#endif  // LORV_CURLEASY_H
