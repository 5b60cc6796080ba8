// Small pieces of libcurl glue shared by the two request routines (HttpRequest here and the web
// request routine of the login). Any thread may call them.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <string>

#include "opq/http_request.h"

namespace bridge {

// Initialises libcurl once per process (thread-safe); later calls only report the outcome.
// False when libcurl could not be initialised: no request can be made then.
bool ensureCurlInitialised();

struct CurlDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using CurlHeaderList = std::unique_ptr<curl_slist, CurlDeleter>;

// The options both routines set on every request: the URL sent as given (no path squashing),
// http and https only, HTTP/1.1, no signals, the proxy (empty: a direct connection, and none
// taken from the environment), and no response that announces a body past
// kMaxResponseBodyBytes (CURLE_FILESIZE_EXCEEDED). `url` and `proxy` must outlive the request.
void setBaseCurlOptions(CURL* easy, const std::string& url, const std::string& proxy);

// CURLOPT_WRITEFUNCTION: appends the received bytes to the std::string given as user data.
// Bytes that would take it past kMaxResponseBodyBytes stop the transfer instead: libcurl then
// fails with CURLE_WRITE_ERROR, which nothing else in these routines causes.
size_t appendCurlBody(char* data, size_t size, size_t count, void* body);

// CURLOPT_HEADERFUNCTION: appends each header line to the std::string given as user data.
// Followed redirects and interim responses deliver several header blocks; only the last stays.
size_t appendCurlHeaderLine(char* data, size_t size, size_t count, void* headers);

}  // namespace bridge
