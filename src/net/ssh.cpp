// SSH hosts' decisions; see ssh.h.
#include "net/ssh.h"

namespace {

constexpr size_t userMax = 64;
constexpr size_t terminalTypeMax = 40;

bool isAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isControl(char c) {
    // Where char is signed, a byte from 0x80 up would be negative and pass for a control byte.
    // Unsigned, the bytes of UTF-8 text are let through.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
}

}  // namespace

bool sshUserAccepted(std::string_view user) {
    // The empty test has to come before user[0]. A leading "-" needs its own test because the loop
    // allows one anywhere.
    if (user.empty() || user.size() > userMax || user[0] == '-') return false;
    for (const char c : user) {
        if (!isAlnum(c) && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}

bool sshHostAccepted(std::string_view hostPart) {
    if (hostPart.empty() || hostPart[0] == '-') return false;
    for (const char c : hostPart) {
        // A "+port" passes as ordinary characters; its number is not checked here.
        if (isControl(c) || c == ' ' || c == '@' || c == '/') return false;
    }
    return true;
}

bool parseSshSettings(std::string_view text, std::vector<std::string>* settings) {
    // Settings collect here first, so a malformed one late in the text leaves the caller's list
    // untouched.
    std::vector<std::string> found;
    size_t at = 0;
    while (at < text.size()) {
        size_t comma = text.find(',', at);
        if (comma == std::string_view::npos) comma = text.size();
        const std::string_view setting = text.substr(at, comma - at);
        const size_t equals = setting.find('=');
        // The first "=" ends the name, later ones belong to the value: "A=b=c" is A with "b=c". A
        // value can't hold a comma, since "A=b,c" splits into "A=b" and "c", and the latter has no
        // "=". Two commas in a row fail the same way.
        if (equals == 0 || equals == std::string_view::npos || equals + 1 == setting.size()) {
            return false;
        }
        for (size_t i = 0; i < equals; ++i) {
            if (!isAlnum(setting[i])) return false;
        }
        for (const char c : setting.substr(equals + 1)) {
            if (isControl(c)) return false;
        }
        found.emplace_back(setting);
        // After the last setting comma is text.size(), so this lands one past the end and the loop
        // stops.
        at = comma + 1;
        // A trailing "," names no setting.
        if (comma + 1 == text.size()) return false;
    }
    settings->insert(settings->end(), found.begin(), found.end());
    return true;
}

std::vector<std::string> sshArguments(const SshTarget& target,
                                      const std::vector<std::string>& sysopSettings) {
    std::vector<std::string> args = {
        "ssh",
        "-tt",          // a terminal on the host, always
        "-e",  "none",  // the caller's "~." is data
        "-p",  std::to_string(target.port),
        "-o",  "BatchMode=yes",              // keys or an agent, never a prompt
        "-o",  "StrictHostKeyChecking=yes",  // the key must be known already
        "-o",  "ConnectTimeout=30",
        "-o",  "ServerAliveInterval=15",  // a vanished host shows within a minute
        "-o",  "ServerAliveCountMax=4",
    };
    for (const std::string& setting : sysopSettings) {
        args.emplace_back("-o");
        // One element per setting, so a blank inside a value doesn't split it.
        args.push_back(setting);
    }
    // Ends ssh's options, so what follows is read as the destination. It must stay behind the last
    // "-o".
    args.emplace_back("--");
    std::string destination;
    if (target.user != nullptr) destination = std::string(target.user) + "@";
    destination += target.host;
    args.push_back(destination);
    return args;
}

bool terminalTypeAccepted(std::string_view type) {
    if (type.empty() || type.size() > terminalTypeMax) return false;
    for (const char c : type) {
        const auto u = static_cast<unsigned char>(c);
        // Stricter than isControl: the blank and all bytes from 0x7F up are refused too.
        if (u <= 0x20 || u >= 0x7F) return false;
    }
    return true;
}

std::string sshTerminalType(const char* reported, const char* sysopType, bool ansiCaller) {
    // The nullptr test must precede the conversion to string_view. A refused type counts as
    // missing: "vt 100" reported and "xterm" from the sysop gives "xterm".
    if (reported != nullptr && terminalTypeAccepted(reported)) return reported;
    if (sysopType != nullptr && terminalTypeAccepted(sysopType)) return sysopType;
    // An ssh host is any Linux or BSD machine: "ansi-bbs" is a door
    // server's name and missing from a stock terminfo, where "ansi" is not.
    return ansiCaller ? "ansi" : "dumb";
}

SshEnding sshEnding(bool exited, int status, uint64_t bytesRelayed) {
    constexpr int sshFailed = 255;
    // All three must hold. Status 255 with 0 bytes is a failed connect; 255 after 12 bytes, or
    // status 1 with none, is the host closing. Without exited, status is no exit code to compare.
    return exited && status == sshFailed && bytesRelayed == 0 ? SshEnding::connectFailed
                                                              : SshEnding::hostClosed;
}

std::string lastMessageLine(std::string_view errors) {
    std::string last;
    size_t at = 0;
    while (at < errors.size()) {
        size_t end = errors.find('\n', at);
        if (end == std::string_view::npos) end = errors.size();
        std::string line;
        for (const char c : errors.substr(at, end - at)) {
            // Takes off the CR of a CR LF ending, and also drops tabs, so the words around one
            // join.
            if (!isControl(c)) line.push_back(c);
        }
        // A line of blanks alone does not replace the one found before it, so empty lines at the
        // end don't hide the message.
        if (line.find_first_not_of(' ') != std::string::npos) last = line;
        // Text without a final LF still counts as a line; end is then the size, and this step ends
        // the loop.
        at = end + 1;
    }
    return last;
}
