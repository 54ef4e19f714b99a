// "CB=": the address and port of the BBS's port for the caller, the
// loopback only unless "remote:" says otherwise.
#include "line/connect_back.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string textOf(const tcpip::IpAddress& address) {
    char text[tcpip::addressTextSize];
    return std::string(text, size_t(tcpip::formatAddress(address, text)));
}

TEST(ConnectBack, AcceptedForms) {
    struct Row {
        const char* text;
        const char* address;
        uint16_t port;
    };
    const Row rows[] = {
        {"7000", "127.0.0.1", 7000},
        {"127.0.0.1:1", "127.0.0.1", 1},
        {"127.9.8.7:65535", "127.9.8.7", 65535},
        {"[::1]:7000", "::1", 7000},
        {"[::ffff:127.0.0.1]:7000", "::ffff:127.0.0.1", 7000},
        {"remote:192.0.2.5:7000", "192.0.2.5", 7000},
        {"remote:[2001:db8::7]:23", "2001:db8::7", 23},
        {"remote:7000", "127.0.0.1", 7000},
    };
    for (const Row& row : rows) {
        ConnectBackTarget target{};
        EXPECT_EQ(parseConnectBack(row.text, &target), nullptr) << row.text;
        EXPECT_EQ(textOf(target.address), row.address) << row.text;
        EXPECT_EQ(target.port, row.port) << row.text;
    }
}

TEST(ConnectBack, RefusedForms) {
    const char* refused[] = {
        "",
        "remote:",
        "0",
        "65536",
        "99999999999",
        "+7000",
        "-1",
        "7000 ",
        "127.0.0.1:",
        "127.0.0.1:0",
        ":7000",
        "localhost:7000",  // no names: nothing to look up, nothing to spoof
        "::1:7000",        // IPv6 goes in brackets
        "[::1]7000",
        "[::1]:",
        "[127.0.0.1]:7000",
        "[::1:7000",
        "192.0.2.5:7000",      // not the loopback
        "[2001:db8::7]:7000",  // nor this
        "[::ffff:192.0.2.5]:7000",
        "REMOTE:192.0.2.5:7000",
        "127.0.0.1:7000:1",
        "[::1%lo]:7000",  // no zone
        "remote:[::12f7%1]:184",
    };
    for (const char* text : refused) {
        ConnectBackTarget target{};
        target.port = 42;
        EXPECT_NE(parseConnectBack(text, &target), nullptr) << text;
        EXPECT_EQ(target.port, 42) << text;  // untouched
    }
}

}  // namespace
