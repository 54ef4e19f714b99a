// The table of host kinds: every kind's record, what its A= entries may hold,
// and the bytes a caller's telnet command becomes for it.
#include "net/host_kind.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "config/option_processing.h"
#include "net/telnet.h"

namespace {

struct KindRow {
    HostKind kind;
    const char* name;
    const char* prefix;
    uint16_t defaultPort;
    EntryUser user;
    bool hostIsArgument;
    bool servicesNamed;
    bool reservedSourcePort;
    KeyLineEnds lineEnds;
};

constexpr KindRow kindRows[] = {
    {HostKind::telnet, "telnet", "telnet:", 23, EntryUser::none, false, true, false,
     KeyLineEnds::telnet},
    {HostKind::rlogin, "rlogin", "rlogin:", 513, EntryUser::template_, false, true, true,
     KeyLineEnds::enterAsCr},
    {HostKind::raw, "raw", "raw:", 0, EntryUser::none, false, true, false, KeyLineEnds::asTyped},
    {HostKind::ssh, "ssh", "ssh:", 22, EntryUser::login, true, false, false,
     KeyLineEnds::enterAsCr},
};

TEST(HostKinds, EveryKindHasOneRecordAsDocumented) {
    ASSERT_EQ(hostHandlers().size(), std::size(kindRows));
    std::set<std::string> prefixes;
    for (const KindRow& row : kindRows) {
        const HostHandler& h = handlerOf(row.kind);
        EXPECT_EQ(h.kind, row.kind) << row.name;
        EXPECT_STREQ(h.name, row.name);
        EXPECT_STREQ(h.prefix, row.prefix) << row.name;
        EXPECT_EQ(h.defaultPort, row.defaultPort) << row.name;
        EXPECT_EQ(h.user, row.user) << row.name;
        EXPECT_EQ(h.hostIsArgument, row.hostIsArgument) << row.name;
        EXPECT_EQ(h.servicesNamed, row.servicesNamed) << row.name;
        EXPECT_EQ(h.reservedSourcePort, row.reservedSourcePort) << row.name;
        EXPECT_EQ(h.lineEnds, row.lineEnds) << row.name;
        // Every hook is there: the relay calls them without looking. Only a
        // telnet host hears of the window through its own protocol.
        EXPECT_TRUE(h.prepare && h.open && h.start && h.receiveLoop && h.commandBytes && h.end)
            << row.name;
        EXPECT_EQ(h.windowChanged == nullptr, row.kind == HostKind::telnet) << row.name;
        prefixes.insert(h.prefix);
    }
    EXPECT_EQ(prefixes.size(), std::size(kindRows));  // no prefix twice
    EXPECT_EQ(defaultHostKind, HostKind::telnet);
    EXPECT_EQ(handlerOf(defaultHostKind).defaultPort, defaultHostPort);
}

// What the A= parser takes from each record: the prefix in either case, a
// user where the kind has one, a service name where it takes one, and a port
// where it has none of its own.
TEST(HostKinds, EntriesHoldWhatTheirKindAllows) {
    for (const KindRow& row : kindRows) {
        const std::string prefix = row.prefix;
        std::string upper = prefix;
        for (char& c : upper) c = char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        HostSpec spec{};
        for (const std::string& lead : {prefix, upper}) {
            ASSERT_EQ(parseHostSpec((lead + "h+7").c_str(), &spec), 1) << lead;
            EXPECT_EQ(spec.kind, row.kind) << lead;
            EXPECT_EQ(spec.kindGiven, 1) << lead;
            EXPECT_EQ(spec.port, 7) << lead;
        }
        // No port: only a kind with a port of its own.
        EXPECT_EQ(parseHostSpec((prefix + "h").c_str(), &spec), row.defaultPort != 0 ? 1 : 0)
            << prefix;
        // A service name in place of the port.
        EXPECT_EQ(parseHostSpec((prefix + "h+svc").c_str(), &spec), row.servicesNamed ? 1 : 0)
            << prefix;
        // "user@": a user where the kind takes one, else part of the name.
        ASSERT_EQ(parseHostSpec((prefix + "u@h+7").c_str(), &spec), 1) << prefix;
        if (row.user == EntryUser::none) {
            EXPECT_EQ(spec.userStart, -1) << prefix;
            EXPECT_EQ(spec.nameLength, 3) << prefix;
        } else {
            EXPECT_EQ(spec.userLength, 1) << prefix;
            EXPECT_EQ(spec.nameLength, 1) << prefix;
        }
        // A template may hold "@" (split at the last), a login name may not.
        const int twoAts = parseHostSpec((prefix + "a@b@h+7").c_str(), &spec);
        if (row.user == EntryUser::template_) {
            ASSERT_EQ(twoAts, 1);
            EXPECT_EQ(spec.userLength, 3);
        } else {
            EXPECT_EQ(twoAts, row.user == EntryUser::none ? 1 : 0) << prefix;
        }
        // A host that goes on a command line can't pass for an option.
        EXPECT_EQ(parseHostSpec((prefix + "-h+7").c_str(), &spec), row.hostIsArgument ? 0 : 1)
            << prefix;
    }
}

// The menu shows a port only when it isn't the kind's own.
TEST(HostKinds, MenuShowsPortsOtherThanTheKindsOwn) {
    for (const KindRow& row : kindRows) {
        if (row.defaultPort == 0) continue;
        const std::string own = std::string(row.prefix) + "h+" + std::to_string(row.defaultPort);
        HostSpec spec{};
        ASSERT_EQ(parseHostSpec(own.c_str(), &spec), 1);
        char shown[64];
        hostMenuText(own.c_str(), spec, shown, sizeof shown);
        EXPECT_EQ(std::string(shown), std::string(row.prefix) + "h");
        const std::string other = std::string(row.prefix) + "h+7";
        ASSERT_EQ(parseHostSpec(other.c_str(), &spec), 1);
        hostMenuText(other.c_str(), spec, shown, sizeof shown);
        EXPECT_EQ(std::string(shown), std::string(row.prefix) + "h:7");
    }
}

// A command of the caller's client: the same command to a telnet host; an
// interrupt or a break as Ctrl-C to the others, nothing of the rest.
TEST(HostKinds, CallerCommandsAsEachKindTakesThem) {
    for (const KindRow& row : kindRows) {
        const HostHandler& h = handlerOf(row.kind);
        for (const uint8_t command : {telnet::IP, telnet::BRK, telnet::AYT, telnet::EC}) {
            uint8_t out[2] = {0, 0};
            const uint32_t n = h.commandBytes(command, out);
            if (row.kind == HostKind::telnet) {
                ASSERT_EQ(n, 2u);
                EXPECT_EQ(out[0], telnet::IAC);
                EXPECT_EQ(out[1], command);
            } else if (command == telnet::IP || command == telnet::BRK) {
                ASSERT_EQ(n, 1u) << row.name;
                EXPECT_EQ(out[0], 0x03) << row.name;
            } else {
                EXPECT_EQ(n, 0u) << row.name;
            }
        }
    }
}

}  // namespace
