// The proxies the operating system names for a host, where it names any.
#ifndef LAUNCHER_NET_SYSTEM_PROXY_H_
#define LAUNCHER_NET_SYSTEM_PROXY_H_

#include <string>
#include <vector>

// The ways to reach https://`host`/ that the system's settings give, in the
// order to try: "" for a direct connection, else a proxy address as
// ParseProxyList gives it. Empty when the system names no proxy (always on
// Linux, where the environment alone names one). May take as long as the
// system takes to fetch and run an automatic-configuration script.
std::vector<std::string> SystemProxiesFor(const std::string& host);

#endif  // LAUNCHER_NET_SYSTEM_PROXY_H_
