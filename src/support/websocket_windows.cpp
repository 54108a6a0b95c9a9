#include "support/utf16.h"
#include "support/websocket.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <windows.h>
#include <winhttp.h>

namespace tellvane::ws {

namespace {

using Clock = std::chrono::steady_clock;

std::wstring wide(std::string_view text) {
  const std::u16string units = utf16::from_utf8(text);
  return std::wstring(units.begin(), units.end());
}

// The common WinHTTP codes, for a winhttp.dll that carries no texts of its own (Wine's).
const char* known_reason(DWORD code) {
  switch (code) {
  case ERROR_WINHTTP_TIMEOUT:
    return "操作超时";
  case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    return "无法解析服务器名称";
  case ERROR_WINHTTP_OPERATION_CANCELLED:
    return "操作已取消";
  case ERROR_WINHTTP_CANNOT_CONNECT:
    return "无法与服务器建立连接";
  case ERROR_WINHTTP_CONNECTION_ERROR:
    return "与服务器的连接被重置或意外终止";
  case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    return "服务器的响应无效";
  case ERROR_WINHTTP_SECURE_FAILURE:
  case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    return "安全通道出错";
  default:
    return "错误";
  }
}

// WinHTTP's own codes (12001…) have their texts in winhttp.dll, not in the system's table.
std::string reason(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                      FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_HMODULE;
  const DWORD length = ::FormatMessageW(flags, ::GetModuleHandleW(L"winhttp.dll"), code, 0,
                                        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer) {
    std::wstring_view units(buffer, length);
    while (!units.empty() &&
           (units.back() == L'\r' || units.back() == L'\n' || units.back() == L' ' ||
            units.back() == L'.' || units.back() == L'。'))
      units.remove_suffix(1);
    text = utf16::to_utf8(std::u16string(units.begin(), units.end()));
  }
  if (buffer) ::LocalFree(buffer);
  if (text.empty()) text = known_reason(code);
  return text + " (" + std::to_string(code) + ")";
}

struct InternetCloser {
  void operator()(HINTERNET handle) const {
    if (handle) ::WinHttpCloseHandle(handle);
  }
};
using UniqueInternet = std::unique_ptr<void, InternetCloser>;

// How far an opening got, so that a time-out names the step that hung, as on the other platforms.
enum class Stage { resolving, connecting, upgrading };

// What a finished WinHTTP operation reported through the status callback.
struct Completion {
  DWORD status = 0; // the WINHTTP_CALLBACK_STATUS_… that ended the operation
  DWORD error = ERROR_SUCCESS;
  DWORD bytes = 0;
  WINHTTP_WEB_SOCKET_BUFFER_TYPE buffer_type = WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE;
};

// What the status callback shares with the connection. WinHTTP may still complete a cancelled
// operation into its buffers after the connection has given up on it, so the channel lives until
// its owner and every handle that carries it as context have let go: each such handle reports
// HANDLE_CLOSING as its very last callback.
class Channel {
public:
  void retain() { owners_.fetch_add(1); }
  void release() {
    if (owners_.fetch_sub(1) == 1) delete this;
  }

  // Called before an operation starts; `socket_operation` tells how a READ_COMPLETE is to be read
  // (a WebSocket frame status or a byte count of the response body).
  void expect(bool socket_operation) {
    std::lock_guard lock(mutex_);
    completion_.reset();
    socket_operation_ = socket_operation;
  }

  std::optional<Completion> wait_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [this] { return completion_.has_value(); });
    return completion_;
  }

  Stage stage() {
    std::lock_guard lock(mutex_);
    return stage_;
  }
  DWORD secure_failure() {
    std::lock_guard lock(mutex_);
    return secure_failure_;
  }

  // The buffers WinHTTP reads from and writes into: kept here, not in the caller's frame, for
  // the reason above.
  std::string outgoing;
  std::vector<char> incoming;
  // Written only by a receive in synchronous mode, which this never is; given anyway.
  DWORD unused_length = 0;
  WINHTTP_WEB_SOCKET_BUFFER_TYPE unused_type = WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE;

  void on_status(DWORD status, void* info, DWORD length) {
    std::lock_guard lock(mutex_);
    switch (status) {
    case WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER:
      stage_ = Stage::connecting;
      return;
    case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER:
      stage_ = Stage::upgrading;
      return;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info && length >= sizeof(DWORD)) secure_failure_ |= *static_cast<DWORD*>(info);
      return;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
    case WINHTTP_CALLBACK_STATUS_CLOSE_COMPLETE:
      finish({.status = status});
      return;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE: {
      Completion done{.status = status, .bytes = length};
      if (socket_operation_ && info && length >= sizeof(WINHTTP_WEB_SOCKET_STATUS)) {
        const auto* frame = static_cast<const WINHTTP_WEB_SOCKET_STATUS*>(info);
        done.bytes = frame->dwBytesTransferred;
        done.buffer_type = frame->eBufferType;
      }
      finish(done);
      return;
    }
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      // The WebSocket functions report a WINHTTP_WEB_SOCKET_ASYNC_RESULT, which begins with
      // this same structure.
      const auto* result = static_cast<const WINHTTP_ASYNC_RESULT*>(info);
      finish({.status = status, .error = result ? result->dwError : ERROR_WINHTTP_INTERNAL_ERROR});
      return;
    }
    default:
      return;
    }
  }

private:
  void finish(const Completion& done) {
    completion_ = done;
    changed_.notify_all();
  }

  std::atomic<int> owners_{1};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Completion> completion_;
  bool socket_operation_ = false;
  Stage stage_ = Stage::resolving;
  DWORD secure_failure_ = 0;
};

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD length) {
  // Only the request and WebSocket handles carry the channel; the session and the connection
  // report with no context.
  if (!context) return;
  auto* channel = reinterpret_cast<Channel*>(context);
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    channel->release();
    return;
  }
  try {
    channel->on_status(status, info, length);
  } catch (...) {
    // Nothing may unwind into WinHTTP; a lost notification ends as a time-out of the wait.
  }
}

// What was wrong with the server's certificate, or nothing when TLS failed for another reason.
std::string certificate_problem(DWORD flags, DWORD code) {
  if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) || code == ERROR_WINHTTP_SECURE_INVALID_CA)
    return "证书的颁发机构不受信任";
  if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) ||
      code == ERROR_WINHTTP_SECURE_CERT_CN_INVALID)
    return "证书与主机名不符";
  if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) ||
      code == ERROR_WINHTTP_SECURE_CERT_DATE_INVALID)
    return "证书已过期或尚未生效";
  if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) ||
      code == ERROR_WINHTTP_SECURE_CERT_REVOKED)
    return "证书已被吊销";
  if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED) ||
      code == ERROR_WINHTTP_SECURE_CERT_REV_FAILED)
    return "无法确认证书是否已被吊销";
  if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE) ||
      code == ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE)
    return "证书不能用于服务器";
  if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT) ||
      code == ERROR_WINHTTP_SECURE_INVALID_CERT)
    return "证书无效";
  return "";
}

bool is_tls_error(DWORD code) {
  switch (code) {
  case ERROR_WINHTTP_SECURE_FAILURE:
  case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
  case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
  case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
  case ERROR_WINHTTP_SECURE_INVALID_CA:
  case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
  case ERROR_WINHTTP_SECURE_INVALID_CERT:
  case ERROR_WINHTTP_SECURE_CERT_REVOKED:
  case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    return true;
  default:
    return false;
  }
}

// The texts of a failed connection, worded as on the other platforms.
std::string describe(DWORD code) {
  if (code == ERROR_WINHTTP_TIMEOUT) return "WebSocket 连接超时（对端无响应）";
  if (code == ERROR_WINHTTP_CONNECTION_ERROR || code == ERROR_WINHTTP_OPERATION_CANCELLED)
    return "WebSocket 连接中断（" + reason(code) + "）";
  return "WebSocket 连接失败：" + reason(code);
}

// A time for WinHTTP, which reads 0 as "never" and takes at most a signed int in places.
DWORD milliseconds(std::chrono::milliseconds duration) {
  return static_cast<DWORD>(std::clamp<long long>(duration.count(), 1, INT_MAX));
}

// Windows refuses a keep-alive interval under this (WINHTTP_OPTION_WEB_SOCKET_KEEPALIVE_INTERVAL).
constexpr DWORD kShortestKeepAlive = 15'000;
// A refused upgrade's body is read for the message, never without end.
constexpr std::size_t kLongestRefusalBody = 64 * 1024;
constexpr std::size_t kReceiveChunk = 64 * 1024;

} // namespace

// The connection over WinHTTP in asynchronous mode: every call starts one operation and waits for
// its completion with a deadline of its own, since no WinHTTP time-out is documented to bound a
// WebSocket receive.
struct WebSocket::Impl {
  explicit Impl(const WebSocketOptions& options) : options_(options) {}

  ~Impl() {
    close();
    channel_->release();
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void open(const WebSocketUrl& url) {
    const Clock::time_point deadline = Clock::now() + options_.open_timeout;
    host_ = url.host;

    // The simulator on this machine is reached directly; everything else goes the way the
    // system's proxy settings say, as the user's browser does.
    const bool direct = is_loopback_host(url.host);
    session_.reset(::WinHttpOpen(
        L"Tellvane", direct ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
        WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    if (!session_) fail_system("无法初始化 WinHTTP");
    if (::WinHttpSetStatusCallback(session_.get(), on_status,
                                   WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS,
                                   0) == WINHTTP_INVALID_STATUS_CALLBACK)
      fail_system("无法初始化 WinHTTP");
    // TLS 1.2 at least, as on the other platforms; systems without TLS 1.3 refuse its flag.
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (!::WinHttpSetOption(session_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                            sizeof(protocols))) {
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
      ::WinHttpSetOption(session_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                         sizeof(protocols));
    }

    unsigned long port = 0;
    for (char digit : url.port)
      port = std::min(port * 10 + static_cast<unsigned long>(digit - '0'), 65536ul);
    // Port 0 would mean WinHTTP's default port rather than a refusal.
    if (port == 0 || port > 65535)
      throw WebSocketError("WebSocket 连接失败：端口 " + url.port + " 无效");
    const bool v6 = url.host.find(':') != std::string::npos;
    connection_.reset(::WinHttpConnect(session_.get(),
                                       wide(v6 ? "[" + url.host + "]" : url.host).c_str(),
                                       static_cast<INTERNET_PORT>(port), 0));
    if (!connection_) fail_system("WebSocket 连接失败");

    // The target goes out as written, like the other platforms send it.
    request_.reset(::WinHttpOpenRequest(connection_.get(), L"GET", wide(url.target).c_str(),
                                        nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                        (url.secure ? WINHTTP_FLAG_SECURE : 0) |
                                            WINHTTP_FLAG_ESCAPE_DISABLE |
                                            WINHTTP_FLAG_ESCAPE_DISABLE_QUERY));
    if (!request_) fail_system("WebSocket 连接失败");
    attach(request_.get());

    if (!::WinHttpSetOption(request_.get(), WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0))
      fail_system("WebSocket 连接失败");
    // A redirect, a challenge or a cookie is the server's answer to be reported, not followed.
    DWORD features =
        WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION | WINHTTP_DISABLE_COOKIES;
    ::WinHttpSetOption(request_.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof(features));
    const int open_ms = static_cast<int>(milliseconds(options_.open_timeout));
    ::WinHttpSetTimeouts(request_.get(), open_ms, open_ms, open_ms, open_ms);

    // The user agent of WinHttpOpen goes out unless a header of the caller replaces it.
    for (const auto& [name, value] : options_.headers) {
      if (name.find_first_of("\r\n:") != std::string::npos ||
          value.find_first_of("\r\n") != std::string::npos)
        throw Error(ErrorKind::invalid, "WebSocket 请求头 " + name + " 含有换行或冒号");
      const std::wstring line = wide(name + ": " + value);
      if (!::WinHttpAddRequestHeaders(request_.get(), line.c_str(), static_cast<DWORD>(line.size()),
                                      WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
        fail_system("WebSocket 连接失败");
    }

    channel_->expect(false);
    if (!::WinHttpSendRequest(request_.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, nullptr, 0, 0,
                              reinterpret_cast<DWORD_PTR>(channel_)))
      fail_open(::GetLastError());
    await_open(deadline);

    channel_->expect(false);
    if (!::WinHttpReceiveResponse(request_.get(), nullptr)) fail_open(::GetLastError());
    await_open(deadline);

    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!::WinHttpQueryHeaders(
            request_.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
            WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
      fail_system("WebSocket 连接失败");
    if (status != 101)
      throw WebSocketHandshakeRefused(static_cast<int>(status), refusal_body(deadline));

    // Every wait of the open connection is bounded by our own deadlines; the request's
    // time-outs, which WinHTTP may also apply to the connection it hands over, must not cut a
    // long message wait short.
    const int send_ms = static_cast<int>(milliseconds(options_.keep_alive));
    ::WinHttpSetTimeouts(request_.get(), open_ms, open_ms, send_ms, 0);

    channel_->retain();
    socket_.reset(
        ::WinHttpWebSocketCompleteUpgrade(request_.get(), reinterpret_cast<DWORD_PTR>(channel_)));
    if (!socket_) {
      const DWORD code = ::GetLastError();
      channel_->release();
      throw WebSocketError(describe(code));
    }
    request_.reset();

    // WinHTTP answers pings and sends its keep-alive frames itself, and shows none of that to
    // us: a receive cannot tell a quiet live peer from a dead one, so the message wait bounds
    // every receive, and the keep-alive frames make a peer that stopped acknowledging fail the
    // connection. The interval is our keep-alive time, no shorter than Windows allows.
    DWORD interval = std::max(milliseconds(options_.keep_alive), kShortestKeepAlive);
    ::WinHttpSetOption(socket_.get(), WINHTTP_OPTION_WEB_SOCKET_KEEPALIVE_INTERVAL, &interval,
                       sizeof(interval));
    DWORD close_ms = milliseconds(options_.close_timeout);
    ::WinHttpSetOption(socket_.get(), WINHTTP_OPTION_WEB_SOCKET_CLOSE_TIMEOUT, &close_ms,
                       sizeof(close_ms));
    open_ = true;
  }

  void write(std::string_view bytes, bool binary) {
    if (!open_) throw WebSocketError("WebSocket 连接已关闭");
    if (bytes.size() > MAXDWORD) throw WebSocketError("WebSocket 消息超过大小上限");
    channel_->outgoing.assign(bytes);
    channel_->expect(true);
    const DWORD code = ::WinHttpWebSocketSend(socket_.get(),
                                              binary ? WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE
                                                     : WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE,
                                              channel_->outgoing.data(),
                                              static_cast<DWORD>(channel_->outgoing.size()));
    if (code != NO_ERROR) fail_connection(describe(code));
    // A send makes progress as long as the peer reads; one that stands still for the keep-alive
    // time is a dead peer.
    const auto done = channel_->wait_until(Clock::now() + options_.keep_alive);
    if (!done) fail_connection("WebSocket 连接超时（对端无响应）");
    if (done->error != ERROR_SUCCESS) fail_connection(describe(done->error));
  }

  WebSocketMessage read() {
    if (!open_) throw WebSocketError("WebSocket 连接已关闭");
    // One deadline for the whole message, however many pieces it arrives in.
    const Clock::time_point deadline = Clock::now() + options_.message_wait;
    WebSocketMessage message;
    while (true) {
      // One byte more than the limit is enough to know the message is too big.
      const std::size_t left = options_.max_message_size - message.data.size();
      channel_->incoming.resize(left < kReceiveChunk ? left + 1 : kReceiveChunk);
      channel_->expect(true);
      const DWORD code = ::WinHttpWebSocketReceive(
          socket_.get(), channel_->incoming.data(), static_cast<DWORD>(channel_->incoming.size()),
          &channel_->unused_length, &channel_->unused_type);
      if (code != NO_ERROR) fail_connection(describe(code));
      const auto done = channel_->wait_until(deadline);
      if (!done) fail_connection("WebSocket 连接超时（对端无响应）");
      if (done->error != ERROR_SUCCESS) fail_connection(describe(done->error));
      if (done->buffer_type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
        // Answer the peer's closing handshake, as the other platforms do before they report it.
        close_handshake(WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS);
        throw WebSocketError("WebSocket 连接已被对端关闭");
      }
      message.data.append(channel_->incoming.data(),
                          std::min<std::size_t>(done->bytes, channel_->incoming.size()));
      if (message.data.size() > options_.max_message_size) {
        close_handshake(WINHTTP_WEB_SOCKET_MESSAGE_TOO_BIG_CLOSE_STATUS);
        throw WebSocketError("WebSocket 消息超过大小上限");
      }
      switch (done->buffer_type) {
      case WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE:
        message.kind = WebSocketMessage::Kind::binary;
        return message;
      case WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE:
        message.kind = WebSocketMessage::Kind::text;
        return message;
      default:
        continue; // a fragment: the rest of the message follows
      }
    }
  }

  void close() noexcept {
    if (closed_) return;
    closed_ = true;
    if (open_) close_handshake(WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS);
    // The handle that still has an operation running cancels it as it closes.
    socket_.reset();
    request_.reset();
    connection_.reset();
    session_.reset();
  }

private:
  // Hands the channel to a handle's notifications; the handle's HANDLE_CLOSING gives it back.
  void attach(HINTERNET handle) {
    channel_->retain();
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(channel_);
    if (!::WinHttpSetOption(handle, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context))) {
      const DWORD code = ::GetLastError();
      channel_->release();
      throw WebSocketError("WebSocket 连接失败：" + reason(code));
    }
  }

  // The closing handshake within the close time; best effort, never throws. The connection
  // cannot be used afterwards either way.
  void close_handshake(USHORT status) noexcept {
    open_ = false;
    try {
      channel_->expect(true);
      if (::WinHttpWebSocketClose(socket_.get(), status, nullptr, 0) == NO_ERROR)
        channel_->wait_until(Clock::now() + options_.close_timeout);
    } catch (...) {
      // The attempt is over either way.
    }
    socket_.reset();
  }

  [[noreturn]] void fail_connection(const std::string& message) {
    open_ = false;
    // Closing the handle cancels what is still running on it.
    socket_.reset();
    throw WebSocketError(message);
  }

  [[noreturn]] void fail_system(const char* what) {
    const DWORD code = ::GetLastError();
    throw WebSocketError(std::string(what) + "：" + reason(code));
  }

  std::string timeout_text() {
    switch (channel_->stage()) {
    case Stage::resolving:
      return "WebSocket 连接超时：解析 " + host_ + " 无响应";
    case Stage::connecting:
      return "WebSocket 连接超时：TCP 连接无响应";
    case Stage::upgrading:
      break;
    }
    return "WebSocket 连接超时（对端无响应）";
  }

  [[noreturn]] void fail_open(DWORD code) {
    if (code == ERROR_WINHTTP_TIMEOUT) throw WebSocketError(timeout_text());
    if (code == ERROR_WINHTTP_NAME_NOT_RESOLVED)
      throw WebSocketError("无法解析主机 " + host_ + "：" + reason(code));
    if (is_tls_error(code)) {
      // Worded like OpenSSL's report on the other platforms, which callers and logs know.
      const std::string problem = certificate_problem(channel_->secure_failure(), code);
      throw WebSocketError(
          "TLS 握手失败：" +
          (problem.empty() ? reason(code)
                           : "certificate verify failed（" + problem + "，" + reason(code) + "）"));
    }
    throw WebSocketError(describe(code));
  }

  // Waits for the opening step just started; a step that overruns the open time-out is
  // cancelled by closing the request.
  void await_open(Clock::time_point deadline) {
    const auto done = channel_->wait_until(deadline);
    if (!done) {
      request_.reset();
      throw WebSocketError(timeout_text());
    }
    if (done->error != ERROR_SUCCESS) fail_open(done->error);
  }

  // The body of a refused upgrade, as much of it as arrives within the open time-out: the status
  // is what callers decide by, so a body cut short still makes the refusal.
  std::string refusal_body(Clock::time_point deadline) {
    std::string body;
    std::vector<char>& buffer = channel_->incoming;
    while (body.size() < kLongestRefusalBody) {
      buffer.resize(8192);
      channel_->expect(false);
      if (!::WinHttpReadData(request_.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                             nullptr))
        break;
      const auto done = channel_->wait_until(deadline);
      if (!done || done->error != ERROR_SUCCESS || done->bytes == 0) break;
      body.append(buffer.data(), std::min<std::size_t>(done->bytes, buffer.size()));
    }
    return body;
  }

  WebSocketOptions options_;
  std::string host_;
  Channel* channel_ = new Channel;
  // Closed in the reverse order: the WebSocket first, the session last.
  UniqueInternet session_;
  UniqueInternet connection_;
  UniqueInternet request_;
  UniqueInternet socket_;
  bool open_ = false;
  bool closed_ = false;
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

std::unique_ptr<WebSocket> WebSocket::open(const WebSocketUrl& url,
                                           const WebSocketOptions& options) {
  auto impl = std::make_unique<Impl>(options);
  impl->open(url);
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

void WebSocket::send_binary(std::string_view bytes) {
  impl_->write(bytes, true);
}
void WebSocket::send_text(std::string_view text) {
  impl_->write(text, false);
}
WebSocketMessage WebSocket::receive() {
  return impl_->read();
}
void WebSocket::close() noexcept {
  impl_->close();
}

} // namespace tellvane::ws
