#include "support/http_client.h"

#include "support/error.h"
#include "support/text.h"

#include <arpa/inet.h>
#include <chrono>
#include <curl/curl.h>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>

namespace tellvane::http {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  std::string_view line(data, size * count);
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    headers->emplace_back(text::ascii_lower(text::strip(line.substr(0, colon))),
                          text::strip(line.substr(colon + 1)));
  return size * count;
}

// Gives up on a transfer once nothing has moved for the request's silence limit. Headers count
// as movement too: a service may send them long before the body.
struct SilenceWatch {
  CURL* curl = nullptr;
  std::chrono::steady_clock::duration limit{};
  std::chrono::steady_clock::time_point last_movement = std::chrono::steady_clock::now();
  curl_off_t moved = 0;
  bool expired = false;
};

int on_progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto* watch = static_cast<SilenceWatch*>(user);
  long header_bytes = 0;
  curl_easy_getinfo(watch->curl, CURLINFO_HEADER_SIZE, &header_bytes);
  const curl_off_t moved = downloaded + uploaded + header_bytes;
  const auto now = std::chrono::steady_clock::now();
  if (moved != watch->moved) {
    watch->moved = moved;
    watch->last_movement = now;
  } else if (now - watch->last_movement >= watch->limit) {
    watch->expired = true;
    return 1; // aborts the transfer
  }
  return 0;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

bool is_loopback_host(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (text::ascii_lower(host) == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1)
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  return false;
}

} // namespace

bool is_loopback_url(const std::string& url) {
  global_init();
  // The host as libcurl itself reads it (short IPv4 forms, brackets, user info, a missing
  // scheme), so that the decision is about the host the request really goes to.
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed ||
      curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME) != CURLUE_OK)
    return false;
  char* host = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr)
    return false;
  const std::string text(host);
  curl_free(host);
  return is_loopback_host(text);
}

std::string Response::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return value;
  return {};
}

Response perform(const Request& request) {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw Error(ErrorKind::internal, "无法初始化 HTTP 客户端");
  Response response;
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  for (const auto& [name, value] : request.headers)
    header_list.reset(curl_slist_append(header_list.release(), (name + ": " + value).c_str()));

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // The user's proxy settings are for the outside world. Through them, our own workbench, its
  // peers and the simulator on this machine would be unreachable (a dead or remote proxy
  // cannot reach our loopback), so a running instance would go unseen and a second one start.
  // An empty proxy overrides http_proxy/ALL_PROXY for this request only; other hosts keep
  // the environment's proxy and NO_PROXY.
  if (is_loopback_url(request.url)) curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout_seconds * 1000));
  SilenceWatch watch;
  if (request.idle_timeout_seconds > 0) {
    watch.curl = c;
    watch.limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(request.idle_timeout_seconds));
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &watch);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.connect_timeout_seconds * 1000));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &response.headers);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_ABORTED_BY_CALLBACK && watch.expired)
    throw Error(ErrorKind::transient, fmt::format("网络请求失败：连续 {:g} 秒没有收到数据",
                                                  request.idle_timeout_seconds));
  if (rc != CURLE_OK)
    throw Error(ErrorKind::transient, std::string("网络请求失败：") + curl_easy_strerror(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

} // namespace tellvane::http
