// The address rules and how a remote address becomes the compared text.
#include "service/ip_filter.hpp"

#include <gtest/gtest.h>

#include "case_name.hpp"

namespace {

// The result is the text that the lists are compared with, so it must hold the bare address and
// nothing of the connection.
TEST(ClientAddress, DropsPortBracketsAndZone) {
  EXPECT_EQ(clientAddress("192.0.2.7:51234"), "192.0.2.7");
  // The brackets tell the colons of an IPv6 address from the one before the port: "[::1]:3050"
  // must give "::1", not a piece cut at some inner colon.
  EXPECT_EQ(clientAddress("[::1]:3050"), "::1");
  EXPECT_EQ(clientAddress("[2001:db8::7]:80"), "2001:db8::7");
  // The zone names a local interface and is no part of the address, so it is dropped from the
  // percent sign up to the bracket.
  EXPECT_EQ(clientAddress("[fe80::1%eth0]:80"), "fe80::1");
  EXPECT_EQ(clientAddress("noport"), "noport");
}

struct RuleCase {
  // Already in the form clientAddress returns, without port or brackets, because the entries are
  // matched as exact text.
  std::string client;
  // An empty allowed list admits every client that is not blocked, while a non-empty one admits
  // only its own entries.
  std::vector<std::string> blocked, allowed;
  bool admitted;
};

class Rules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(Rules, Decide) {
  const RuleCase& c = GetParam();
  MaybeError e = checkAddress(c.client, c.blocked, c.allowed);
  // No error means admitted. Both outcomes are checked here, so a row that is wrongly let through
  // fails as well as one wrongly refused.
  EXPECT_EQ(!e.has_value(), c.admitted);
  if (e) {
    EXPECT_EQ(e->text, "ip not allowed to post images");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Rules,
    ::testing::Values(
        RuleCase{"127.0.0.1", {}, {}, true}, RuleCase{"127.0.0.1", {"127.0.0.1"}, {}, false},
        RuleCase{"127.0.0.2", {"127.0.0.1"}, {}, true},
        RuleCase{"127.0.0.1", {}, {"127.0.0.1"}, true},
        RuleCase{"127.0.0.2", {}, {"127.0.0.1"}, false},
        RuleCase{"127.0.0.1", {"127.0.0.1"}, {"127.0.0.1"}, false},
        // Several allowed entries admit a client equal to any one of them.
        RuleCase{"10.0.0.2", {}, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, true},
        RuleCase{"10.0.0.4", {}, {"10.0.0.1", "10.0.0.2"}, false},
        // A block stands whatever the allowed list holds.
        RuleCase{"10.0.0.2", {"x", "10.0.0.2"}, {"10.0.0.2"}, false},
        // Exact text only.
        RuleCase{"127.0.0.1",
                 {"127.0.0.1:3050", " 127.0.0.1", "127.0.0.01", "localhost", "127.0.0.0/8", ""},
                 {},
                 true},
        RuleCase{"127.0.0.1", {}, {""}, false}, RuleCase{"::1", {}, {"::1"}, true},
        RuleCase{"::1", {}, {"127.0.0.1"}, false},
        RuleCase{"2001:db8::7", {"2001:DB8::7"}, {}, true}),
    [](const auto& info) {
      auto list = [](const std::vector<std::string>& entries) {
        std::string text = entries.empty() ? " none" : "";
        for (const std::string& e : entries) text += " " + (e.empty() ? "\"\"" : e);
        return text;
      };
      const RuleCase& c = info.param;
      // gtest needs unique names within a suite, and the same client stands in several rows, so
      // the name is built from all the inputs.
      return caseName(c.client + " blocked" + list(c.blocked) + " allowed" + list(c.allowed));
    });

// Whom the lists judge behind trusted proxies.
struct ForwardCase {
  // Used unchanged as the gtest name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  // The peer of the connection with its port. Its address without the port is what decides whether
  // the header counts at all.
  std::string remote;
  // The views point at string literals, which outlive the copies gtest makes of each row. A row
  // built from a temporary string would dangle.
  std::vector<std::string_view> forwardedFor;  // the header's values, one per field line
  std::vector<std::string> trusted;
  std::string address, shown;  // empty address and shown == remote: unreadable, refused
  // Defaults to true so that only the refused rows at the end of the table need to spell it out.
  bool known = true;
};

// gtest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// ForwardCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const ForwardCase& c, std::ostream* os) { *os << c.name; }

class Forwarded : public ::testing::TestWithParam<ForwardCase> {};

TEST_P(Forwarded, Identify) {
  const ForwardCase& c = GetParam();
  Client got = identifyClient(c.remote, c.forwardedFor, c.trusted);
  EXPECT_EQ(got.address, c.address);
  EXPECT_EQ(got.shown, c.shown);
  EXPECT_EQ(got.known, c.known);
}

// Trusts the peer of most rows and nothing else, so the first non-empty element from the right is
// already the client.
const std::vector<std::string> kProxy = {"10.0.0.2"};
const std::vector<std::string> kTwoProxies = {"10.0.0.2", "10.0.0.3"};

INSTANTIATE_TEST_SUITE_P(
    Table, Forwarded,
    ::testing::Values(
        // The header counts only from a trusted peer.
        ForwardCase{
            "NoTrustedList", "10.0.0.2:5000", {"192.0.2.7"}, {}, "10.0.0.2", "10.0.0.2:5000"},
        ForwardCase{"UntrustedPeer",
                    "192.0.2.9:5000",
                    {"192.0.2.7"},
                    kProxy,
                    "192.0.2.9",
                    "192.0.2.9:5000"},
        ForwardCase{"UntrustedPeerWithGarbage",
                    "192.0.2.9:5000",
                    {"not an address"},
                    kProxy,
                    "192.0.2.9",
                    "192.0.2.9:5000"},
        ForwardCase{"TrustedByExactTextOnly",
                    "10.0.0.2:5000",
                    {"192.0.2.7"},
                    {"10.0.0.02"},
                    "10.0.0.2",
                    "10.0.0.2:5000"},
        ForwardCase{
            "TrustedPeer", "10.0.0.2:5000", {"192.0.2.7"}, kProxy, "192.0.2.7", "192.0.2.7"},
        ForwardCase{
            "TrustedIpv6Peer", "[::1]:5000", {"192.0.2.7"}, {"::1"}, "192.0.2.7", "192.0.2.7"},
        ForwardCase{
            "NoHeaderIsTheProxyItself", "10.0.0.2:5000", {}, kProxy, "10.0.0.2", "10.0.0.2:5000"},
        ForwardCase{
            "OnlyEmptyElements", "10.0.0.2:5000", {" , ,"}, kProxy, "10.0.0.2", "10.0.0.2:5000"},
        // The right-most element that is no trusted proxy; what a client wrote to its left is
        // never reached.
        ForwardCase{"RightMostWins",
                    "10.0.0.2:5000",
                    {"198.51.100.1, 192.0.2.7"},
                    kProxy,
                    "192.0.2.7",
                    "192.0.2.7"},
        ForwardCase{"SpoofedLeftIgnored",
                    "10.0.0.2:5000",
                    {"garbage, 10.0.0.3, 192.0.2.7"},
                    kProxy,
                    "192.0.2.7",
                    "192.0.2.7"},
        ForwardCase{"TrustedHopsSkipped",
                    "10.0.0.2:5000",
                    {"192.0.2.7, 10.0.0.3"},
                    kTwoProxies,
                    "192.0.2.7",
                    "192.0.2.7"},
        ForwardCase{"SeveralFieldLinesInOrder",
                    "10.0.0.2:5000",
                    {"192.0.2.7", "10.0.0.3"},
                    kTwoProxies,
                    "192.0.2.7",
                    "192.0.2.7"},
        ForwardCase{"AllTrustedGivesLeftMost",
                    "10.0.0.2:5000",
                    {"10.0.0.3,10.0.0.2"},
                    kTwoProxies,
                    "10.0.0.3",
                    "10.0.0.3"},
        ForwardCase{"EmptyElementsSkipped",
                    "10.0.0.2:5000",
                    {",192.0.2.7,\t, "},
                    kProxy,
                    "192.0.2.7",
                    "192.0.2.7"},
        // Address forms, compared in their usual text.
        ForwardCase{
            "Ipv4WithPort", "10.0.0.2:5000", {"192.0.2.7:8080"}, kProxy, "192.0.2.7", "192.0.2.7"},
        ForwardCase{
            "Ipv6", "10.0.0.2:5000", {"2001:DB8:0:0::7"}, kProxy, "2001:db8::7", "[2001:db8::7]"},
        ForwardCase{"Ipv6Bracketed",
                    "10.0.0.2:5000",
                    {"[2001:db8::7]"},
                    kProxy,
                    "2001:db8::7",
                    "[2001:db8::7]"},
        ForwardCase{
            "Ipv6BracketedWithPort", "10.0.0.2:5000", {"[::1]:443"}, kProxy, "::1", "[::1]"},
        ForwardCase{
            "Ipv4Mapped", "10.0.0.2:5000", {"::ffff:192.0.2.7"}, kProxy, "192.0.2.7", "192.0.2.7"},
        ForwardCase{"TrustedProxyInMappedForm",
                    "10.0.0.2:5000",
                    {"192.0.2.7, ::ffff:10.0.0.3"},
                    kTwoProxies,
                    "192.0.2.7",
                    "192.0.2.7"},
        // A trusted proxy's header that names no readable address where it counts: refused.
        ForwardCase{
            "Garbage", "10.0.0.2:5000", {"not an address"}, kProxy, "", "10.0.0.2:5000", false},
        ForwardCase{"Unknown", "10.0.0.2:5000", {"unknown"}, kProxy, "", "10.0.0.2:5000", false},
        ForwardCase{
            "LeadingZero", "10.0.0.2:5000", {"192.0.2.07"}, kProxy, "", "10.0.0.2:5000", false},
        ForwardCase{"HostName", "10.0.0.2:5000", {"localhost"}, kProxy, "", "10.0.0.2:5000", false},
        ForwardCase{"Zone", "10.0.0.2:5000", {"fe80::1%eth0"}, kProxy, "", "10.0.0.2:5000", false},
        ForwardCase{
            "BadPort", "10.0.0.2:5000", {"192.0.2.7:http"}, kProxy, "", "10.0.0.2:5000", false},
        ForwardCase{
            "BracketedIpv4", "10.0.0.2:5000", {"[192.0.2.7]"}, kProxy, "", "10.0.0.2:5000", false},
        ForwardCase{
            "UnclosedBracket", "10.0.0.2:5000", {"[::1"}, kProxy, "", "10.0.0.2:5000", false},
        ForwardCase{"Mask", "10.0.0.2:5000", {"192.0.2.0/24"}, kProxy, "", "10.0.0.2:5000", false},
        ForwardCase{"GarbageBehindTrustedHop",
                    "10.0.0.2:5000",
                    {"x, 10.0.0.3"},
                    kTwoProxies,
                    "",
                    "10.0.0.2:5000",
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
