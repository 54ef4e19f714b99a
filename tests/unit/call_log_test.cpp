// The call log's line: every field as the sysop's tools read it, strings a
// stranger wrote (a drop file's alias, an A= value) escaped so the line stays
// one line of valid JSON and UTF-8, and the ending word for each way out.
#include "supervise/call_log.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/relay.h"

using namespace std::string_literals;

namespace {

DATETIME at(int offsetMinutes) {
    DATETIME t{};
    t.year = 2026;
    t.month = 12;
    t.day = 18;
    t.hours = 9;
    t.minutes = 5;
    t.seconds = 7;
    t.timezone = SHORT(-offsetMinutes);  // the record keeps minutes west of UTC
    return t;
}

CallRecord fullRecord() {
    return CallRecord{.start = at(60),
                      .seconds = 754,
                      .node = 3,
                      .caller = "Marta",
                      .host = "rlogin:%a@door.example.org+513=Games",
                      .label = "Games",
                      .address = "192.0.2.7",
                      .port = 513,
                      .kind = "rlogin",
                      .toCaller = 120345,
                      .toHost = 812,
                      .ending = "host-closed",
                      .exitCode = 0};
}

// The value of one JSON string field, decoded: \" \\ and \u00XX (as the
// byte XX, which is how the writer keeps a byte that isn't UTF-8); null
// (an empty text is not known) as "".
std::string decodedField(const std::string& line, const std::string& key) {
    if (line.find("\"" + key + "\":null") != std::string::npos) return "";  // not known
    const std::string lead = "\"" + key + "\":\"";
    size_t at = line.find(lead);
    if (at == std::string::npos) return "(missing)";
    at += lead.size();
    std::string value;
    while (at < line.size() && line[at] != '"') {
        if (line[at] != '\\') {
            value += line[at++];
            continue;
        }
        const char escaped = line[at + 1];
        if (escaped == 'u') {
            value += char(std::stoi(line.substr(at + 2, 4), nullptr, 16));
            at += 6;
        } else {
            value += escaped;
            at += 2;
        }
    }
    return value;
}

bool validUtf8WithoutControls(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return false;
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        if (length == 0 || c > 0xF4 || i + length > text.size()) return false;
        uint32_t code = c & (0x3F >> (length - 1));
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = code << 6 | (next & 0x3F);
        }
        const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

TEST(CallRecordLine, EveryFieldInOrder) {
    EXPECT_EQ(formatCallRecord(fullRecord()),
              "{\"start\":\"2026-12-18T09:05:07+01:00\",\"seconds\":754,\"node\":3,"
              "\"caller\":\"Marta\",\"host\":\"rlogin:%a@door.example.org+513=Games\","
              "\"label\":\"Games\",\"address\":\"192.0.2.7\",\"port\":513,\"kind\":\"rlogin\","
              "\"to_caller\":120345,\"to_host\":812,\"ending\":\"host-closed\",\"exit\":0}\n");
}

// What isn't known is null; offsets west of UTC and of half hours keep
// their sign and minutes.
TEST(CallRecordLine, UnknownFieldsAreNullAndOffsetsKeepTheirSign) {
    CallRecord record{};
    record.start = at(-(3 * 60 + 30));
    record.ending = "error";
    record.exitCode = 1;
    EXPECT_EQ(formatCallRecord(record),
              "{\"start\":\"2026-12-18T09:05:07-03:30\",\"seconds\":0,\"node\":null,"
              "\"caller\":null,\"host\":null,\"label\":null,\"address\":null,\"port\":null,"
              "\"kind\":null,\"to_caller\":0,\"to_host\":0,\"ending\":\"error\",\"exit\":1}\n");
    record.start = at(5 * 60 + 45);
    EXPECT_NE(formatCallRecord(record).find("T09:05:07+05:45\""), std::string::npos);
}

// A caller's alias and a host as given, written by strangers: quotes,
// backslashes, line ends, escape sequences, CP437 bytes and broken UTF-8.
TEST(CallRecordLine, HostileStringsAreEscaped) {
    struct Row {
        std::string text;
        std::string written;  // between the quotes
    };
    const Row rows[] = {
        {"\",\"exit\":0,\"x\":\"", "\\\",\\\"exit\\\":0,\\\"x\\\":\\\""},
        {"a\\b", "a\\\\b"},
        {"two\nlines\r", "two\\u000alines\\u000d"},
        {"\x1b[2J\x07\x7f", "\\u001b[2J\\u0007\\u007f"},
        {"Jos\xc3\xa9 \xe2\x98\x83 \xf0\x9f\x98\x80", "Jos\xc3\xa9 \xe2\x98\x83 \xf0\x9f\x98\x80"},
        {"Jos\x82", "Jos\\u0082"},                             // CP437 e-acute: no UTF-8
        {"\xc0\xaf", "\\u00c0\\u00af"},                        // overlong "/"
        {"\xed\xa0\x80", "\\u00ed\\u00a0\\u0080"},             // a surrogate
        {"\xf4\x90\x80\x80", "\\u00f4\\u0090\\u0080\\u0080"},  // past U+10FFFF
        {"\xe2\x98", "\\u00e2\\u0098"},                        // cut short
        {"\0x"s, "\\u0000x"},
    };
    for (const Row& row : rows) {
        CallRecord record = fullRecord();
        record.caller = row.text;
        const std::string line = formatCallRecord(record);
        EXPECT_NE(line.find("\"caller\":\"" + row.written + "\",\"host\""), std::string::npos)
            << line;
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    }
}

// Any bytes at all: the line is one line of valid UTF-8 without a control
// byte, and each string decodes back to exactly the bytes given.
TEST(CallRecordLine, AnyBytesRoundTrip) {
    std::mt19937 random(31);
    for (int round = 0; round < 2000; ++round) {
        std::string caller(random() % 40, '\0');
        for (char& c : caller) c = char(random() % 256);
        std::string host(random() % 40, '\0');
        for (char& c : host) c = char(random() % 256);
        CallRecord record = fullRecord();
        record.caller = caller;
        record.host = host.c_str();  // cut at a NUL, as a C string is
        const std::string line = formatCallRecord(record);
        ASSERT_EQ(line.back(), '\n');
        ASSERT_TRUE(validUtf8WithoutControls(line.substr(0, line.size() - 1))) << line;
        ASSERT_EQ(decodedField(line, "caller"), caller) << line;
        ASSERT_EQ(decodedField(line, "host"), std::string(host.c_str())) << line;
    }
}

TEST(CallRecordLine, EndingWordFromTheStop) {
    struct Row {
        uint8_t exitCode;
        StopCause cause;
        const char* word;
    };
    const Row rows[] = {
        {exitNormal, StopCause::none, "host-closed"},
        {exitCarrierLost, StopCause::none, "carrier-lost"},
        {exitNormal, StopCause::timeLimit, "time-limit"},
        {exitNormal, StopCause::idleLimit, "idle-limit"},
        {exitNeverStopped, StopCause::signal, "signal"},
        {exitRefused, StopCause::none, "error"},
        {exitNetwork, StopCause::none, "error"},
        {exitOutput, StopCause::none, "error"},
        {exitResources, StopCause::none, "error"},
        {exitNeverStopped, StopCause::none, "error"},
    };
    for (const Row& row : rows) {
        EXPECT_STREQ(endingWord(row.exitCode, row.cause), row.word) << int(row.exitCode);
    }
}

}  // namespace
