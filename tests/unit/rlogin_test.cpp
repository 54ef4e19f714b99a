// The rlogin side of the door: templates, the three fields, the handshake,
// the window report, and the receive side's first byte and urgent bytes as
// transcripts (no socket: each step is what the socket would deliver).
#include "net/rlogin.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/bytes.h"

using namespace std::string_literals;
using varneltest::printable;

namespace {

// Two callers for the tables. Both names of the second are empty strings, not null, so a template
// made only of names expands to nothing for it.
const CallerNames marta{"marta", "Marta Koenig"};
const CallerNames nobody{"", ""};

// Runs expandTemplate into a buffer with room for the longest field and its ending NUL. A negative
// result turns into the text "<too long>", so a refusal can be compared like any other outcome,
// and the buffer is not read in that case.
std::string expand(const char* text, const CallerNames& names = marta) {
    char out[rloginFieldMax + 1];
    const int length = expandTemplate(text, names, out);
    if (length < 0) return "<too long>";
    // The returned length must agree with where the NUL stands, since callers may rely on either
    // one.
    EXPECT_EQ(size_t(length), std::string(out).size()) << text;
    return out;
}

// The text is read once, from left to right, and what a name brings in is not the only source of a
// percent sign. An unknown letter after "%" and a lone "%" at the end stay as they are, unlike in
// a recording's name, where both are refused.
TEST(RloginTemplate, Expansion) {
    EXPECT_EQ(expand("%a"), "marta");
    EXPECT_EQ(expand("%n"), "Marta Koenig");
    EXPECT_EQ(expand("[XYZ]%a"), "[XYZ]marta");
    EXPECT_EQ(expand("%a/%n"), "marta/Marta Koenig");
    EXPECT_EQ(expand("100%%"), "100%");
    // The pair "%%" is used up first, so the "a" after it no longer has a percent sign to belong
    // to and no name is put in.
    EXPECT_EQ(expand("%%a"), "%a");   // the percent sign, then a literal a
    EXPECT_EQ(expand("%x%"), "%x%");  // any other text is literal
    EXPECT_EQ(expand("secret@pw"), "secret@pw");
    EXPECT_EQ(expand(""), "");
    EXPECT_EQ(expand("%a", nobody), "");
    EXPECT_EQ(expand("x%ay", nobody), "xy");
}

// The limit counts the expanded bytes, not the template's. With a name of 250 bytes, "%a12345"
// makes 250 + 5 = 255 and fits, while "%a123456" makes 256 and is refused whole rather than cut
// short. Literal text is held to the same limit.
TEST(RloginTemplate, LongestFieldIs255Bytes) {
    const std::string name(250, 'm');
    const CallerNames longName{name.c_str(), ""};
    EXPECT_EQ(expand("%a12345", longName), name + "12345");
    EXPECT_EQ(expand("%a123456", longName), "<too long>");
    EXPECT_EQ(expand("%a%a", longName), "<too long>");
    EXPECT_EQ(expand(std::string(256, 'x').c_str()), "<too long>");
    EXPECT_EQ(expand(std::string(255, 'x').c_str()), std::string(255, 'x'));
}

// One call of makeRloginFields: what goes in, and either the refusal's exact text or the three
// fields. A row that expects a refusal leaves the wanted fields null, as they are not compared.
struct FieldsRow {
    const char* what;
    const char* client;    // RC=, nullptr when not given
    const char* server;    // the A= entry's user, nullptr when none
    const char* terminal;  // RT=
    CallerNames names;
    TerminalFacts facts;
    const char* refused;  // nullptr: accepted, with these fields
    const char* wantClient;
    const char* wantServer;
    const char* wantTerminal;
};

// With neither user given, both come from the first name. An empty server template is refused,
// while an empty RT= counts as not given. A terminal that already holds a slash is passed on
// unchanged; otherwise a slash and the speed are added.
TEST(RloginFieldsTest, FromTemplatesNamesAndTheCaller) {
    // The facts are the reported type or null, whether the caller has graphics, and the bit rate.
    // Without RT= and a reported type, the flag picks "ansi-bbs" or "dumb"; a rate of 0 gives
    // 38400.
    const TerminalFacts graphics{nullptr, true, 0};
    const TerminalFacts plain{nullptr, false, 19200};
    const TerminalFacts reported{"xterm-256color", true, 115200};
    // One byte over the limit. The rows using it give the other users short literals, so that only
    // the field under test can cause the refusal.
    const std::string longName(256, 'm');
    const CallerNames tooLong{longName.c_str(), longName.c_str()};
    const FieldsRow rows[] = {
        {"defaults", nullptr, nullptr, nullptr, marta, graphics, nullptr, "marta", "marta",
         "ansi-bbs/38400"},
        {"plain caller, bit rate", nullptr, nullptr, nullptr, marta, plain, nullptr, "marta",
         "marta", "dumb/19200"},
        {"reported type", nullptr, nullptr, nullptr, marta, reported, nullptr, "marta", "marta",
         "xterm-256color/115200"},
        {"tags", "[XYZ]%a", "%n", nullptr, marta, graphics, nullptr, "[XYZ]marta", "Marta Koenig",
         "ansi-bbs/38400"},
        {"RT= without a speed", nullptr, nullptr, "ansi", marta, plain, nullptr, "marta", "marta",
         "ansi/19200"},
        {"RT= with a slash goes as given", nullptr, nullptr, "xtrn=LORD/9600", marta, plain,
         nullptr, "marta", "marta", "xtrn=LORD/9600"},
        {"RT= Synchronet style", nullptr, nullptr, "xtrn=LORD", marta, graphics, nullptr, "marta",
         "marta", "xtrn=LORD/38400"},
        {"RT= empty is not given", nullptr, nullptr, "", marta, graphics, nullptr, "marta", "marta",
         "ansi-bbs/38400"},
        {"RT= wins over the reported type", nullptr, nullptr, "vt100", marta, reported, nullptr,
         "marta", "marta", "vt100/115200"},
        {"literal server user", nullptr, "guest", nullptr, nobody, graphics,
         "The rlogin client user name is empty.\r\n", nullptr, nullptr, nullptr},
        {"literal users without a drop file", "bbs", "guest", nullptr, nobody, graphics, nullptr,
         "bbs", "guest", "ansi-bbs/38400"},
        {"empty server user", nullptr, "", nullptr, marta, graphics,
         "The rlogin server user name is empty.\r\n", nullptr, nullptr, nullptr},
        {"server user from an empty name", "x", "%n", nullptr, nobody, graphics,
         "The rlogin server user name is empty.\r\n", nullptr, nullptr, nullptr},
        {"client too long", nullptr, "x", nullptr, tooLong, graphics,
         "The rlogin client user name is longer than 255 bytes.\r\n", nullptr, nullptr, nullptr},
        {"server too long", "x", "%n", nullptr, tooLong, graphics,
         "The rlogin server user name is longer than 255 bytes.\r\n", nullptr, nullptr, nullptr},
        {"terminal too long", "x", "y", "%n", tooLong, graphics,
         "The rlogin terminal type is longer than 255 bytes.\r\n", nullptr, nullptr, nullptr},
    };
    for (const FieldsRow& row : rows) {
        // Fresh for each row, so that a field left unset can't pass with the text of the row
        // before.
        RloginFields fields{};
        const char* refused =
            makeRloginFields(row.client, row.server, row.terminal, row.names, row.facts, &fields);
        // Null from makeRloginFields means accepted; otherwise it returns the message itself, line
        // end included.
        if (row.refused != nullptr) {
            ASSERT_NE(refused, nullptr) << row.what;
            EXPECT_STREQ(refused, row.refused) << row.what;
            continue;
        }
        ASSERT_EQ(refused, nullptr) << row.what << ": " << refused;
        EXPECT_STREQ(fields.client, row.wantClient) << row.what;
        EXPECT_STREQ(fields.server, row.wantServer) << row.what;
        EXPECT_STREQ(fields.terminal, row.wantTerminal) << row.what;
    }
}

TEST(RloginFieldsTest, TerminalWithItsSpeedFitsIn255Bytes) {
    RloginFields fields{};
    const std::string type(249, 't');  // + "/38400" is 255
    EXPECT_EQ(makeRloginFields("a", "b", type.c_str(), marta, {nullptr, true, 0}, &fields),
              nullptr);
    EXPECT_EQ(std::string(fields.terminal), type + "/38400");
    // One more byte of type makes 250 + 6 = 256. The type alone would fit, so this shows that the
    // limit is checked with the speed added.
    const std::string longer(250, 't');
    EXPECT_NE(makeRloginFields("a", "b", longer.c_str(), marta, {nullptr, true, 0}, &fields),
              nullptr);
}

// One NUL comes first, then client, server and terminal in that order, each closed by its own NUL.
// Here that is 1 + 11 + 6 + 15 = 33 bytes. The expected text needs its "s" suffix, or it would end
// at the first NUL.
TEST(RloginHandshake, NulSeparatedFields) {
    RloginFields fields{};
    ASSERT_EQ(makeRloginFields("[XYZ]%a", nullptr, nullptr, marta, {nullptr, true, 0}, &fields),
              nullptr);
    uint8_t out[rloginHandshakeMax];
    const uint32_t length = rloginHandshake(fields, out);
    EXPECT_EQ(printable(std::string(reinterpret_cast<char*>(out), length)),
              printable("\0[XYZ]marta\0marta\0ansi-bbs/38400\0"s));
}

TEST(RloginHandshake, LongestFieldsFit) {
    RloginFields fields{};
    const std::string full(255, 'f');
    // The fields are filled directly, past makeRloginFields, to reach the largest size in all
    // three at once: 1 + 3 * 256 = 769 bytes, which must be exactly rloginHandshakeMax, or a
    // buffer of that size would be wrong.
    for (char* field : {fields.client, fields.server, fields.terminal}) {
        std::memcpy(field, full.data(), full.size());
        field[255] = '\0';
    }
    uint8_t out[rloginHandshakeMax];
    EXPECT_EQ(rloginHandshake(fields, out), rloginHandshakeMax);
    EXPECT_EQ(out[rloginHandshakeMax - 1], 0);
}

// Each byte becomes one asterisk, so the log still shows the field's length but not its text.
TEST(RloginHandshake, ClientFieldMaskedForTheDebugLog) {
    char out[rloginFieldMax + 1];
    EXPECT_EQ(maskedField("hunter2", out), 7);
    EXPECT_STREQ(out, "*******");
}

// Twelve bytes: two 0xFF, "ss", then rows, columns and the two pixel sizes, each as two bytes with
// the high one first. In the second report 300 is 01 2c and 1000 is 03 e8; all its numbers need
// both bytes, so a swapped order or a lost high byte would show.
TEST(RloginWindowReport, NetworkOrder) {
    uint8_t out[windowReportSize];
    windowReport({24, 80, 0, 0}, out);
    EXPECT_EQ(printable(std::string(reinterpret_cast<char*>(out), sizeof out)),
              printable("\xff\xffss\x00\x18\x00\x50\x00\x00\x00\x00"s));
    windowReport({300, 1000, 640, 480}, out);
    EXPECT_EQ(printable(std::string(reinterpret_cast<char*>(out), sizeof out)),
              printable("\xff\xffss\x01\x2c\x03\xe8\x02\x80\x01\xe0"s));
}

// A transcript: what the socket delivered, step by step, and what the
// receiver made of it.
struct Step {
    // Data goes through the ordinary stream, urgent is a control byte delivered apart from it, and
    // mark is the point in the stream where discarding ends.
    enum Kind { data, urgent, mark } kind;
    std::string bytes;  // data; urgent: its one byte
    std::string toCaller;
    bool report = false;  // a window report is due
};

Step dataStep(std::string in, std::string out) {
    return {Step::data, std::move(in), std::move(out)};
}
// The control byte is a set of bits: 0x82 asks for window reports (0x80) and for discarding (0x02)
// in one step.
Step urgentStep(uint8_t control, bool report = false) {
    return {Step::urgent, std::string(1, char(control)), "", report};
}
Step markStep() {
    return {Step::mark, "", ""};
}

struct Transcript {
    const char* name;
    std::vector<Step> steps;
};

// Only the connection's very first data byte is special: a NUL there is dropped, and anything else
// is passed on. That byte counts as seen even while discarding, so in the last transcript "\0z" is
// lost whole and the NUL after the mark reaches the caller as data.
TEST(RloginReceiverTest, Transcripts) {
    const Transcript transcripts[] = {
        {"first NUL taken off", {dataStep("\0Welcome\r\n"s, "Welcome\r\n")}},
        {"first NUL alone", {dataStep("\0"s, ""), dataStep("\0x"s, "\0x"s)}},
        {"refusal passes whole", {dataStep("Permission denied.\r\n", "Permission denied.\r\n")}},
        {"later NULs are data", {dataStep("\0a\0b"s, "a\0b"s), dataStep("\0"s, "\0"s)}},
        {"every byte value passes",
         {dataStep("\0"s, ""),
          dataStep(varneltest::everyByteValue(1), varneltest::everyByteValue(1))}},
        {"0x80 asks for reports",
         {dataStep("\0"s, ""), urgentStep(0x80, true), dataStep("$ ", "$ "),
          urgentStep(0x80, true)}},
        {"urgent before the first byte", {urgentStep(0x80, true), dataStep("\0hi"s, "hi")}},
        {"flow control changes nothing",
         {dataStep("\0a"s, "a"), urgentStep(0x10), dataStep("b", "b"), urgentStep(0x20),
          dataStep("c", "c")}},
        {"discard up to the mark",
         {dataStep("\0a"s, "a"), urgentStep(0x02), dataStep("lost", ""), dataStep("too", ""),
          markStep(), dataStep("kept", "kept")}},
        {"discard with the mark at once",
         {dataStep("\0"s, ""), urgentStep(0x02), markStep(), dataStep("kept", "kept")}},
        {"discard and reports together",
         {dataStep("\0"s, ""), urgentStep(0x82, true), dataStep("x", ""), markStep(),
          dataStep("y", "y")}},
        {"first NUL while discarding",
         {urgentStep(0x02), dataStep("\0z"s, ""), markStep(), dataStep("\0"s, "\0"s)}},
    };
    for (const Transcript& t : transcripts) {
        // One receiver for the whole transcript, as the first byte, the discarding and the wish
        // for reports carry over from step to step.
        RloginReceiver receiver;
        bool reports = false;
        int index = 0;
        for (const Step& step : t.steps) {
            const std::string where = std::string(t.name) + ", step " + std::to_string(index++);
            switch (step.kind) {
                case Step::data: {
                    std::vector<uint8_t> out(step.bytes.size() + 1);
                    const uint32_t n =
                        receiver.data(reinterpret_cast<const uint8_t*>(step.bytes.data()),
                                      uint32_t(step.bytes.size()), out.data());
                    EXPECT_EQ(printable(std::string(reinterpret_cast<char*>(out.data()), n)),
                              printable(step.toCaller))
                        << where;
                    break;
                }
                case Step::urgent: {
                    const RloginReceiver::Urgent what = receiver.urgent(uint8_t(step.bytes[0]));
                    EXPECT_EQ(what.reportWindow, step.report) << where;
                    // The expected value is worked out from the control byte itself, so the table
                    // has no column for it.
                    EXPECT_EQ(what.discard, (uint8_t(step.bytes[0]) & urgentDiscard) != 0) << where;
                    // Once asked for, reports stay on: later control bytes without 0x80, data and
                    // the mark don't turn them off.
                    reports = reports || step.report;
                    break;
                }
                case Step::mark:
                    // Gives nothing back to check; its effect shows in the next data step, which
                    // must pass again.
                    receiver.markReached();
                    break;
            }
            EXPECT_EQ(receiver.windowReports(), reports) << where;
        }
    }
}

// The data may be written in place: the receive loop decodes into another
// buffer, a test or a caller may not.
TEST(RloginReceiverTest, InPlace) {
    RloginReceiver receiver;
    uint8_t block[] = {0, 'a', 'b'};
    // Dropping the NUL moves the rest down by one within the same memory: 0, a, b becomes a, b and
    // the length 2. A copy that doesn't allow for overlap could spoil bytes not yet read.
    EXPECT_EQ(receiver.data(block, 3, block), 2u);
    EXPECT_EQ(block[0], 'a');
    EXPECT_EQ(block[1], 'b');
}

}  // namespace
