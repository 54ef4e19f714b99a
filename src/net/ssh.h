// SSH hosts: the door runs the OpenSSH client on a pseudo-terminal of its own
// and relays between the caller's line and that terminal (net/host_pipe.h).
// Here are the decisions, free of any system call: which user and host names
// A= may give, the "SO=" settings, ssh's argument vector, the TERM it gets,
// and how the run ends when ssh does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The user of "ssh:user@host": letters, digits, ".", "_" and "-", not
// starting with "-", at most 64 bytes.
bool sshUserAccepted(std::string_view user);

// The host part of an SSH entry (after any "user@", with its "+port"): not
// empty, not starting with "-", no "@", "/" or blank, no control byte.
bool sshHostAccepted(std::string_view hostPart);

// "SO=": settings for ssh's "-o", "Name=value" separated by ",". A name is
// letters and digits; a value is not empty and holds no control byte. true
// with the settings in order, false (nothing added) when the text is
// malformed. An empty text has none.
bool parseSshSettings(std::string_view text, std::vector<std::string>* settings);

struct SshTarget {
    const char* user;  // nullptr: ssh's default
    const char* host;
    uint16_t port;
};

// ssh's argument vector, argv[0] "ssh": the door's own settings, then the
// sysop's (ssh takes the first value of a setting, so these can't undo the
// door's), then "--" and the destination. No text of the caller's is in it.
std::vector<std::string> sshArguments(const SshTarget& target,
                                      const std::vector<std::string>& sysopSettings);

// A terminal type a host may be given: 1 to 40 printable bytes, no blank.
bool terminalTypeAccepted(std::string_view type);

// TERM for ssh: the type the caller's client reported when it is accepted,
// else the sysop's ("TT=", nullptr for none), else a type every host's
// terminfo knows: "ansi" for a graphics caller and "dumb" for a plain one.
std::string sshTerminalType(const char* reported, const char* sysopType, bool ansiCaller);

// How a run ends when ssh does. ssh ends with 255 when it could not set the
// session up (no connection, host key refused, no way to log in); with
// nothing relayed from its terminal yet, that is a failed connect. Any other
// end, or 255 after the session showed, is the host closing.
enum class SshEnding { hostClosed, connectFailed };
SshEnding sshEnding(bool exited, int status, uint64_t bytesRelayed);

// The last line with text in what ssh wrote to its standard error (CR and
// LF taken off, control bytes dropped); empty when there is none.
std::string lastMessageLine(std::string_view errors);

// What the door keeps for an SSH host (its program is the platform's child:
// platform/child_process.h).
struct SshState {
    const char* settings = nullptr;  // "SO=": the sysop's settings for ssh, or nullptr
    // "TT=": the terminal type for hosts when the caller's is unknown (an
    // SSH or rlogin host's type, a telnet host's first answer), or nullptr.
    const char* terminalType = nullptr;
};
