// `group` and `conns` with the built binary: groups from the cached profile or the running
// stand-in core, selection inside select groups, and the core's live connections.
#include "start_fixture.h"

namespace tavo {
namespace {

using namespace e2e;

// Adds nothing to StartTest; the subclass only gives these tests a suite name of their own.
class GroupTest : public StartTest {};

// The steps build on each other: the node saved while the core is stopped must be the one live
// after `up`, and the node set live must still be reported once the cached profile is gone.
TEST_F(GroupTest, GroupsFromTheCacheAndFromTheRunningCore) {
  ASSERT_EQ(cli({"refresh"}).code, 0);
  // With no core running there is no current member to report, so both groups show "-".
  EXPECT_EQ(cli({"group"}).out, "Proxy [select] now=- (3 entries)\nAuto [url-test] now=- (2 entries)\n");
  // The name is typed in lower case on purpose: it must match regardless of case, while the output
  // and the saved state carry the profile's spelling, "JP 01".
  const auto later = cli({"group", "set", "--group", "Proxy", "--node", "jp 01"});
  ASSERT_EQ(later.code, 0) << later.err;
  EXPECT_EQ(later.out, "Proxy: JP 01 (takes effect on next tavo-cli up)\n");
  EXPECT_NE(state().find("\"node\": \"JP 01\""), std::string::npos) << state();

  // Each entry holds the words after `group` and the message without the "error: " prefix and the
  // newline, which the loop adds. Auto is refused here for want of a running core, although the
  // same stopped state accepts a choice for Proxy.
  const std::pair<std::vector<std::string>, std::string> stopped[] = {
      {{"set", "--group", "Auto", "--node", "HK 01"},
       "core is not running (group selection needs a running core); start it with `tavo-cli up`"},
      {{"set", "--group", "Proxy", "--node", "SG 09"}, "\"SG 09\" is not in group \"Proxy\""},
      {{"set", "--group", "Proxy"}, "usage: group set --group G --node N"},
      {{"frob"}, "unknown group subcommand \"frob\" (list|set)"},
  };
  for (const auto& [words, message] : stopped) {
    std::vector<std::string> args{"group"};
    args.insert(args.end(), words.begin(), words.end());
    EXPECT_EQ(cli(args).err, "error: " + message + "\n");
  }

  placeGeoData();
  ASSERT_EQ(cli({"up", "--no-proxy"}).code, 0);
  const auto live = cli({"group", "ls"});
  // JP 01 is the choice saved before the start. Auto's member is left out of the comparison
  // because the core picks it by its own URL test.
  EXPECT_TRUE(live.out.starts_with("Proxy [select] now=JP 01 (3 entries)\nAuto [url-test] now=")) << live.out;

  const auto set = cli({"group", "set", "--group", "Proxy", "--node", "hk 01"});
  ASSERT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out, "Proxy: HK 01\n");
  EXPECT_EQ(selected("Proxy"), "HK 01");
  // The command named only Proxy, yet GLOBAL is expected to follow to the same node.
  EXPECT_EQ(selected("GLOBAL"), "HK 01");
  EXPECT_NE(state().find("\"node\": \"HK 01\""), std::string::npos) << state();

  // With the core up, Auto is refused for its type instead. "NoSuch" and "HK 01" fail differently:
  // the controller doesn't know the first, while the second exists but is a node.
  const std::pair<std::vector<std::string>, std::string> running[] = {
      {{"set", "--group", "Auto", "--node", "HK 01"},
       "group \"Auto\" is url-test; only select groups can be set"},
      {{"set", "--group", "NoSuch", "--node", "HK 01"},
       "group \"NoSuch\": controller HTTP 404: Resource not found"},
      {{"set", "--group", "HK 01", "--node", "x"}, "\"HK 01\" is not a proxy group"},
      {{"set", "--group", "Proxy", "--node", "SG 09"},
       "\"SG 09\" is not in group \"Proxy\" (see: tavo-cli group list)"},
  };
  for (const auto& [words, message] : running) {
    std::vector<std::string> args{"group"};
    args.insert(args.end(), words.begin(), words.end());
    EXPECT_EQ(cli(args).err, "error: " + message + "\n");
  }

  // Without a cached profile the core's own groups are listed by name, GLOBAL left out.
  ::unlink((data() + "/profile.enc").c_str());
  const auto json = cli({"--json", "group"});
  ASSERT_EQ(json.code, 0) << json.err;
  const auto autoAt = json.out.find("\"name\": \"Auto\"");
  const auto proxyAt = json.out.find("\"name\": \"Proxy\"");
  ASSERT_NE(autoAt, std::string::npos) << json.out;
  ASSERT_NE(proxyAt, std::string::npos) << json.out;
  // Auto comes first here, the reverse of the profile's order that the listings above show.
  EXPECT_LT(autoAt, proxyAt);
  EXPECT_EQ(json.out.find("GLOBAL"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"type\": \"select\",\n      \"now\": \"HK 01\""), std::string::npos) << json.out;
  expectNoSecrets();
}

// A TCP connection through the core's mixed port to a listener of the test, kept open.
class Tunnel {
 public:
  // Each early return leaves ok_ false, so callers must check ok() before relying on the tunnel.
  // The socket itself goes to the mixed port on loopback; `host` only appears in the CONNECT
  // request, so "localhost" reaches the core as a domain name that a DOMAIN rule can match.
  explicit Tunnel(int port, const std::string& host = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(portNumber(kMixedPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    const std::string target = host + ":" + std::to_string(port);
    const std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    if (::write(fd_, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return;
    char buf[256];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    // "HTTP/1.1 200" is 12 characters, so a usable reply is longer. The length test also comes
    // first to keep a failed read's -1 from being turned into a huge string size.
    ok_ = n > 12 && std::string(buf, static_cast<std::size_t>(n)).find(" 200") != std::string::npos;
  }
  ~Tunnel() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST_F(GroupTest, ConnectionsAreListedNewestFirstAndClosed) {
  const auto stopped = cli({"conns"});
  EXPECT_EQ(stopped.code, 1);
  EXPECT_EQ(stopped.err, "error: not running; start the core with `tavo-cli up`\n");

  // Sends the loopback tunnels straight out, and gives the list a known rule and chain to show.
  ASSERT_EQ(cli({"rule", "add", "--type", "IP-CIDR", "--payload", "127.0.0.0/8", "--target", "DIRECT"}).code,
            0);
  placeGeoData();
  ASSERT_EQ(cli({"up", "--no-proxy"}).code, 0);

  const LoopbackListener listener;
  ASSERT_GT(listener.port, 0);
  const int port = listener.port;
  // Held by pointer because the destructor closes the descriptor: a vector growing over plain
  // Tunnel objects would copy them and close live connections.
  std::vector<std::unique_ptr<Tunnel>> tunnels;
  for (int i = 0; i < 3; ++i) {
    tunnels.push_back(std::make_unique<Tunnel>(port));
    ASSERT_TRUE(tunnels.back()->ok());
    ::usleep(1100000);  // distinct start times, which the list is ordered by
  }

  // The limit cuts the rows, not the total: the header still says 3 while two rows follow.
  const auto two = cli({"conns", "--limit", "2"});
  ASSERT_EQ(two.code, 0) << two.err;
  EXPECT_TRUE(two.out.starts_with("Connections: 3   up ")) << two.out;
  const std::string row = "TCP   " + std::string("127.0.0.1:") + std::to_string(port);
  std::size_t rows = 0;
  for (std::size_t at = two.out.find(row); at != std::string::npos; at = two.out.find(row, at + 1)) ++rows;
  EXPECT_EQ(rows, 2u) << two.out;
  EXPECT_NE(two.out.find(" IPCIDR,127.0.0.0/8 "), std::string::npos) << two.out;  // the core's spelling
  EXPECT_TRUE(two.out.ends_with(" DIRECT\n")) << two.out;

  const auto json = cli({"--json", "conns", "--limit", "0"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_TRUE(json.out.starts_with("{\n  \"count\": 3,\n  \"upload\": ")) << json.out;
  const auto firstStart = json.out.find("\"start\": \"");
  const auto lastStart = json.out.rfind("\"start\": \"");
  ASSERT_NE(firstStart, lastStart);
  // Both pieces begin with the same 10 characters, `"start": "`, so the remaining 30 decide.
  // Comparing them as text works because the starts lie more than a second apart.
  EXPECT_GT(json.out.substr(firstStart, 40), json.out.substr(lastStart, 40)) << "newest first";

  const auto closed = cli({"conns", "--close", "all"});
  EXPECT_EQ(closed.code, 0) << closed.err;
  EXPECT_EQ(closed.out, "");
  // The Tunnel objects are still alive here, so a count of 0 comes from the command and not from
  // their destructors.
  EXPECT_TRUE(cli({"conns"}).out.starts_with("Connections: 0   up ")) << "closed";
  expectNoSecrets();
}

// The chain of a connection reads from the group to the node: the core lists it leaf first.
TEST_F(GroupTest, ConnectionChainsReadFromTheGroupToTheNode) {
  // The profile's node "HK 01" is an HTTP proxy on 127.0.0.1:18081: a second stand-in core
  // in direct mode serves it.
  testkit::TempDir hopDir;
  testkit::writeFile(hopDir / "hop.yaml", "mixed-port: 18081\nmode: direct\n");
  testkit::Background hop({STANDIN_CORE, "-d", hopDir.path(), "-f", hopDir / "hop.yaml"});
  // The hop must be up before the tunnel is opened, or the HK 01 node would have nothing to
  // connect to.
  ASSERT_TRUE(hop.waitForOutput("Initial configuration complete", 30)) << hop.out();

  ASSERT_EQ(cli({"rule", "add", "--type", "DOMAIN", "--payload", "localhost", "--target", "Proxy"}).code, 0);
  placeGeoData();
  ASSERT_EQ(cli({"up", "--no-proxy"}).code, 0);
  ASSERT_EQ(cli({"group", "set", "--group", "Proxy", "--node", "HK 01"}).code, 0);

  const LoopbackListener listener;
  ASSERT_GT(listener.port, 0);
  // The path is mixed port, the localhost rule, Proxy, HK 01 on port 18081, then the hop, which
  // connects directly to the listener.
  const Tunnel tunnel(listener.port, "localhost");
  ASSERT_TRUE(tunnel.ok());

  const auto text = cli({"conns"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.out.find(" Domain,localhost "), std::string::npos) << text.out;
  EXPECT_TRUE(text.out.ends_with(" Proxy -> HK 01\n")) << text.out;
  const auto json = cli({"--json", "conns"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_NE(json.out.find("\"chains\": [\n        \"Proxy\",\n        \"HK 01\"\n      ]"), std::string::npos)
      << json.out;
  expectNoSecrets();
}

}  // namespace
}  // namespace tavo
