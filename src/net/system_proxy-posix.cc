// On Linux and other POSIX systems the proxy comes from the environment only.
#include "net/system_proxy.h"

std::vector<std::string> SystemProxiesFor(const std::string&) { return {}; }
