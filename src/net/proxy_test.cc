/*
 * Table-driven tests of the proxy rules, run on literal inputs without touching the network or the
 * real environment. Each test walks an array of cases, calls one function from net/proxy.h and
 * compares the outcome. The checks are EXPECT rather than ASSERT, so one failing case does not
 * hide the rest, and the streamed text tells which input failed.
 */
#include "net/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// The last case has no variable at all and must leave the setting unconfigured. The third sets
// HTTPS_PROXY to an empty string, which has to count as unset so that HTTP_PROXY is used.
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
    // Stands in for the environment by looking in the case's map, and returns an empty string for
    // a missing name, as ProxyForHttps expects.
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
    // Still configured: a caller can tell a broken proxy address from none and need not connect
    // directly by mistake.
    EXPECT_TRUE(p.configured) << url;
    EXPECT_FALSE(p.valid) << url;
  }
}

}  // namespace

// Basic is 1, NTLM 2 and Negotiate 4. For "library without it", offered 4 and available 3 share no
// bit, so the default choice, scheme 0, is wanted. The two Linux cases without a user differ
// because NTLM needs `system_sign_on` there and Negotiate does not.
TEST(ChooseProxySignOnTest, AnswersA407WithWhatBothSidesHave) {
  constexpr int kAll = kSignOnBasic | kSignOnNtlm | kSignOnNegotiate;
  constexpr int kNoGss = kSignOnBasic | kSignOnNtlm;  // the static Linux build
  const struct {
    const char* name;
    int offered;
    bool has_user;
    int available;
    bool system_sign_on;
    SignOnChoice want;
  } cases[] = {
      {"user, NTLM offered", kSignOnNtlm, true, kAll, false, {kSignOnNtlm, false}},
      {"user, both offered: the password's way",
       kSignOnNtlm | kSignOnNegotiate,
       true,
       kAll,
       true,
       {kSignOnNtlm, false}},
      {"user, Negotiate only", kSignOnNegotiate, true, kAll, false, {kSignOnNegotiate, false}},
      {"user, Negotiate only, library without it", kSignOnNegotiate, true, kNoGss, false, {}},
      {"user, Basic only: refused already", kSignOnBasic, true, kAll, true, {}},
      {"no user, Windows: Negotiate first",
       kSignOnNtlm | kSignOnNegotiate,
       false,
       kAll,
       true,
       {kSignOnNegotiate, true}},
      {"no user, Windows, NTLM only", kSignOnNtlm, false, kAll, true, {kSignOnNtlm, true}},
      {"no user, Linux, NTLM only: no password to answer with",
       kSignOnNtlm,
       false,
       kAll,
       false,
       {}},
      {"no user, Linux, Negotiate: the Kerberos ticket",
       kSignOnNegotiate | kSignOnNtlm,
       false,
       kAll,
       false,
       {kSignOnNegotiate, true}},
      {"no user, Basic only", kSignOnBasic, false, kAll, true, {}},
      {"nothing offered", 0, true, kAll, true, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseProxySignOn(c.offered, c.has_user, c.available, c.system_sign_on), c.want)
        << c.name;
  }
}

// A list holding one empty string means a direct connection, while an empty list means that no
// usable entry was found; "DIRECT" and "http=h:80" show the difference.
TEST(ParseProxyListTest, SystemListsInOrder) {
  using List = std::vector<std::string>;
  const struct {
    const char* list;
    List want;
  } cases[] = {
      {"proxy.corp:8080", {"proxy.corp:8080"}},
      {"a:1;b:2", {"a:1", "b:2"}},
      {"a:1 b:2", {"a:1", "b:2"}},
      {"http=h:80;https=s:443;ftp=f:21", {"s:443"}},
      {"http=h:80", {}},
      {"HTTPS=s:1", {"s:1"}},
      {"PROXY a:1; PROXY b:2; DIRECT", {"a:1", "b:2", ""}},
      {"DIRECT", {""}},
      {"HTTPS secure:443; DIRECT", {"https://secure:443", ""}},
      {"SOCKS s:1080; PROXY a:1", {"a:1"}},
      {"", {}},
      {" ; ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseProxyList(c.list), c.want) << c.list;
}

TEST(BypassesProxyTest, BypassListEntries) {
  const struct {
    const char* bypass;
    const char* host;
    bool want;
  } cases[] = {
      {"<local>", "intranet", true},
      {"<local>", "bucket.s3.amazonaws.com", false},
      {"*.amazonaws.com", "bucket.s3.amazonaws.com", true},
      {"*.AmazonAWS.com", "Bucket.S3.amazonaws.com", true},
      {"*.amazonaws.com", "amazonaws.com", false},
      {"s3.amazonaws.com", "bucket.s3.amazonaws.com", false},
      {"x.example;*.s3.amazonaws.com", "b.s3.amazonaws.com", true},
      {"x.example, *.s3.amazonaws.com", "b.s3.amazonaws.com", true},
      {"https://*.s3.amazonaws.com:443", "b.s3.amazonaws.com", true},
      {"10.*", "10.1.2.3", true},
      {"10.*", "110.1.2.3", false},
      {"*", "anything", true},
      {"b*t.s3.amazonaws.com", "bucket.s3.amazonaws.com", true},
      {"", "b.s3.amazonaws.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BypassesProxy(c.bypass, c.host), c.want) << c.bypass << " " << c.host;
  }
}
