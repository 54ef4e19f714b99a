// A small telnet host to try the door against, and a real peer for the
// end-to-end tests. It listens on 127.0.0.1, negotiates like an ordinary
// server (asks for the terminal type, offers to echo and to suppress go-ahead,
// agrees to binary mode both ways, refuses everything else), greets the
// caller, echoes what they type, and hangs up on the line "bye" or Ctrl-D.
// It never runs anything: every byte it sends comes from this file or is an
// echo of the caller's typing.
//
// Usage: demohost [port]   (0 or nothing: any free port)
// Once listening it prints "port <n>" on standard output. SIGTERM and SIGINT
// end it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The byte values the door itself uses; this file is built apart from the
// door's library, so it takes them by their path.
#include "../src/net/telnet_codes.h"

namespace {

using telnet::DO;
using telnet::DONT;
using telnet::IAC;
using telnet::optBinary;
using telnet::optEcho;
using telnet::optSuppressGoAhead;
using telnet::optTerminalType;
using telnet::SB;
using telnet::SE;
using telnet::ttIs;
using telnet::ttSend;
using telnet::WILL;
using telnet::WONT;

constexpr int maxSessions = 8;
constexpr long welcomeWaitMs = 1500;  // how long to wait for the terminal type
constexpr long lingerMs = 2000;       // after hanging up, how long to drain the peer
constexpr size_t lineMax = 200;       // bytes of one typed line
constexpr size_t pendingMax = 256;    // bytes typed before the greeting
constexpr size_t subMax = 64;         // bytes of one subnegotiation
constexpr size_t termTypeMax = 40;    // characters of the terminal type shown

volatile sig_atomic_t stopRequested = 0;

void onStopSignal(int) {
    stopRequested = 1;
}

long nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

enum class Parse { Data, Iac, Verb, Sb, SbIac };

// Per option: whether each side performs it, and whether we asked and await
// an answer (so that an agreement is not acknowledged a second time).
struct OptionState {
    bool us = false;
    bool him = false;
    bool usAsked = false;
    bool himAsked = false;
};

struct Session {
    int fd = -1;
    OptionState options[256];
    Parse parse = Parse::Data;
    uint8_t verb = 0;
    uint8_t sub[subMax] = {};
    size_t subLength = 0;
    bool subTooLong = false;
    char termType[termTypeMax + 1] = {};
    bool termTypeKnown = false;  // answered, or refused
    bool welcomed = false;
    long welcomeDue = 0;
    bool echoRefused = false;
    bool afterCr = false;
    char line[lineMax] = {};
    size_t lineLength = 0;
    uint8_t pending[pendingMax] = {};
    size_t pendingLength = 0;
    bool hangingUp = false;
    long closeDue = 0;
};

Session sessions[maxSessions];

void closeSession(Session& s) {
    if (s.fd >= 0) close(s.fd);
    s = Session{};
}

// Sends everything or marks the session for closing.
void sendRaw(Session& s, const void* bytes, size_t count) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    while (count > 0 && s.fd >= 0 && !s.hangingUp) {
        const ssize_t sent = send(s.fd, p, count, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) {
            closeSession(s);
            return;
        }
        p += sent;
        count -= static_cast<size_t>(sent);
    }
}

void sendCommand(Session& s, uint8_t verb, uint8_t option) {
    const uint8_t command[3] = {IAC, verb, option};
    sendRaw(s, command, sizeof command);
}

// Data to the caller: IAC is doubled in either mode.
void sendData(Session& s, const void* bytes, size_t count) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    size_t start = 0;
    for (size_t i = 0; i < count; ++i) {
        if (p[i] != IAC) continue;
        sendRaw(s, p + start, i + 1 - start);
        start = i;  // the IAC goes out once more with the next piece
    }
    sendRaw(s, p + start, count - start);
}

void sendText(Session& s, const char* text) {
    sendData(s, text, std::strlen(text));
}

void hangUp(Session& s, const char* farewell) {
    sendText(s, farewell);
    if (s.fd < 0) return;
    // Shut our side and drain theirs before closing, so that a close with
    // unread input can't turn into a reset that loses the farewell.
    shutdown(s.fd, SHUT_WR);
    s.hangingUp = true;
    s.closeDue = nowMs() + lingerMs;
}

void askOption(Session& s, uint8_t verb, uint8_t option) {
    if (verb == DO) s.options[option].himAsked = true;
    if (verb == WILL) s.options[option].usAsked = true;
    sendCommand(s, verb, option);
}

void startSession(int fd) {
    for (Session& s : sessions) {
        if (s.fd >= 0) continue;
        s.fd = fd;
        s.welcomeDue = nowMs() + welcomeWaitMs;
        askOption(s, DO, optTerminalType);
        askOption(s, WILL, optEcho);
        askOption(s, WILL, optSuppressGoAhead);
        return;
    }
    close(fd);
}

void typed(Session& s, uint8_t c);

void welcome(Session& s) {
    s.welcomed = true;
    sendText(s, "\r\nWelcome to the Varnel demo host.\r\n");
    if (s.termType[0] != '\0') {
        sendText(s, "Your terminal type is ");
        sendText(s, s.termType);
        sendText(s, ".\r\n");
    } else {
        sendText(s, "Your terminal did not tell its type.\r\n");
    }
    sendText(s, "Type some text and press Enter: it is echoed back.\r\n");
    sendText(s, "Type bye and press Enter, or press Ctrl-D, to leave.\r\n\r\n> ");
    const size_t held = s.pendingLength;
    s.pendingLength = 0;
    for (size_t i = 0; i < held && s.fd >= 0 && !s.hangingUp; ++i) typed(s, s.pending[i]);
}

bool isBye(const char* line, size_t length) {
    // Blanks around the word don't matter; case doesn't either.
    size_t start = 0;
    while (start < length && line[start] == ' ') ++start;
    while (length > start && line[length - 1] == ' ') --length;
    if (length - start != 3) return false;
    const char* word = line + start;
    return (word[0] | 0x20) == 'b' && (word[1] | 0x20) == 'y' && (word[2] | 0x20) == 'e';
}

// One data byte the caller typed.
void typed(Session& s, uint8_t c) {
    if (!s.welcomed) {
        if (s.pendingLength < pendingMax) s.pending[s.pendingLength++] = c;
        return;
    }
    // CR LF and CR NUL are one Enter; so are a lone CR and a lone LF.
    if (s.afterCr && (c == '\n' || c == 0)) {
        s.afterCr = false;
        return;
    }
    s.afterCr = c == '\r';
    const bool echo = !s.echoRefused;
    if (c == '\r' || c == '\n') {
        if (echo) sendText(s, "\r\n");
        if (isBye(s.line, s.lineLength)) {
            hangUp(s, "Goodbye.\r\n");
            return;
        }
        s.lineLength = 0;
        sendText(s, "> ");
    } else if (c == 4) {  // Ctrl-D
        hangUp(s, "\r\nGoodbye.\r\n");
    } else if (c == 8 || c == 127) {
        if (s.lineLength > 0) {
            --s.lineLength;
            if (echo) sendText(s, "\b \b");
        }
    } else if (c >= 32) {
        if (s.lineLength < lineMax) {
            s.line[s.lineLength++] = static_cast<char>(c);
            if (echo) sendData(s, &c, 1);
        }
    }
}

void gotTerminalType(Session& s) {
    if (s.subLength < 2 || s.sub[0] != optTerminalType || s.sub[1] != ttIs) return;
    size_t n = 0;
    for (size_t i = 2; i < s.subLength && n < termTypeMax; ++i) {
        const uint8_t c = s.sub[i];
        if (c > 32 && c < 127) s.termType[n++] = static_cast<char>(c);
    }
    s.termType[n] = '\0';
    s.termTypeKnown = true;
}

// The peer's WILL, WONT, DO or DONT for option o.
void answer(Session& s, uint8_t verb, uint8_t o) {
    OptionState& option = s.options[o];
    const bool weDo = o == optEcho || o == optSuppressGoAhead || o == optBinary;
    const bool heMay = o == optTerminalType || o == optBinary;
    switch (verb) {
        case WILL:
            if (!heMay) {
                sendCommand(s, DONT, o);
                break;
            }
            if (!option.him) {
                option.him = true;
                if (!option.himAsked) sendCommand(s, DO, o);
                if (o == optTerminalType) {
                    const uint8_t request[] = {IAC, SB, optTerminalType, ttSend, IAC, SE};
                    sendRaw(s, request, sizeof request);
                }
            }
            option.himAsked = false;
            break;
        case WONT:
            if (option.him) {
                option.him = false;
                if (!option.himAsked) sendCommand(s, DONT, o);
            }
            option.himAsked = false;
            if (o == optTerminalType) s.termTypeKnown = true;
            break;
        case DO:
            if (!weDo) {
                sendCommand(s, WONT, o);
                break;
            }
            if (!option.us) {
                option.us = true;
                if (!option.usAsked) sendCommand(s, WILL, o);
            }
            option.usAsked = false;
            if (o == optEcho) s.echoRefused = false;
            break;
        case DONT:
            if (option.us) {
                option.us = false;
                if (!option.usAsked) sendCommand(s, WONT, o);
            }
            option.usAsked = false;
            if (o == optEcho) s.echoRefused = true;  // the caller echoes itself
            break;
        default:
            break;
    }
}

void received(Session& s, const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count && s.fd >= 0 && !s.hangingUp; ++i) {
        const uint8_t b = bytes[i];
        switch (s.parse) {
            case Parse::Data:
                if (b == IAC) {
                    s.parse = Parse::Iac;
                } else {
                    typed(s, b);
                }
                break;
            case Parse::Iac:
                if (b == IAC) {
                    typed(s, IAC);
                    s.parse = Parse::Data;
                } else if (b >= WILL && b <= DONT) {
                    s.verb = b;
                    s.parse = Parse::Verb;
                } else if (b == SB) {
                    s.subLength = 0;
                    s.subTooLong = false;
                    s.parse = Parse::Sb;
                } else {
                    s.parse = Parse::Data;  // NOP, GA, AYT and the rest: ignored
                }
                break;
            case Parse::Verb:
                answer(s, s.verb, b);
                s.parse = Parse::Data;
                break;
            case Parse::Sb:
                if (b == IAC) {
                    s.parse = Parse::SbIac;
                } else if (s.subLength < subMax) {
                    s.sub[s.subLength++] = b;
                } else {
                    s.subTooLong = true;  // kept short; an over-long one is ignored
                }
                break;
            case Parse::SbIac:
                if (b == SE) {
                    if (!s.subTooLong) gotTerminalType(s);
                    s.parse = Parse::Data;
                } else {
                    if (b == IAC && s.subLength < subMax) s.sub[s.subLength++] = IAC;
                    s.parse = Parse::Sb;
                }
                break;
        }
    }
    if (s.fd >= 0 && !s.welcomed && !s.hangingUp && s.termTypeKnown) welcome(s);
}

int listenOn(unsigned port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, maxSessions) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long port = 0;
    if (argc > 2) {
        std::fprintf(stderr, "usage: demohost [port]\n");
        return 2;
    }
    if (argc == 2) {
        char* end = nullptr;
        errno = 0;
        port = std::strtoul(argv[1], &end, 10);
        if (argv[1][0] == '\0' || *end != '\0' || errno != 0 || port > 65535) {
            std::fprintf(stderr, "demohost: bad port %s\n", argv[1]);
            return 2;
        }
    }

    // SIGTERM and SIGINT are let in only while waiting in ppoll, so a stop
    // request can't slip in between the check and the wait.
    signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigset_t waitMask;
    sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
    sigdelset(&waitMask, SIGTERM);
    sigdelset(&waitMask, SIGINT);
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    const int listener = listenOn(static_cast<unsigned>(port));
    if (listener < 0) {
        std::perror("demohost: listen");
        return 1;
    }
    sockaddr_in bound{};
    socklen_t boundLength = sizeof bound;
    getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    std::printf("port %u\n", static_cast<unsigned>(ntohs(bound.sin_port)));
    std::fflush(stdout);

    while (!stopRequested) {
        pollfd fds[maxSessions + 1];
        int owner[maxSessions + 1];
        nfds_t count = 0;
        int active = 0;
        long wake = -1;
        const long now = nowMs();
        for (int i = 0; i < maxSessions; ++i) {
            Session& s = sessions[i];
            if (s.fd < 0) continue;
            ++active;
            fds[count] = {s.fd, POLLIN, 0};
            owner[count++] = i;
            const long due = s.hangingUp ? s.closeDue : (s.welcomed ? -1 : s.welcomeDue);
            if (due >= 0) {
                const long left = due > now ? due - now : 0;
                if (wake < 0 || left < wake) wake = left;
            }
        }
        if (active < maxSessions) {
            fds[count] = {listener, POLLIN, 0};
            owner[count++] = -1;
        }
        timespec timeout{};
        if (wake >= 0) timeout = {wake / 1000, (wake % 1000) * 1000000L};
        const int ready = ppoll(fds, count, wake >= 0 ? &timeout : nullptr, &waitMask);
        if (ready < 0 && errno != EINTR) break;

        for (nfds_t i = 0; ready > 0 && i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (owner[i] < 0) {
                const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) startSession(fd);
                continue;
            }
            Session& s = sessions[owner[i]];
            uint8_t buffer[512];
            const ssize_t got = recv(s.fd, buffer, sizeof buffer, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                closeSession(s);
            } else if (!s.hangingUp) {
                received(s, buffer, static_cast<size_t>(got));
            }
        }

        const long later = nowMs();
        for (Session& s : sessions) {
            if (s.fd < 0) continue;
            if (s.hangingUp && later >= s.closeDue) {
                closeSession(s);
            } else if (!s.hangingUp && !s.welcomed && later >= s.welcomeDue) {
                welcome(s);  // the caller never told its terminal type
            }
        }
    }

    for (Session& s : sessions) {
        if (s.fd >= 0) closeSession(s);
    }
    close(listener);
    return 0;
}
