#include "net/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace {

TEST(ProxyForHttpsTest, PicksTheFirstNonEmptyVariable) {
  const struct {
    std::map<std::string, std::string> env;
    std::string want_host;  // empty: no proxy
  } cases[] = {
      {{{"HTTPS_PROXY", "http://a:1"}, {"HTTP_PROXY", "http://b:1"}}, "a"},
      {{{"https_proxy", "http://c:1"}, {"HTTP_PROXY", "http://b:1"}}, "c"},
      {{{"HTTPS_PROXY", ""}, {"HTTP_PROXY", "http://b:1"}}, "b"},
      {{{"http_proxy", "http://d:1"}}, "d"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    const ProxySetting p = ProxyForHttps([&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    });
    EXPECT_EQ(p.configured, !c.want_host.empty()) << c.want_host;
    EXPECT_EQ(p.host, c.want_host);
  }
}

TEST(ParseProxyUrlTest, ValidAddresses) {
  const struct {
    std::string url, host;
    int port;
    bool has_user;
    std::string user, password;
  } cases[] = {
      {"http://proxy.local:3128", "proxy.local", 3128, false, "", ""},
      {"http://u:p@proxy:8080", "proxy", 8080, true, "u", "p"},
      {"http://u:@proxy:8080", "proxy", 8080, true, "u", ""},
      {"http://p:", "p", 80, false, "", ""},
      {"proxy:3128", "proxy", 3128, false, "", ""},
      {"http://u%40x:p%3Aw%25@h:1/", "h", 1, true, "u@x", "p:w%"},
      {"http://us-er.~!$&'()*+,;=:pa@ss@h:2", "h", 2, true, "us-er.~!$&'()*+,;=", "pa@ss"},
      {"http://[::1]:3128", "[::1]", 3128, false, "", ""},
  };
  for (const auto& c : cases) {
    ProxySetting p;
    ParseProxyUrl(c.url, &p);
    EXPECT_TRUE(p.valid) << c.url << ": " << p.error;
    EXPECT_EQ(p.host, c.host) << c.url;
    EXPECT_EQ(p.port, c.port) << c.url;
    EXPECT_EQ(p.has_user, c.has_user) << c.url;
    EXPECT_EQ(p.user, c.user) << c.url;
    EXPECT_EQ(p.password, c.password) << c.url;
  }
}

TEST(ParseProxyUrlTest, InvalidAddressesFailEveryRequest) {
  for (const char* url :
       {"http://us er:p@h:1", "http://u:p#w@h:1", "http://u:p%zz@h:1", "http://u:p%4@h:1",
        "http://u:\xc3\xa9@h:1", "http://u:\"@h:1", "http://h:99999", "http://h:x1", "socks5://h:1",
        "http://:1", "http://u:p@:1"}) {
    ProxySetting p;
    ParseProxyUrl(url, &p);
    EXPECT_TRUE(p.configured) << url;
    EXPECT_FALSE(p.valid) << url;
  }
}

}  // namespace
