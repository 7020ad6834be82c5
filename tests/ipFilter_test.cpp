// The address rules and how a remote address becomes the compared text.
#include "ipFilter.hpp"

#include <gtest/gtest.h>

#include "case_name.hpp"

namespace {

// The port goes together with its colon, the brackets and any zone: "[fe80::1%eth0]:80" loses "[",
// "%eth0" and "]:80" and leaves "fe80::1". Text without a port, such as "noport", comes back
// unchanged.
TEST(ClientAddress, DropsPortBracketsAndZone) {
  EXPECT_EQ(clientAddress("192.0.2.7:51234"), "192.0.2.7");
  EXPECT_EQ(clientAddress("[::1]:3050"), "::1");
  EXPECT_EQ(clientAddress("[2001:db8::7]:80"), "2001:db8::7");
  EXPECT_EQ(clientAddress("[fe80::1%eth0]:80"), "fe80::1");
  EXPECT_EQ(clientAddress("noport"), "noport");
}

struct RuleCase {
  std::string client;
  std::vector<std::string> blocked, allowed;
  bool admitted;
};

class Rules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(Rules, Decide) {
  const RuleCase& c = GetParam();
  MaybeError e = checkAddress(c.client, c.blocked, c.allowed);
  // An empty MaybeError means the client is admitted, hence the negation. A refusal carries the
  // same text whether a blocked entry matched or a non-empty allowed list had no match.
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
      return caseName(c.client + " blocked" + list(c.blocked) + " allowed" + list(c.allowed));
    });

}  // namespace
