// A small blocking HTTP client over libcurl, for the game download and the
// stdio proxy: one request at a time, on the caller's thread.
//
// What it guarantees the caller, whatever the peer sends:
//  - no request waits longer than its time-outs: the connection, the head of
//    each response (counted from the request, or from the end of the previous
//    head when a redirect or an interim reply came first) and then the body;
//  - no body grows past max_body_bytes (declared or sent);
//  - at most max_redirects redirects are followed; with https_only the first
//    address and every redirect must be https;
//  - certificates are verified (against ca_file when given, else the
//    system's roots); the proxy variables of the environment are honoured
//    unless turned off, and loopback addresses are always reached directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace brindlex {

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds head_timeout{30000};  // until a response head is complete
  std::chrono::milliseconds body_timeout{30000};  // from the final head to the end of the body
  // The whole exchange, redirects included; zero for no bound beyond the above.
  std::chrono::milliseconds total_timeout{0};
  long max_redirects = 10;
  bool https_only = false;
  bool proxy_from_environment = true;
  uint64_t max_body_bytes = uint64_t(256) << 20;
  std::string ca_file;  // a PEM bundle to trust instead of the system's roots
};

// Where a request failed: before a reply head arrived (nothing was answered)
// or while its body was read.
enum class HttpStage { Send, Body };

struct HttpError {
  HttpStage stage = HttpStage::Send;
  std::string text;
};

struct HttpReply {
  long status = 0;
  std::string body;  // raw bytes
};

template <class T>
using HttpResult = Expected<T, HttpError>;

class HttpClient {
 public:
  static HttpResult<HttpClient> make(HttpClientOptions options = {});

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // The status is not judged: any complete reply is a reply. max_body, when
  // given, lowers the options' body bound for this request.
  HttpResult<HttpReply> get(std::string_view url, uint64_t max_body = UINT64_MAX);
  HttpResult<HttpReply> post(std::string_view url,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             std::string_view body, uint64_t max_body = UINT64_MAX);

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  HttpResult<HttpReply> perform(std::string_view url,
                                const std::vector<std::pair<std::string, std::string>>* headers,
                                const std::string_view* post_body, uint64_t max_body);

  std::unique_ptr<Impl> impl_;
};

}  // namespace brindlex
