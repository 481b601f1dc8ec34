/*
 * Tests parsing, matching and the text form together, using numeric addresses so that no name
 * lookup or socket is needed. Helpers turn a text into a socket address and ask whether a list
 * permits it; tables of cases then probe both sides of each prefix boundary and the ways a list
 * can be malformed.
 */
#include "daemon/allowed_networks.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace tarnstock {
namespace {

// A socket address for a numeric IPv4 or IPv6 text.
sockaddr_storage address_of(const char* text) {
  // Both pointers view the same zeroed storage, and the family is set once the text has parsed.
  // ADD_FAILURE does not stop the test: a bad text returns storage with family 0, which a
  // non-empty list refuses.
  sockaddr_storage storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
  } else if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
  } else {
    ADD_FAILURE() << "not an address: " << text;
  }
  return storage;
}

bool permits(const allowed_networks& networks, const char* client) {
  const sockaddr_storage address = address_of(client);
  return allowed_networks_permit(networks, reinterpret_cast<const sockaddr*>(&address));
}

TEST(AllowedNetworks, ClientsInsideTheNetworksOnly) {
  allowed_networks networks;
  std::string error;
  // The /17 and /33 prefixes end inside a byte and so exercise the masked comparison; the others
  // end on a byte boundary.
  ASSERT_TRUE(allowed_networks_parse("192.0.2.0/24,10.1.0.0/17,2001:db8::/33,127.0.0.1,::1",
                                     networks, error))
      << error;
  EXPECT_EQ(allowed_networks_text(networks),
            "192.0.2.0/24,10.1.0.0/17,2001:db8::/33,127.0.0.1/32,::1/128");
  struct client_case {
    const char* client;
    bool permitted;
  };
  // For /33 the deciding bit is the top one of the fifth byte: 7fff leaves it clear, 8000 sets it.
  // The mapped addresses must be judged by the IPv4 entries.
  const client_case cases[] = {
      {"192.0.2.0", true},
      {"192.0.2.255", true},
      {"192.0.3.1", false},
      {"10.1.127.255", true},
      {"10.1.128.0", false},
      {"127.0.0.1", true},
      {"127.0.0.2", false},
      {"2001:db8:7fff::1", true},
      {"2001:db8:8000::1", false},
      {"::1", true},
      {"::2", false},
      {"::ffff:192.0.2.7", true},
      {"::ffff:192.0.3.7", false},
      {"::ffff:127.0.0.1", true},
  };
  for (const client_case& c : cases)
    EXPECT_EQ(permits(networks, c.client), c.permitted) << c.client;
}

TEST(AllowedNetworks, EmptyListAllowsAnyoneAndZeroPrefixAFamily) {
  EXPECT_TRUE(permits({}, "198.51.100.1"));
  EXPECT_TRUE(permits({}, "2001:db8::1"));
  allowed_networks any_v4;
  std::string error;
  // With a prefix of 0 no bits are compared, so the family alone decides.
  ASSERT_TRUE(allowed_networks_parse("0.0.0.0/0", any_v4, error));
  EXPECT_TRUE(permits(any_v4, "203.0.113.9"));
  EXPECT_FALSE(permits(any_v4, "2001:db8::1"));
  sockaddr unix_address{};
  unix_address.sa_family = AF_UNIX;
  EXPECT_FALSE(allowed_networks_permit(any_v4, &unix_address));
}

TEST(AllowedNetworks, MalformedListsAreRefusedByPart) {
  struct bad_case {
    const char* list;
    const char* part;
  };
  // The second field is the part the error must name, which is empty where a comma has nothing
  // beside it. The signed lengths and "0008" would pass if strtoul alone judged them, apart from
  // -1, which is out of range as well.
  const bad_case cases[] = {
      {"", ""},
      {"192.0.2.0/24,", ""},
      {",192.0.2.0/24", ""},
      {"192.0.2.0/33", "192.0.2.0/33"},
      {"2001:db8::/129", "2001:db8::/129"},
      {"192.0.2.0/", "192.0.2.0/"},
      {"192.0.2.0/-1", "192.0.2.0/-1"},
      {"192.0.2.0/+8", "192.0.2.0/+8"},
      {"192.0.2.0/0008", "192.0.2.0/0008"},
      {"192.0.2/24", "192.0.2/24"},
      {"example.org", "example.org"},
      {"10.0.0.1 ", "10.0.0.1 "},
  };
  for (const bad_case& c : cases) {
    // A fresh list and error for each case keep one failure from hiding in the next.
    allowed_networks networks;
    std::string error;
    EXPECT_FALSE(allowed_networks_parse(c.list, networks, error)) << c.list;
    EXPECT_EQ(error,
              std::string("invalid network '") + c.part + "': expected ADDRESS or ADDRESS/PREFIX")
        << c.list;
  }
}

}  // namespace
}  // namespace tarnstock
