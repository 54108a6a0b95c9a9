#include "support/websocket.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <thread>

namespace tellvane::ws {
namespace {

using ::testing::HasSubstr;

// The cases fix the defaults. A missing port becomes 443 for wss and 80 for ws, and an empty path
// becomes "/". The query stays in the target while a fragment is dropped. Brackets are stripped
// from an IPv6 host, and the scheme matches in any case.
TEST(WebSocketUrl, SplitsAddressesTheWayTheHandshakeNeedsThem) {
  struct Case {
    const char* url;
    bool secure;
    const char* host;
    const char* port;
    const char* target;
  };
  const std::vector<Case> cases = {
      {"wss://openspeech.bytedance.com/api/v3/sami/podcasttts", true, "openspeech.bytedance.com",
       "443", "/api/v3/sami/podcasttts"},
      {"ws://127.0.0.1:8080/a?b=1#frag", false, "127.0.0.1", "8080", "/a?b=1"},
      {"WSS://[::1]:9443", true, "::1", "9443", "/"},
      {"ws://localhost?x=1", false, "localhost", "80", "/?x=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const WebSocketUrl url = parse_websocket_url(c.url);
    EXPECT_EQ(url.secure, c.secure);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.target, c.target);
  }
  // Each of these must throw Error: a non-WebSocket scheme, an empty host, user info before the
  // host, a non-numeric port and an unclosed IPv6 bracket.
  for (const char* bad :
       {"https://host/x", "ws://", "ws://user@host/x", "ws://host:12a/x", "ws://[::1/x"})
    EXPECT_THROW(parse_websocket_url(bad), Error) << bad;
}

TEST(WebSocketConnect, KeysNeverTravelUnencryptedToAnotherMachine) {
  // Neither host is loopback, so connect has to reject the URL before opening a socket. The
  // WebSocketError handler sits ahead of the Error handler so that a network failure is not
  // mistaken for the expected refusal.
  for (const char* url : {"ws://example.com/api/v3/sami/podcasttts", "ws://10.0.0.8:80/x"}) {
    try {
      WebSocket::connect(url);
      ADD_FAILURE() << "connected in clear to " << url;
    } catch (const WebSocketError&) {
      ADD_FAILURE() << "tried the network for " << url;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::invalid);
      EXPECT_THAT(e.what(), HasSubstr("wss://"));
    }
  }
}

TEST(WebSocketConnect, OnlyThisMachinesOwnAddressesCountAsLoopback) {
  // Only strict address forms count: a loose form ("127.1") or a name that merely looks like an
  // address is never taken for this machine, while every spelling of ::1 is.
  struct Case {
    const char* host;
    bool loopback;
  };
  // A leading-zero octet, an out-of-range octet, the IPv4-mapped form and a bracketed host are all
  // rejected. So callers must pass the bare host that parse_websocket_url returns.
  const std::vector<Case> cases = {
      {"127.0.0.1", true},
      {"127.8.9.10", true},
      {"LocalHost", true},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"0::0:1", true},
      {"127.example.com", false},
      {"127.1", false},
      {"127.0.0.01", false},
      {"127.0.0.256", false},
      {"10.0.0.8", false},
      {"::", false},
      {"1::", false},
      {"::1:0", false},
      {":::1", false},
      {"::ffff:127.0.0.1", false},
      {"1:2:3:4:5:6:7:8:1", false},
      {"[::1]", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
}

// A TLS server on loopback with a certificate nobody trusts: a client that checks certificates
// must refuse it before any HTTP is exchanged.
class UntrustedTlsServer {
public:
  // Builds an EC P-256 certificate that is its own issuer, valid for one hour, with CN 127.0.0.1.
  // Version value 2 selects X.509 v3. The only thing the client can object to is that no trusted
  // authority signed it.
  UntrustedTlsServer() : context_(boost::asio::ssl::context::tls_server), acceptor_(ioc_) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_sign(cert.get(), key.get(), EVP_sha256());
    SSL_CTX_use_certificate(context_.native_handle(), cert.get());
    SSL_CTX_use_PrivateKey(context_.native_handle(), key.get());

    using boost::asio::ip::tcp;
    // Port 0 lets the system pick a free port. It is read back before the thread starts so the
    // test knows where to connect.
    const tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Serves exactly one connection. After a successful handshake it blocks on a one-byte read
    // until the client closes, which keeps the TLS session open while the client decides.
    thread_ = std::thread([this] {
      tcp::socket socket(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      boost::asio::ssl::stream<tcp::socket> tls(std::move(socket), context_);
      tls.handshake(boost::asio::ssl::stream_base::server, ec);
      if (!ec) {
        // Reaching this point means the client accepted the certificate.
        accepted_ = true;
        char byte;
        tls.read_some(boost::asio::buffer(&byte, 1), ec);
      }
    });
  }
  // Waits for the single-connection server thread to finish.
  ~UntrustedTlsServer() { thread_.join(); }

  int port() const { return port_; }
  bool accepted() const { return accepted_; }

private:
  boost::asio::io_context ioc_;
  boost::asio::ssl::context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  // Atomic because the server thread writes it and the test thread reads it.
  std::atomic<bool> accepted_{false};
  std::thread thread_;
};

// The failure must come from TLS verification, carry the transient kind and never reach the HTTP
// upgrade, which WebSocketHandshakeRefused would signal.
TEST(WebSocketConnect, SecureConnectionsVerifyTheServerCertificate) {
  UntrustedTlsServer server;
  try {
    WebSocket::connect("wss://127.0.0.1:" + std::to_string(server.port()) +
                       "/api/v3/sami/podcasttts");
    ADD_FAILURE() << "connected to a server with an untrusted certificate";
  } catch (const WebSocketHandshakeRefused&) {
    ADD_FAILURE() << "got as far as the HTTP upgrade";
  } catch (const WebSocketError& e) {
    EXPECT_THAT(e.what(), HasSubstr("TLS"));
    EXPECT_THAT(e.what(), HasSubstr("certificate verify failed"));
    EXPECT_EQ(e.kind(), ErrorKind::transient);
  }
  EXPECT_FALSE(server.accepted());
}

} // namespace
} // namespace tellvane::ws
