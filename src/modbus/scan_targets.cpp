#include "modbus/scan_targets.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace quelby {

namespace {

std::vector<std::string_view> Items(std::string_view text) {
  std::vector<std::string_view> items;
  for (;;) {
    const std::size_t comma = text.find(',');
    items.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return items;
}

std::optional<int32_t> Decimal(std::string_view text, int32_t max) {
  int32_t value = 0;
  const char* end = text.data() + text.size();
  if (text.empty() || text.size() > 5) return std::nullopt;
  const auto [at, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || at != end || value < 0 || value > max) return std::nullopt;
  return value;
}

// The four octets of a dotted IPv4 address.
std::optional<std::array<int32_t, 4>> Octets(std::string_view text) {
  std::array<int32_t, 4> octets{};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::optional<int32_t> octet = Decimal(text.substr(0, dot), 255);
    if (!octet || dot > 3) return std::nullopt;
    octets[i] = *octet;
    text.remove_prefix(std::min(dot + 1, text.size()));
  }
  return octets;
}

std::string Dotted(const std::array<int32_t, 4>& octets) {
  return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." +
         std::to_string(octets[2]) + "." + std::to_string(octets[3]);
}

bool AddHostRange(std::string_view item, std::vector<std::string>& hosts, std::string& error) {
  const std::size_t dash = item.find('-');
  const std::optional<std::array<int32_t, 4>> first = Octets(item.substr(0, dash));
  if (!first) {
    error = "'" + std::string(item) + "' is not an IPv4 address range";
    return false;
  }
  std::optional<int32_t> last;
  const std::string_view end = item.substr(dash + 1);
  if (const auto whole = Octets(end)) {
    if (std::equal(whole->begin(), whole->begin() + 3, first->begin())) last = (*whole)[3];
  } else {
    last = Decimal(end, 255);
  }
  if (!last || *last < (*first)[3]) {
    error = "'" + std::string(item) + "': a range runs up its last octet, as 10.0.0.1-20";
    return false;
  }
  for (int32_t octet = (*first)[3]; octet <= *last; ++octet) {
    std::array<int32_t, 4> address = *first;
    address[3] = octet;
    hosts.push_back(Dotted(address));
  }
  return true;
}

}  // namespace

std::optional<std::vector<std::string>> ParseScanHosts(std::string_view text, std::string& error) {
  std::vector<std::string> hosts;
  for (const std::string_view item : Items(text)) {
    if (item.empty()) {
      error = "an empty host in '" + std::string(text) + "'";
      return std::nullopt;
    }
    if (item.find('-') != std::string_view::npos && Octets(item.substr(0, item.find('-')))) {
      if (!AddHostRange(item, hosts, error)) return std::nullopt;
    } else {
      hosts.emplace_back(item);
    }
    if (hosts.size() > MaxScanHosts) {
      error = "more than " + std::to_string(MaxScanHosts) + " hosts";
      return std::nullopt;
    }
  }
  return hosts;
}

std::optional<std::vector<uint16_t>> ParseScanPorts(std::string_view text, std::string& error) {
  std::vector<uint16_t> ports;
  for (const std::string_view item : Items(text)) {
    const std::size_t dash = item.find('-');
    const std::optional<int32_t> first = Decimal(item.substr(0, dash), 65535);
    const std::optional<int32_t> last =
        dash == std::string_view::npos ? first : Decimal(item.substr(dash + 1), 65535);
    if (!first || !last || *first < 1 || *last < *first) {
      error = "'" + std::string(item) + "' is not a port from 1 to 65535 or a range of them";
      return std::nullopt;
    }
    if (ports.size() + static_cast<std::size_t>(*last - *first + 1) > MaxScanPorts) {
      error = "more than " + std::to_string(MaxScanPorts) + " ports";
      return std::nullopt;
    }
    for (int32_t port = *first; port <= *last; ++port) ports.push_back(static_cast<uint16_t>(port));
  }
  return ports;
}

}  // namespace quelby
