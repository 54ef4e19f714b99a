// What a telnet host is told of the caller's terminal, as sequences of
// events (the host's questions, the caller's terminal changing, time passing)
// and the exact bytes the host is owed after each.
#include "net/host_terminal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "line/caller_terminal.h"
#include "support/bytes.h"

using namespace std::string_literals;
using varneltest::printable;

namespace {

// Each sequence plays timed events against one CallerTerminal, which records what is known of the
// caller, and one HostTerminal, which decides what to tell the host. A question from the host is
// answered at once if the caller's data is known or not expected; otherwise it stays open until a
// later callerChanged finds the data, a refusal or the end of the wait. The test passes the time
// in as a number, so no step really waits. The helpers here build the expected telnet bytes.
std::string is(const std::string& name) {
    // The s suffix is needed because the fourth byte is NUL, which would end a plain literal.
    return "\xff\xfa\x18\x00"s + name + "\xff\xf0";
}
const std::string willNaws = "\xff\xfb\x1f";
const std::string wontNaws = "\xff\xfc\x1f";
// Takes the size as it goes over the line: width, then height, two bytes each with the high byte
// first, and any 0xFF already doubled by whoever calls this.
std::string report(const std::string& sizeBytes) {
    return "\xff\xfa\x1f"s + sizeBytes + "\xff\xf0";
}

// One step: what happens, at which time.
struct Step {
    // The first three are the host's commands, and changed is the regular look at the caller's
    // record and the clock. The last four only alter that record, so they owe the host nothing
    // themselves; a following changed brings the result out.
    enum What { send, doNaws, dontNaws, changed, type, size, typeGone, sizeGone } what;
    // Counted from the start of the sequence. Only send, doNaws and changed pass it on; in the
    // other steps it is there for the reader.
    uint64_t atMs = 0;
    std::string text = {};  // the type for `type`
    // Rows come first here, but columns come first in the bytes sent.
    uint16_t rows = 0, cols = 0;
    // Empty means that the host must get nothing at all.
    std::string owed = {};  // what the host must get from this step
};

struct Sequence {
    const char* name;
    // Whether the client's answer is still on its way when the sequence starts; without that, an
    // unknown type or size isn't waited for.
    bool typeExpected;
    bool sizeExpected;
    std::vector<Step> steps;
    const char* sysopType = nullptr;  // TT=
};

// A wait lasts 2000 ms from the question: asked at 1000, nothing goes out at 2999 and the door's
// name goes at 3000. A type arriving after that is not used, and the next question gets the next
// name. Two questions during one wait get a single answer. Once the names run out they start again
// with vt100. For sizes, 120 by 33 becomes 00 78 00 21, and 511 by 255 becomes 01 FF FF 00 FF FF
// with each FF doubled. After DONT NAWS, size changes are no longer reported.
const Sequence sequences[] = {
    {"CallerTypeFirstThenTheDoorsNames",
     false,
     false,
     {{Step::type, 0, "XTERM"},
      {Step::send, 0, {}, 0, 0, is("XTERM")},
      {Step::send, 0, {}, 0, 0, is("vt100")},
      {Step::send, 0, {}, 0, 0, is("DEC-VT100")},
      {Step::send, 0, {}, 0, 0, is("vt100")}}},
    {"NoTypeComingGetsTheDoorsNames",
     false,
     false,
     {{Step::send, 0, {}, 0, 0, is("vt100")}, {Step::send, 0, {}, 0, 0, is("DEC-VT100")}}},
    {"QuestionWaitsForTheClientsAnswer",
     true,
     false,
     {{Step::send, 0},
      {Step::changed, 500},
      {Step::send, 600},  // asked again: the first answer is still to come
      {Step::type, 700, "ANSI"},
      {Step::changed, 700, {}, 0, 0, is("ANSI")},
      {Step::changed, 800},
      {Step::send, 900, {}, 0, 0, is("vt100")}}},
    {"TypeThatComesTooLateIsNotWaitedFor",
     true,
     false,
     {{Step::send, 1000},
      {Step::changed, 2999},
      {Step::changed, 3000, {}, 0, 0, is("vt100")},
      {Step::type, 3100, "ANSI"},
      {Step::changed, 3100},
      {Step::send, 3200, {}, 0, 0, is("DEC-VT100")}}},
    {"ClientRefusingItsTypeEndsTheWait",
     true,
     false,
     {{Step::send, 0}, {Step::typeGone, 10}, {Step::changed, 10, {}, 0, 0, is("vt100")}}},
    {"KnownSizeAgreedReportedAndFollowed",
     false,
     false,
     {{Step::size, 0, {}, 24, 80},
      {Step::doNaws, 0, {}, 0, 0, willNaws + report("\x00\x50\x00\x18"s)},
      {Step::doNaws, 0},  // on already: no answer
      {Step::changed, 10},
      {Step::size, 20, {}, 33, 120},
      {Step::changed, 20, {}, 0, 0, report("\x00\x78\x00\x21"s)},
      {Step::size, 30, {}, 255, 511},  // a 0xFF in the size is doubled
      {Step::changed, 30, {}, 0, 0, report("\x01\xff\xff\x00\xff\xff"s)},
      {Step::dontNaws, 40, {}, 0, 0, wontNaws},
      {Step::size, 50, {}, 40, 100},
      {Step::changed, 50}}},
    {"UnknownSizeRefused", false, false, {{Step::doNaws, 0, {}, 0, 0, wontNaws}}},
    {"SizeOnItsWayIsWaitedFor",
     false,
     true,
     {{Step::doNaws, 0},
      {Step::changed, 100},
      {Step::size, 200, {}, 50, 132},
      {Step::changed, 200, {}, 0, 0, willNaws + report("\x00\x84\x00\x32"s)}}},
    {"SizeThatNeverComesIsRefusedInTheEnd",
     false,
     true,
     {{Step::doNaws, 0}, {Step::changed, 1999}, {Step::changed, 2000, {}, 0, 0, wontNaws}}},
    {"ClientRefusingItsSizeEndsTheWait",
     false,
     true,
     {{Step::doNaws, 0}, {Step::sizeGone, 5}, {Step::changed, 5, {}, 0, 0, wontNaws}}},
    // The sysop's type answers first when the caller's is unknown, then the
    // door's names; a caller's own type still wins, also one waited for.
    {"SysopTypeFirstWhenTheCallersIsUnknown",
     false,
     false,
     {{Step::send, 0, {}, 0, 0, is("vt220")}, {Step::send, 0, {}, 0, 0, is("vt100")}},
     "vt220"},
    {"CallersTypeWinsOverTheSysops",
     true,
     false,
     {{Step::send, 0}, {Step::type, 10, "XTERM"}, {Step::changed, 10, {}, 0, 0, is("XTERM")}},
     "vt220"},
    {"SysopTypeAfterAWaitInVain",
     true,
     false,
     {{Step::send, 0}, {Step::changed, 2000, {}, 0, 0, is("vt220")}},
     "vt220"},
};

class HostTerminalSequence : public ::testing::TestWithParam<Sequence> {};

TEST_P(HostTerminalSequence, HostGetsWhatItIsOwed) {
    const Sequence& sequence = GetParam();
    CallerTerminal caller;
    caller.reset();
    // Set after the reset, so that it can't overwrite them.
    caller.typeExpected = sequence.typeExpected ? 1 : 0;
    caller.sizeExpected = sequence.sizeExpected ? 1 : 0;
    HostTerminal host;
    host.reset();
    host.setSysopType(sequence.sysopType);
    int index = 0;
    for (const Step& step : sequence.steps) {
        uint8_t out[hostTerminalReplyMax];
        uint32_t length = 0;
        // Stays null unless the step answers with a type.
        const char* name = nullptr;
        switch (step.what) {
            case Step::send:
                length = host.typeRequested(caller, step.atMs, out, &name);
                break;
            case Step::doNaws:
                length = host.sizeRequested(caller, step.atMs, out);
                break;
            case Step::dontNaws:
                // True only if NAWS was on, so a sequence may use this step only after an agreed
                // doNaws.
                EXPECT_TRUE(host.sizeRefused(out, &length));
                break;
            case Step::changed:
                length = host.callerChanged(caller, step.atMs, out, &name);
                break;
            case Step::type:
                caller.setType(step.text.c_str());
                // The arrival ends the wait; the flag is lowered here by hand, beside the stored
                // value.
                caller.typeExpected = 0;
                break;
            case Step::size:
                caller.setSize(step.rows, step.cols);
                caller.sizeExpected = 0;
                break;
            case Step::typeGone:
                // Nothing is stored, so the next look falls back to the sysop's type or the door's
                // names.
                caller.typeExpected = 0;
                break;
            case Step::sizeGone:
                caller.sizeExpected = 0;
                break;
        }
        // With length 0 nothing is read from out, which the step may have left unset.
        EXPECT_EQ(printable(std::string(reinterpret_cast<char*>(out), length)),
                  printable(step.owed))
            << "step " << index;
        if (name != nullptr) {
            // The name handed back must be the one in the bytes sent; on a step that owes nothing,
            // any name fails.
            EXPECT_NE(step.owed.find(name), std::string::npos) << "step " << index;
        }
        ++index;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, HostTerminalSequence, ::testing::ValuesIn(sequences),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(HostTerminal, DontNawsOfAnOptionNeverTakenUpIsNotOurs) {
    HostTerminal host;
    host.reset();
    uint8_t out[hostTerminalReplyMax];
    // Starts at a wrong value, so the 0 below must have been written by sizeRefused.
    uint32_t length = 99;
    EXPECT_FALSE(host.sizeRefused(out, &length));
    EXPECT_EQ(length, 0u);
}

// The record of the caller's terminal: the first type stays, 0 x 0 is no
// size, a name longer than a terminal type may be is cut to that length.
TEST(CallerTerminal, FirstTypeStaysAndZeroSizeIsUnknown) {
    CallerTerminal caller;
    caller.reset();
    uint16_t rows = 0;
    uint16_t cols = 0;
    EXPECT_EQ(caller.type(), nullptr);
    caller.setSize(0, 0);
    EXPECT_FALSE(caller.size(&rows, &cols));
    caller.setType("Xterm-256");
    caller.setType("VT100");
    EXPECT_STREQ(caller.type(), "Xterm-256");
    // The lower-case form is kept apart: type() still returns the name as the client spelled it.
    EXPECT_STREQ(caller.lowerType(), "xterm-256");
    caller.setSize(25, 80);
    ASSERT_TRUE(caller.size(&rows, &cols));
    EXPECT_EQ(rows, 25);
    EXPECT_EQ(cols, 80);
    // Without this reset the earlier type would stay and the long name would be ignored.
    caller.reset();
    caller.setType(std::string(60, 'x').c_str());
    EXPECT_EQ(std::string(caller.type()), std::string(callerTypeMax, 'x'));
}

}  // namespace
