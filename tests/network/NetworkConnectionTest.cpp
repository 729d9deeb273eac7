/*
 * Checks how NetworkConnection reads an address, a port and a private flag out of relay host names
 * that carry the IP address in their first label, such as 10-0-0-5 for 10.0.0.5. Tables list names
 * that decode and URIs that leave the decoded fields empty, and random URIs check the limits. The
 * relay domain is fixed for the whole process once it is in use, so the test that changes it runs
 * in a child process.
 */
#include "network/NetworkConnection.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>

namespace {

// One URI with the values expected from it. The host is the name as written, the address is the IP
// decoded from its first label.
struct RelayCase {
    const char* uri;
    const char* host;
    const char* address;
    int port;
    bool isPrivate;
};

} // namespace

TEST(NetworkConnection, DecodesRelayHostNames)
{
    // The private cases lie in 10.x, 172.16 to 172.31 and 192.168.x, with 172.15 and 172.32 as the
    // neighbours just outside. Without a port an IPv4 name gives 32400 but an IPv6 name gives 0.
    // IPv6 names need eight groups of four digits and are not reported as private, not even those
    // starting with fd00. Letter case is kept, and a path or query after the port is ignored.
    const RelayCase cases[] = {
        {"http://10-0-0-5.abc123.relay.tavrin.invalid:32400", "10-0-0-5.abc123.relay.tavrin.invalid",
            "10.0.0.5", 32400, true},
        {"https://8-8-8-8.abc123.relay.tavrin.invalid:443", "8-8-8-8.abc123.relay.tavrin.invalid", "8.8.8.8",
            443, false},
        {"https://8-8-8-8.abc123.relay.tavrin.invalid", "8-8-8-8.abc123.relay.tavrin.invalid", "8.8.8.8",
            32400, false},
        {"https://8-8-8-8.abc123.relay.tavrin.invalid:443/library/parts?x=1",
            "8-8-8-8.abc123.relay.tavrin.invalid", "8.8.8.8", 443, false},
        {"https://172-20-1-1.a.relay.tavrin.invalid:1", "172-20-1-1.a.relay.tavrin.invalid", "172.20.1.1", 1,
            true},
        {"https://192-168-1-20.a.relay.tavrin.invalid:1", "192-168-1-20.a.relay.tavrin.invalid",
            "192.168.1.20", 1, true},
        {"https://172-32-0-1.a.relay.tavrin.invalid:1", "172-32-0-1.a.relay.tavrin.invalid", "172.32.0.1", 1,
            false},
        {"https://172-15-255-255.a.relay.tavrin.invalid:1", "172-15-255-255.a.relay.tavrin.invalid",
            "172.15.255.255", 1, false},
        {"https://223-1-2-3.a.relay.tavrin.invalid:1", "223-1-2-3.a.relay.tavrin.invalid", "223.1.2.3", 1,
            false},
        // Scheme, label and domain in capitals.
        {"HTTPS://10-1-2-3.ABC.RELAY.TAVRIN.INVALID:8443", "10-1-2-3.ABC.RELAY.TAVRIN.INVALID", "10.1.2.3",
            8443, true},
        {"http://fd00-0000-0000-0000-0000-0000-0000-0001.abc.relay.tavrin.invalid:32400",
            "fd00-0000-0000-0000-0000-0000-0000-0001.abc.relay.tavrin.invalid",
            "fd00:0000:0000:0000:0000:0000:0000:0001", 32400, false},
        {"http://FD00-0000-0000-0000-0000-0000-00AB-0001.abc.relay.tavrin.invalid",
            "FD00-0000-0000-0000-0000-0000-00AB-0001.abc.relay.tavrin.invalid",
            "FD00:0000:0000:0000:0000:0000:00AB:0001", 0, false},
        // Numbers that do not fit an int: what was decoded before stays, the port is 0.
        {"http://1-2-3-4.a.relay.tavrin.invalid:99999999999", "1-2-3-4.a.relay.tavrin.invalid", "1.2.3.4", 0,
            false},
        {"http://99999999999-0-0-1.a.relay.tavrin.invalid:5", "99999999999-0-0-1.a.relay.tavrin.invalid",
            "99999999999.0.0.1", 5, false},
    };
    for (const RelayCase& c : cases) {
        NetworkConnection connection(c.uri, false, true);
        EXPECT_EQ(connection.host(), c.host) << c.uri;
        EXPECT_EQ(connection.address(), c.address) << c.uri;
        EXPECT_EQ(connection.port(), c.port) << c.uri;
        EXPECT_EQ(connection.isPrivate(), c.isPrivate) << c.uri;
        // Decoding adds to the connection and must not alter the URI or the flags it was given.
        EXPECT_EQ(connection.uri, c.uri);
        EXPECT_TRUE(connection.relay);
        EXPECT_FALSE(connection.local);
    }
}

TEST(NetworkConnection, OtherHostsStayUndecoded)
{
    // All decoded fields stay empty together. The port is 0 even where the URI names one, so
    // port() can't be used as the port of an ordinary address.
    const char* uris[] = {
        "http://192.168.1.2:32400",
        "https://example.com",
        "http://[::1]:32400",
        "ftp://1-2-3-4.a.relay.tavrin.invalid",
        // The domain's dots are literal dots.
        "http://1-2-3-4.a.relayXtavrin-invalid:1",
        "http://1-2-3-4.a.relay.tavrinXinvalid:1",
        "http://1-2-3.a.relay.tavrin.invalid:1",
        "http://1-2-3-4.relay.tavrin.invalid:1",
        // A group of three hexadecimal digits.
        "http://fd0-0000-0000-0000-0000-0000-0000-0001.abc.relay.tavrin.invalid:1",
        "http://x.http://1-2-3-4.a.relay.tavrin.invalid:1",
        "",
    };
    for (const char* uri : uris) {
        NetworkConnection connection(uri, true, false);
        EXPECT_EQ(connection.host(), "") << uri;
        EXPECT_EQ(connection.address(), "") << uri;
        EXPECT_EQ(connection.port(), 0) << uri;
        EXPECT_FALSE(connection.isPrivate()) << uri;
    }
}

TEST(NetworkConnection, RelayDomainIsASetting)
{
    // The relay patterns are built once per process, by its first relay
    // connection, so a binary run whole has built them before this test. The
    // checks run in a fresh process of their own (the binary re-executed, not
    // forked), whatever ran before them.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The whole block runs in the child, and its result comes back only as the exit code, so the
    // checks are counted by hand instead of using EXPECT macros. The domain has to be set before
    // the first relay connection is built, because that connection fixes the patterns.
    EXPECT_EXIT(
        {
            int failures = 0;
            auto check = [&failures](bool ok, const char* what) {
                // Prints and goes on, so one run names every check that failed.
                if (!ok) {
                    std::fprintf(stderr, "failed: %s\n", what);
                    ++failures;
                }
            };
            check(NetworkConnection::SetRelayDomain("media.example"), "the first SetRelayDomain is taken");
            NetworkConnection relay("http://10-0-0-5.abc.media.example:32400", false, true);
            check(relay.address() == "10.0.0.5", "a host of the set domain is decoded");
            NetworkConnection old("http://10-0-0-5.abc.relay.tavrin.invalid:32400", false, true);
            check(old.address().empty(), "a host of the built-in domain is not");
            // Built once: a later change is refused.
            check(!NetworkConnection::SetRelayDomain("other.example"), "a later SetRelayDomain is refused");
            check(NetworkConnection::RelayDomain() == "media.example", "the domain stays");
            std::exit(failures == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(NetworkConnection, RandomUrisNeverBreakTheDecoder)
{
    // The pieces are fragments of real relay URIs, so random joins often come close to a valid
    // name. Some are numbers too large for an int, and one is a byte that is not valid text.
    const char* pieces[] = {"http://", "https://", "HTTP://", "-", ".", ":", "/", "1", "99999999999", "255",
        "ffff", "0000", "a", "relay", "tavrin", "invalid", ".relay.tavrin.invalid", "?", "\xff"};
    // The fixed seed repeats the same URIs on each run.
    std::mt19937 random(99);
    for (int round = 0; round < 5000; ++round) {
        std::string uri;
        const int count = static_cast<int>(random() % 20);
        for (int i = 0; i < count; ++i)
            uri += pieces[random() % (sizeof(pieces) / sizeof(pieces[0]))];
        NetworkConnection connection(uri, false, true);
        // A port too large for an int must come out as 0, never as a negative number from an
        // overflow.
        EXPECT_GE(connection.port(), 0) << uri;
        // Either nothing was decoded and the address is empty as well, or the host is an exact
        // piece of the URI, neither changed in case nor put together from parts.
        if (connection.host().empty()) {
            EXPECT_EQ(connection.address(), "") << uri;
        } else {
            EXPECT_NE(uri.find(connection.host()), std::string::npos) << uri;
        }
    }
}
