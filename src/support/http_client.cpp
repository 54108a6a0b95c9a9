/*
 * A blocking HTTP client on libcurl's easy interface. perform() builds one easy handle per call
 * from a Request, adds a silence watch through the progress callback and, for public-only
 * requests, an address check at socket opening, then gathers the body and lower-cased headers into
 * a Response. Each failure without an answer becomes a TransportError whose failure kind comes
 * from the watch, the address guard or the curl code, in that order. is_public_address and
 * is_loopback_url share the same address tests with perform().
 */
#include "support/http_client.h"

#include "support/error.h"
#include "support/net.h"
#include "support/text.h"

#include <chrono>
#include <cstdint>
#include <curl/curl.h>
#include <fmt/format.h>
#include <memory>
#include <mutex>
// The address types and inet_pton, from the one header set each system has them in.
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace tellvane::http {

namespace {

// call_once makes libcurl's global setup run once even when several threads start requests
// together; it must come before any other libcurl call.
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

// Returning a count other than size * count would make libcurl abort the transfer, so every chunk
// is appended and acknowledged whole.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Lines without a colon, such as the status line or the blank line ending the headers, are
// skipped. Names are lower-cased so that Response::header can compare exactly.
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
  // Starts at construction, so silence is counted from just before the transfer begins.
  std::chrono::steady_clock::time_point last_movement = std::chrono::steady_clock::now();
  // Sum of downloaded, uploaded and header bytes at the last tick; any change restarts the silence
  // clock.
  curl_off_t moved = 0;
  bool expired = false;
};

int on_progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto* watch = static_cast<SilenceWatch*>(user);
  long header_bytes = 0;
  curl_easy_getinfo(watch->curl, CURLINFO_HEADER_SIZE, &header_bytes);
  // Header bytes are added because the download count does not include them, so a service that
  // only sent headers would otherwise look silent.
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

bool is_public_v4(std::uint32_t host_order) {
  const auto in = [host_order](std::uint32_t network, int prefix) {
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (host_order & mask) == network;
  };
  return !(in(0x00000000, 8)       // "this network", 0.0.0.0 reaches this machine
           || in(0x0a000000, 8)    // 10/8
           || in(0x64400000, 10)   // 100.64/10, carrier-grade NAT
           || in(0x7f000000, 8)    // loopback
           || in(0xa9fe0000, 16)   // 169.254/16, link-local (cloud metadata services live here)
           || in(0xac100000, 12)   // 172.16/12
           || in(0xc0a80000, 16)); // 192.168/16
}

bool is_public_v6(const in6_addr& address) {
  const std::uint8_t* b = address.s6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&address) || IN6_IS_ADDR_V4COMPAT(&address))
    return is_public_v4((std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) |
                        (std::uint32_t{b[14]} << 8) | b[15]);
  if (IN6_IS_ADDR_UNSPECIFIED(&address) || IN6_IS_ADDR_LOOPBACK(&address)) return false;
  if ((b[0] & 0xfe) == 0xfc) return false;                 // fc00::/7, unique local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false; // fe80::/10, link-local
  return true;
}

bool is_public_sockaddr(const sockaddr* address) {
  if (address->sa_family == AF_INET)
    return is_public_v4(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
  if (address->sa_family == AF_INET6)
    return is_public_v6(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  // Families other than IPv4 and IPv6 are never public.
  return false;
}

std::string numeric_address(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw =
      address->sa_family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
  // Only used for the error message, so a failed conversion gives "?" rather than an exception.
  if (!::inet_ntop(address->sa_family, raw, text, sizeof text)) return "?";
  return text;
}

// The addresses a public-only request was kept from. libcurl tries the next address of a
// host after a refusal, so one refusal only fails the request when nothing else connected.
struct AddressGuard {
  // Only the most recent refused address is kept; empty means nothing was refused.
  std::string refused;
};

curl_socket_t open_public_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* guard = static_cast<AddressGuard*>(user);
  // Anything but an ordinary outgoing IP connection is refused as well. Returning CURL_SOCKET_BAD
  // lets libcurl move on to the host's next address.
  if (purpose != CURLSOCKTYPE_IPCXN || !is_public_sockaddr(&address->addr)) {
    guard->refused = numeric_address(&address->addr);
    return CURL_SOCKET_BAD;
  }
  return static_cast<curl_socket_t>(
      net::open_socket(address->family, address->socktype, address->protocol));
}

// CURLE_ABORTED_BY_CALLBACK lands in other here; perform() first checks whether the silence watch
// caused it.
TransportFailure failure_of(CURLcode rc) {
  switch (rc) {
  case CURLE_OPERATION_TIMEDOUT:
    return TransportFailure::timeout;
  case CURLE_COULDNT_RESOLVE_PROXY:
  case CURLE_COULDNT_RESOLVE_HOST:
  case CURLE_COULDNT_CONNECT:
  case CURLE_SSL_CONNECT_ERROR:
  case CURLE_PEER_FAILED_VERIFICATION:
  case CURLE_SEND_ERROR:
  case CURLE_RECV_ERROR:
  case CURLE_GOT_NOTHING:
    return TransportFailure::connection;
  default:
    return TransportFailure::other;
  }
}

} // namespace

// Only a refused address is forbidden; every other failure is transient and may succeed when
// retried.
TransportError::TransportError(TransportFailure failure, std::string cause)
    : Error(failure == TransportFailure::refused_address ? ErrorKind::forbidden
                                                         : ErrorKind::transient,
            "网络请求失败：" + cause),
      failure_(failure), cause_(std::move(cause)) {}

// Host names are not resolved here, so "example.org" returns false.
bool is_public_address(const std::string& numeric_address) {
  in_addr v4{};
  if (::inet_pton(AF_INET, numeric_address.c_str(), &v4) == 1)
    return is_public_v4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (::inet_pton(AF_INET6, numeric_address.c_str(), &v6) == 1) return is_public_v6(v6);
  return false;
}

bool is_loopback_url(const std::string& url) {
  global_init();
  // The host as libcurl itself reads it (short IPv4 forms, brackets, user info, a missing
  // scheme), so that the decision is about the host the request really goes to.
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  // A URL libcurl cannot parse counts as not loopback, so such a request keeps the environment's
  // proxy.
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

// Linear scan with an exact comparison: the name must be given in lower case, as on_header stores
// it.
std::string Response::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return value;
  return {};
}

// The handle and the header list are owned by unique_ptrs, so they are freed on every exit, the
// throws included.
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
  if (is_loopback_url(request.url) || request.public_addresses_only)
    curl_easy_setopt(c, CURLOPT_PROXY, "");
  AddressGuard guard;
  if (request.public_addresses_only) {
    // Limits the first request to http and https; redirects get the same limit below.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_public_socket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &guard);
  }
  if (request.max_redirects > 0) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  // The method is always sent as given. HEAD also needs NOBODY, or libcurl would wait for a body
  // that never comes.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    // libcurl keeps this pointer rather than a copy, so request.body must stay untouched until
    // curl_easy_perform returns. A POST or PUT with an empty body still sends a body of size 0.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  // Example: 30.0 becomes 30000 ms; 0 means no limit for libcurl.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout_seconds * 1000));
  SilenceWatch watch;
  // Without a silence limit no progress callback is installed, so watch.expired stays false.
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
  // Keeps libcurl from using signals for its time-outs, which would disturb a threaded program.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &response.headers);
  // An empty string advertises every encoding libcurl supports and has it decompress the body.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");

  CURLcode rc = curl_easy_perform(c);
  // Checked before the refused address, so a request that is both silent and refused is reported
  // as a time-out.
  if (rc == CURLE_ABORTED_BY_CALLBACK && watch.expired)
    throw TransportError(TransportFailure::timeout,
                         fmt::format("连续 {:g} 秒没有收到数据", request.idle_timeout_seconds));
  // A refusal counts only when no address connected; any other failed address of the same host is
  // then reported as a refused address too.
  if (rc == CURLE_COULDNT_CONNECT && !guard.refused.empty())
    throw TransportError(TransportFailure::refused_address,
                         fmt::format("拒绝连接本机或内网地址 {}", guard.refused));
  if (rc != CURLE_OK) throw TransportError(failure_of(rc), curl_easy_strerror(rc));
  // Any HTTP status, 404 and 500 included, is returned as a normal Response.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

} // namespace tellvane::http
