// Which Host a live view answers to: the guard that keeps a page on another
// site, through a name pointed at this machine, from reading the station.
#include "features/live_view/monitor_server.h"

#include <gtest/gtest.h>

namespace anc::monitor {
namespace {

struct HostCase {
  const char* host;           // as the request's Host says it
  const char* listeningHost;  // --monitor ADDRESS
  int port;
  bool served;
};

void PrintTo(const HostCase& c, std::ostream* os) {
  *os << "'" << c.host << "' to " << c.listeningHost << ":" << c.port;
}

class HostNamesServer : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostNamesServer, OnlyThisMachinesNamesAndAddressesWithThePort) {
  const HostCase& c = GetParam();
  EXPECT_EQ(live_view::hostNamesServer(c.host, live_view::ListenAddress{c.listeningHost, c.port}), c.served);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, HostNamesServer,
    ::testing::Values(
        // The names the page is opened by, with the port.
        HostCase{"127.0.0.1:8080", "127.0.0.1", 8080, true}, HostCase{"localhost:8080", "127.0.0.1", 8080, true},
        HostCase{"[::1]:8080", "127.0.0.1", 8080, true}, HostCase{"[::1]:8080", "::1", 8080, true},
        // Names are not case-sensitive.
        HostCase{"LOCALHOST:8080", "127.0.0.1", 8080, true}, HostCase{"LocalHost:8080", "127.0.0.1", 8080, true},
        // Port 80 is what a browser leaves out; any other port must be said.
        HostCase{"127.0.0.1", "127.0.0.1", 80, true}, HostCase{"localhost", "127.0.0.1", 80, true},
        HostCase{"[::1]", "::1", 80, true}, HostCase{"127.0.0.1:80", "127.0.0.1", 80, true},
        HostCase{"127.0.0.1:", "127.0.0.1", 80, true}, HostCase{"127.0.0.1", "127.0.0.1", 8080, false},
        HostCase{"127.0.0.1:80", "127.0.0.1", 8080, false}, HostCase{"127.0.0.1:8081", "127.0.0.1", 8080, false},
        HostCase{"127.0.0.1:08080", "127.0.0.1", 8080, true},
        HostCase{"127.0.0.1:8080x", "127.0.0.1", 8080, false},
        HostCase{"127.0.0.1:1000000080", "127.0.0.1", 80, false},
        // Another name for this machine, the attack the guard is for.
        HostCase{"attacker.example:8080", "127.0.0.1", 8080, false},
        HostCase{"localhost.attacker.example:8080", "127.0.0.1", 8080, false},
        HostCase{"attacker.example", "127.0.0.1", 80, false}, HostCase{"", "127.0.0.1", 8080, false},
        HostCase{"", "127.0.0.1", 80, false},
        // Malformed.
        HostCase{"[::1:8080", "127.0.0.1", 8080, false}, HostCase{"[::1]8080", "127.0.0.1", 8080, false},
        HostCase{"::1:8080", "::1", 8080, false},
        // A given address: that one; on every address, any address but never a name.
        HostCase{"192.168.1.5:8080", "192.168.1.5", 8080, true},
        HostCase{"192.168.1.6:8080", "192.168.1.5", 8080, false},
        HostCase{"192.168.1.6:8080", "0.0.0.0", 8080, true}, HostCase{"[fe80::1]:8080", "::", 8080, true},
        HostCase{"192.168.1.6", "0.0.0.0", 80, true}, HostCase{"attacker.example:8080", "0.0.0.0", 8080, false},
        HostCase{"192.168.1.6:8081", "0.0.0.0", 8080, false}));

}  // namespace
}  // namespace anc::monitor
