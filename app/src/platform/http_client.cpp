/*
 * Implements HttpClient over one reusable curl easy handle: get and post both go through perform,
 * which checks the address, resets the handle, sets its options and runs the transfer on the
 * caller's thread. A Transfer on perform's stack is shared by three curl callbacks. on_body
 * collects the body up to its bound, on_header tracks where each response head ends and moves the
 * deadline, and on_progress aborts once that deadline passes. After curl returns, the Transfer's
 * flags decide which HttpError and stage are reported.
 */
#include "platform/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "platform/text.h"

namespace brindlex {
namespace {

using Clock = std::chrono::steady_clock;

// curl_global_init must run before the first easy handle is made; call_once makes it run a single
// time even when clients are made from several threads.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct UrlParts {
  std::string scheme;
  std::string host;
};

// The scheme and host of an address, both as curl reads them (lower case).
std::optional<UrlParts> url_parts(const std::string& url) {
  // A failed allocation or an address curl cannot parse yields nullopt, so perform rejects the
  // address before touching the easy handle.
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  for (auto [part, out] :
       {std::pair{CURLUPART_SCHEME, &parts.scheme}, std::pair{CURLUPART_HOST, &parts.host}}) {
    char* text = nullptr;
    if (curl_url_get(u.get(), part, &text, 0) != CURLUE_OK) return std::nullopt;
    *out = text;
    curl_free(text);
  }
  // Lower-cased so is_loopback's exact comparisons match, e.g. "LOCALHOST" becomes "localhost".
  parts.host = ascii_lower(parts.host);
  return parts;
}

// Hosts reached without the environment's proxy; the IPv6 loopback is compared in its bracketed
// form.
bool is_loopback(std::string_view host) {
  return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

// The state of one request, shared with curl's callbacks.
struct Transfer {
  std::string body;
  // The effective bound for this request, set by perform to the smaller of the caller's and the
  // options' bound.
  uint64_t max_body = 0;
  bool too_large = false;
  // Response heads: a status line starts one, a blank line ends it. A head
  // that is only a step (an interim 1xx, a redirect, a proxy's tunnel) is
  // followed by another head under a fresh head deadline.
  bool in_body = false;
  long head_status = 0;
  // The moment on_progress compares against; on_header moves it forward at the start and end of
  // heads.
  Clock::time_point deadline;
  bool timed_out = false;
  std::chrono::milliseconds head_timeout{0};
  std::chrono::milliseconds body_timeout{0};
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // Checked before appending, so the body never exceeds max_body; returning less than n makes curl
  // fail the transfer, and too_large lets perform report a size error instead of curl's write
  // error.
  if (t->body.size() + n > t->max_body) {
    t->too_large = true;
    return 0;  // curl stops with a write error
  }
  t->body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // A status line begins a new head; if the previous head had been taken as final, a fresh head
  // deadline starts, which covers a proxy's 200 tunnel reply followed by the real head.
  if (line.starts_with("HTTP/")) {
    if (t->in_body) t->deadline = Clock::now() + t->head_timeout;
    t->in_body = false;
    size_t space = line.find(' ');
    t->head_status = 0;
    if (space != std::string_view::npos) {
      // Reads at most three digits after the first space, e.g. "HTTP/1.1 302 Found" gives 302; a
      // line with no space or no digits leaves 0, which counts as a final head.
      for (size_t i = space + 1; i < line.size() && i < space + 4 && line[i] >= '0' && line[i] <= '9'; ++i)
        t->head_status = t->head_status * 10 + (line[i] - '0');
    }
  } else if (line == "\r\n" || line == "\n") {
    long s = t->head_status;
    // 1xx and 3xx heads are followed by another head (an interim reply or a redirect curl
    // follows), so the head timeout restarts; any other status starts the body timeout.
    bool step = (s >= 100 && s < 200) || (s >= 300 && s < 400);
    t->deadline = Clock::now() + (step ? t->head_timeout : t->body_timeout);
    t->in_body = !step;
  }
  return size * count;
}

// Curl calls this repeatedly during the transfer, also while it waits for data; returning nonzero
// aborts it, and timed_out lets perform tell this abort apart from other failures.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (Clock::now() < t->deadline) return 0;
  t->timed_out = true;
  return 1;  // curl stops the transfer
}

}  // namespace

struct HttpClient::Impl {
  HttpClientOptions options;
  CURL* curl = nullptr;
  // Curl writes its detailed message here; perform clears it before each request so a stale
  // message is never reported.
  char error[CURL_ERROR_SIZE] = {};
  ~Impl() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

// The easy handle is created up front, so a failure shows up at construction rather than on the
// first request.
HttpResult<HttpClient> HttpClient::make(HttpClientOptions options) {
  global_init_once();
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->curl = curl_easy_init();
  if (impl->curl == nullptr) return HttpError{HttpStage::Send, "the HTTP client could not be made"};
  return HttpClient(std::move(impl));
}

HttpResult<HttpReply> HttpClient::get(std::string_view url, uint64_t max_body) {
  return perform(url, nullptr, nullptr, max_body);
}

HttpResult<HttpReply> HttpClient::post(std::string_view url,
                                       const std::vector<std::pair<std::string, std::string>>& headers,
                                       std::string_view body, uint64_t max_body) {
  return perform(url, &headers, &body, max_body);
}

HttpResult<HttpReply> HttpClient::perform(std::string_view url_text,
                                          const std::vector<std::pair<std::string, std::string>>* headers,
                                          const std::string_view* post_body, uint64_t max_body) {
  const HttpClientOptions& o = impl_->options;
  std::string url(url_text);
  auto fail = [](std::string text) { return HttpError{HttpStage::Send, std::move(text)}; };
  // Checked before parsing, because c_str would cut the address at the NUL and curl would see a
  // different address than the caller gave.
  if (url.find('\0') != std::string::npos) return fail("the address holds a NUL character");
  auto parts = url_parts(url);
  if (!parts) return fail(fmt::format("not a usable address: {}", url));
  if (o.https_only && parts->scheme != "https")
    return fail(fmt::format("only https addresses are used, not {}", url));

  CURL* c = impl_->curl;
  // Clears the previous request's options, including data pointers to a Transfer that no longer
  // exists.
  curl_easy_reset(c);
  impl_->error[0] = '\0';
  Transfer t;
  // Example: a get with max_body of 1 MiB under the default 256 MiB option is bounded at 1 MiB;
  // the UINT64_MAX default leaves the option's bound.
  t.max_body = std::min(max_body, o.max_body_bytes);
  t.head_timeout = o.head_timeout;
  t.body_timeout = o.body_timeout;
  // Counted from before connecting, so time spent connecting also counts toward the first head's
  // deadline.
  t.deadline = Clock::now() + o.head_timeout;

  const char* protocols = o.https_only ? "https" : "http,https";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, impl_->error);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Setting both the first and the redirect protocols keeps https_only in force across redirects.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, o.max_redirects);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(o.connect_timeout.count()));
  if (o.total_timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(o.total_timeout.count()));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!o.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, o.ca_file.c_str());
  // An empty proxy turns off the environment's proxy variables.
  if (!o.proxy_from_environment || is_loopback(parts->host)) curl_easy_setopt(c, CURLOPT_PROXY, "");
  // Lets curl refuse a declared length above the bound before the body arrives; skipped when the
  // bound does not fit curl_off_t.
  if (t.max_body < uint64_t(INT64_MAX))
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(t.max_body));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  curl_slist* list = nullptr;
  if (headers != nullptr) {
    for (const auto& [name, value] : *headers) {
      std::string line = fmt::format("{}: {}", name, value);
      // A CR, LF or NUL would split or cut the header line curl sends, so the request is refused
      // and the list built so far is freed.
      if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        curl_slist_free_all(list);
        return fail(fmt::format("the header {} holds a line break", name));
      }
      curl_slist* grown = curl_slist_append(list, line.c_str());
      if (grown == nullptr) {
        curl_slist_free_all(list);
        return fail("out of memory");
      }
      list = grown;
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  }
  if (post_body != nullptr) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // The size is given explicitly, so a body holding NUL bytes is sent whole.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(post_body->size()));
  }

  CURLcode code = curl_easy_perform(c);
  // Detached before freeing, so the handle holds no dangling list pointer.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);

  if (code != CURLE_OK) {
    // in_body is set only once a final head has ended, so earlier failures count as Send.
    HttpStage stage = t.in_body ? HttpStage::Body : HttpStage::Send;
    // Checked first, so a size abort is always reported as a body failure, even for a declared
    // length refused before any body byte.
    if (t.too_large || code == CURLE_FILESIZE_EXCEEDED)
      return HttpError{HttpStage::Body, fmt::format("the response is larger than {} bytes", t.max_body)};
    if (t.timed_out) {
      return HttpError{stage, t.in_body ? "timed out reading the response body"
                                        : "timed out waiting for the response head"};
    }
    // Curl's buffer message is preferred as more specific than the code's generic text.
    std::string text = impl_->error[0] != '\0' ? std::string(impl_->error) : curl_easy_strerror(code);
    return HttpError{stage, std::move(text)};
  }
  HttpReply reply;
  // The status of the last response, after any redirects.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(t.body);
  return reply;
}

}  // namespace brindlex
