// The "CB=" value on any text: an accepted one names a port from 1 to 65535
// and, without "remote:", an address of the loopback; its address written
// out and given again parses to the same target.
#include "line/connect_back.h"

#include <cstring>
#include <string>

#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    ConnectBackTarget target{};
    if (parseConnectBack(text, &target) != nullptr) return 0;
    FUZZ_CHECK(target.port >= 1);
    const bool remote = text.starts_with("remote:");
    FUZZ_CHECK(remote || isLoopback(target.address));

    char address[tcpip::addressTextSize];
    const int length = tcpip::formatAddress(target.address, address);
    FUZZ_CHECK(length > 0 && length < tcpip::addressTextSize);
    const bool ipv6 = target.address.family == tcpip::AddressFamily::ipv6;
    const std::string again = std::string(remote ? "remote:" : "") + (ipv6 ? "[" : "") +
                              std::string(address, size_t(length)) + (ipv6 ? "]" : "") + ":" +
                              std::to_string(target.port);
    ConnectBackTarget second{};
    FUZZ_CHECK(parseConnectBack(again, &second) == nullptr);
    FUZZ_CHECK(second.port == target.port);
    FUZZ_CHECK(second.address.family == target.address.family);
    FUZZ_CHECK(std::memcmp(second.address.bytes, target.address.bytes, 16) == 0);
    return 0;
}
