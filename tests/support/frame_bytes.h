// Frames written out in tests: byte vectors, put together from parts and text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace quelby::test {

using Bytes = std::vector<uint8_t>;

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

inline Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The read device identification example of the Modbus application protocol (basic objects,
// stream access), after unit 1.
inline const Bytes DeviceIdExample = Concat({{0x01, 0x2B, 0x0E, 0x01, 0x01, 0x00, 0x00, 0x03},
                                             {0x00, 0x16},
                                             Text("Company identification"),
                                             {0x01, 0x0F},
                                             Text("Product code XX"),
                                             {0x02, 0x05},
                                             Text("V2.11")});

}  // namespace quelby::test
