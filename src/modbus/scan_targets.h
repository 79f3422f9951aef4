// The hosts and ports a network scan goes through, from the user's lists: hosts as a comma list
// of names or IPv4 addresses, each address perhaps a range of its last octet ("10.0.0.1-20" or
// "10.0.0.1-10.0.0.20"); ports as a comma list of numbers and ranges ("502,5020-5022").
// Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelby {

// Hosts at most in one list: a /24 and then some, not a sweep of a network.
inline constexpr std::size_t MaxScanHosts = 1024;
inline constexpr std::size_t MaxScanPorts = 256;

// The hosts in order, or none with why in `error`.
std::optional<std::vector<std::string>> ParseScanHosts(std::string_view text, std::string& error);
// The ports in order (1-65535), or none with why in `error`.
std::optional<std::vector<uint16_t>> ParseScanPorts(std::string_view text, std::string& error);

}  // namespace quelby
