#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "net/http_transport.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using Socket = SOCKET;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
using Socket = int;
constexpr Socket INVALID_SOCKET = -1;
inline int closesocket(Socket s) { return close(s); }
#endif

namespace {

TEST(HttpRequestTest, ThirtySecondsToConnectTenForTheHandshake) {
  const HttpRequest request;
  EXPECT_EQ(request.connect_timeout_ms, 30000);
  EXPECT_EQ(request.handshake_timeout_ms, 10000);
  EXPECT_EQ(request.total_timeout_ms, 0);
}

// A loopback port that takes connections and never says a word. With
// `full`, its queue of connections is full, so a new one is never answered.
class SilentServer {
 public:
  explicit SilentServer(bool full) {
    DefaultHttpTransport();  // sockets need the network library set up (Winsock)
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd_, 0) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    // A queue of none holds one connection: this one fills it.
    if (full) {
      client_ = socket(AF_INET, SOCK_STREAM, 0);
      connect(client_, reinterpret_cast<sockaddr*>(&address), length);
    }
  }
  ~SilentServer() {
    if (client_ != INVALID_SOCKET) closesocket(client_);
    closesocket(fd_);
  }
  int port() const { return port_; }

 private:
  Socket fd_ = INVALID_SOCKET;
  int port_ = 0;
  Socket client_ = INVALID_SOCKET;
};

// Each limit ends a request to a peer that keeps silent at that stage, in
// about its time, and the failure says it timed out.
TEST(CurlTransportTest, ConnectAndHandshakeLimitsEndASilentPeer) {
  const struct {
    const char* name;
    bool full;  // the connection is never accepted, else the handshake never answered
    long connect_ms, handshake_ms;
    std::vector<std::string> says;  // one of these: libcurl words a connect timeout either way
  } cases[] = {
      {"connecting", true, 700, 60000, {"Timeout was reached", "Connection timeout after 700 ms"}},
      {"the TLS handshake",
       false,
       60000,
       700,
       {"the TLS handshake did not end within 700 ms of connecting"}},
  };
  for (const auto& c : cases) {
    SilentServer server(c.full);
    ASSERT_NE(server.port(), 0) << c.name;
    HttpRequest request;
    request.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/bucket/key";
    request.use_proxy = false;
    request.connect_timeout_ms = c.connect_ms;
    request.handshake_timeout_ms = c.handshake_ms;
    HttpResponse response;
    const auto begin = std::chrono::steady_clock::now();
    const TryOutcome sent =
        DefaultHttpTransport()->Send(request, &response, [](std::string_view) { return true; });
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(sent.kind, TryOutcome::kFailed) << c.name;  // before any body
    EXPECT_TRUE(std::any_of(c.says.begin(), c.says.end(), [&](const std::string& says) {
      return sent.error.message().find(says) != std::string::npos;
    })) << sent.error.message();
    EXPECT_GE(took, std::chrono::milliseconds(600)) << c.name;
    EXPECT_LT(took, std::chrono::seconds(10)) << c.name;
  }
}

}  // namespace
