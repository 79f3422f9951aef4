// The demo device, checked PDU by PDU against frames from the Modbus application protocol's
// examples and values worked out by hand or with Python (struct, math), and end to end with
// libmodbus's own client through a small Modbus TCP server around Handle().

#include "demo/demo_device.h"

#include <gtest/gtest.h>
#include <modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hex_bytes.h"
#include "protocol/codec.h"

namespace quelby {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// The expected frames spell this text out, so a change here also changes their length bytes:
// "1.2.3" gives the object length 05 and, within the 18-character server ID text, the byte count
// 0x14 = 2 + 18.
constexpr const char* Revision = "1.2.3";

// Steady time that only moves when a test moves it.
class ManualClock {
 public:
  // The returned function holds a pointer to this clock, so the clock must outlive each device
  // built with it.
  DemoClock Function() {
    return [this] { return Base + std::chrono::nanoseconds(ns_.load()); };
  }
  // Sets an absolute offset from Base rather than adding to the current one, so a test can also
  // move time backwards.
  void Set(std::chrono::nanoseconds sinceStart) { ns_.store(sinceStart.count()); }
  // Rounds to the nearest nanosecond, so that a product such as 0.3 * 1e9 cannot lose a nanosecond
  // to truncation.
  void SetSeconds(double seconds) { ns_.store(std::llround(seconds * 1e9)); }

 private:
  // Far from the clock's epoch on purpose for the checks: the tests expect 0 seconds here, so a
  // device must measure from its own start. Counting from the epoch would show 3,600,000 s, which
  // is 61056 in a 16-bit register.
  static constexpr std::chrono::steady_clock::time_point Base{std::chrono::hours(1000)};
  // Atomic because one test moves the clock while other threads are inside the device reading it.
  std::atomic<int64_t> ns_{0};
};

using test::Hex;

// An empty result means that the device gave no answer, which is how the broadcast and unit filter
// tests recognise silence. The buffer has the full MaxPduSize because Handle() does nothing when
// given less.
Bytes Ask(DemoDevice& device, const Bytes& request, uint8_t unit = 1) {
  std::array<uint8_t, DemoDevice::MaxPduSize> reply{};
  const std::size_t n = device.Handle(unit, request, reply);
  return Bytes(reply.begin(), reply.begin() + n);
}

// Builds the five bytes shared by several functions. The last field is a quantity for reads and
// multiple writes, and the value itself for functions 5 and 6; the two multiple-write builders
// append their data to it.
Bytes Request(uint8_t function, uint16_t address, uint16_t field) {
  return {function, HighByte(address), LowByte(address), HighByte(field), LowByte(field)};
}

// The values of a read (function 1 to 4): bits as 0 or 1. Fails the test on anything but a
// normal reply.
std::vector<uint16_t> Read(DemoDevice& device, uint8_t function, uint16_t address, uint16_t count,
                           uint8_t unit = 1) {
  const Bytes reply = Ask(device, Request(function, address, count), unit);
  std::vector<uint16_t> values;
  const bool bits = function <= 2;
  const std::size_t bytes = bits ? (count + 7u) / 8u : 2u * count;
  if (reply.size() != 2 + bytes || reply[0] != function || reply[1] != bytes) {
    ADD_FAILURE() << "read " << int{function} << " at " << address << " count " << count << " got "
                  << reply.size() << " bytes";
    return values;
  }
  for (uint16_t i = 0; i < count; ++i) {
    // A bit, or two bytes: 16 bits either way.
    const unsigned value = bits ? (reply[2 + i / 8] >> (i % 8)) & 1u
                                : static_cast<unsigned>(reply[2 + 2 * i] << 8 | reply[3 + 2 * i]);
    values.push_back(static_cast<uint16_t>(value));
  }
  return values;
}

// After a failed read the test has already been marked as failed, and 0xDEAD merely stands in for
// the value so that the empty vector is not indexed.
uint16_t ReadOne(DemoDevice& device, uint8_t function, uint16_t address) {
  const auto values = Read(device, function, address, 1);
  return values.empty() ? 0xDEAD : values[0];
}

// The byte count follows from the number of values, so even the refused request for 124 registers
// is consistent in itself (248 bytes) and can be refused for its quantity alone.
Bytes WriteRegisters(uint16_t address, const std::vector<uint16_t>& values) {
  Bytes request = Request(16, address, static_cast<uint16_t>(values.size()));
  request.push_back(static_cast<uint8_t>(2 * values.size()));
  for (uint16_t v : values) {
    request.push_back(HighByte(v));
    request.push_back(LowByte(v));
  }
  return request;
}

// Packs the coils in the order in which Read() unpacks them. The byte count is always the matching
// one; requests with a wrong count are written out in kExceptions instead.
Bytes WriteCoils(uint16_t address, const std::vector<bool>& values) {
  Bytes request = Request(15, address, static_cast<uint16_t>(values.size()));
  request.push_back(static_cast<uint8_t>((values.size() + 7) / 8));
  // The data bytes start as zero, so OFF coils and the unused bits of the last byte need no
  // further work.
  request.resize(request.size() + (values.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Data begins at index 6, after the five common bytes and the byte count. Coil 9 of a request,
    // for example, is bit 1 of request[7].
    if (values[i]) request[6 + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  return request;
}

// Takes the high word first whatever the order in the registers, so callers swap the arguments to
// suit the table they read. The widening before the shift keeps words from 0x8000 up out of the
// sign bit of an int. Example: 0x447A, 0x0000 is 1000.0f.
float FloatOf(uint16_t highWord, uint16_t lowWord) {
  return std::bit_cast<float>(static_cast<uint32_t>(highWord) << 16 | lowWord);
}

class DemoDeviceTest : public ::testing::Test {
 protected:
  // Must stay declared before device_: members are destroyed in reverse order, so the clock
  // outlives the device that calls it.
  ManualClock clock_;
  DemoDevice device_{Revision, clock_.Function()};
};

// --- frames ------------------------------------------------------------------------------------

struct FrameCase {
  // Printed when a row fails, so that it can be told from its neighbours.
  const char* name;
  // Written for Hex(), as a bare PDU starting with the function code, without unit number or
  // transport header.
  const char* request;
  // The full expected PDU. In kExceptions it is the function code with 0x80 added, followed by the
  // exception code.
  const char* reply;
};

// Each row on a fresh device at time 0: the blinkers and square waves ON, the sine at 0, the walk
// at 500. The writes are the examples of the Modbus application protocol document.
const FrameCase kFrames[] = {
    {"coils: blinkers, then odd addresses ON", "01 00 00 00 0A", "01 02 AD 02"},
    {"discrete inputs: waves, sine not positive, running light at 8", "02 00 00 00 10",
     "02 02 AB 01"},
    {"discrete inputs: the word 0x1234, bit 0 first", "02 00 10 00 10", "02 02 34 12"},
    {"discrete inputs: odd addresses ON, unaligned", "02 00 21 00 0B", "02 02 55 05"},
    {"holding registers: setpoints, then 40001 + address", "03 00 00 00 04",
     "03 08 03 E8 00 64 00 64 9C 44"},
    {"holding registers: the last three", "03 27 0D 00 03", "03 06 C3 4E C3 4F C3 50"},
    {"input registers: live values at time 0", "04 00 00 00 06",
     "04 0C 00 00 00 01 00 00 00 00 01 F4 75 36"},
    {"input registers: integer constants", "04 00 1E 00 0A",
     "04 14 FF FF 7F FF 80 00 75 52 FF FF FF FF 12 34 56 78 56 78 12 34"},
    {"input registers: pi as float32 and float64, both word orders", "04 00 28 00 0C",
     "04 18 0F DB 40 49 40 49 0F DB 2D 18 54 44 21 FB 40 09 40 09 21 FB 54 44 2D 18"},
    {"input registers: the text and its terminating 0", "04 00 3C 00 0A",
     "04 14 'Quelby demo device' 00 00"},
    {"input registers: the last one", "04 27 0F 00 01", "04 02 9C 40"},
    {"write single coil ON", "05 00 AC FF 00", "05 00 AC FF 00"},
    {"write single coil OFF", "05 00 AC 00 00", "05 00 AC 00 00"},
    {"write single register", "06 00 01 00 03", "06 00 01 00 03"},
    {"write multiple coils", "0F 00 13 00 0A 02 CD 01", "0F 00 13 00 0A"},
    {"write multiple registers", "10 00 01 00 02 04 00 0A 01 02", "10 00 01 00 02"},
    {"report server ID", "11", "11 14 51 FF 'Quelby QDEMO 1.2.3'"},
    {"read exception status: the first 8 coils", "07", "07 AD"},
    {"diagnostics, return query data", "08 00 00 A5 37", "08 00 00 A5 37"},
    {"diagnostics, return query data of any length", "08 00 00 01 02 03", "08 00 00 01 02 03"},
    {"diagnostics, restart communications", "08 00 01 00 00", "08 00 01 00 00"},
    {"diagnostics, restart communications and clear the log", "08 00 01 FF 00", "08 00 01 FF 00"},
    {"diagnostics, diagnostic register", "08 00 02 00 00", "08 00 02 00 00"},
    {"diagnostics, ASCII input delimiter", "08 00 03 3A 00", "08 00 03 3A 00"},
    {"diagnostics, clear counters", "08 00 0A 00 00", "08 00 0A 00 00"},
    {"diagnostics, bus messages: this one", "08 00 0B 00 00", "08 00 0B 00 01"},
    {"diagnostics, bus communication errors", "08 00 0C 00 00", "08 00 0C 00 00"},
    {"diagnostics, bus exception errors", "08 00 0D 00 00", "08 00 0D 00 00"},
    {"diagnostics, server messages: this one", "08 00 0E 00 00", "08 00 0E 00 01"},
    {"diagnostics, server no responses", "08 00 0F 00 00", "08 00 0F 00 00"},
    {"diagnostics, server NAKs", "08 00 10 00 00", "08 00 10 00 00"},
    {"diagnostics, server busy", "08 00 11 00 00", "08 00 11 00 00"},
    {"diagnostics, bus character overruns", "08 00 12 00 00", "08 00 12 00 00"},
    {"diagnostics, clear overrun counter and flag", "08 00 14 00 00", "08 00 14 00 00"},
    {"comm event counter", "0B", "0B 00 00 00 00"},
    {"comm event log: this request's receive event", "0C", "0C 07 00 00 00 00 00 01 80"},
    // Files 4 and 3 of the protocol document's example, with this device's record values.
    {"read file record, two sub-requests", "14 0E 06 00 04 00 01 00 02 06 00 03 00 09 00 02",
     "14 0C 05 06 0F A1 0F A2 05 06 0B C1 0B C2"},
    {"read file record, the last record", "14 07 06 00 04 00 63 00 01", "14 04 03 06 10 03"},
    {"write file record", "15 0D 06 00 04 00 07 00 03 06 AF 04 BE 10 0D",
     "15 0D 06 00 04 00 07 00 03 06 AF 04 BE 10 0D"},
    // Register 4 holds 40005 (9C45): (9C45 AND 00F2) OR (0025 AND FF0D) is 0045.
    {"mask write register", "16 00 04 00 F2 00 25", "16 00 04 00 F2 00 25"},
    {"read/write multiple registers, the protocol document's request",
     "17 00 03 00 06 00 0E 00 03 06 00 FF 00 FF 00 FF",
     "17 0C 9C 44 9C 45 9C 46 9C 47 9C 48 9C 49"},
    {"read/write multiple registers: the write comes first",
     "17 00 0D 00 04 00 0E 00 03 06 00 FF 00 FF 00 FF", "17 08 9C 4E 00 FF 00 FF 00 FF"},
    {"read FIFO queue, empty at the start", "18 00 64", "18 00 02 00 00"},
    {"device identification, basic stream", "2B 0E 01 00",
     "2B 0E 01 83 00 00 03 00 06 'Quelby' 01 05 'QDEMO' 02 05 '1.2.3'"},
    {"device identification, stream from the revision", "2B 0E 01 02",
     "2B 0E 01 83 00 00 01 02 05 '1.2.3'"},
    {"device identification, basic stream from an unknown object starts again", "2B 0E 01 03",
     "2B 0E 01 83 00 00 03 00 06 'Quelby' 01 05 'QDEMO' 02 05 '1.2.3'"},
    {"device identification, regular stream", "2B 0E 02 00",
     "2B 0E 02 83 00 00 07 00 06 'Quelby' 01 05 'QDEMO' 02 05 '1.2.3' 03 17 "
     "'https://quelby.example/' 04 12 'Quelby demo device' 05 04 'Demo' 06 11 'Demo register map'"},
    {"device identification, regular stream from a private object starts again", "2B 0E 02 80",
     "2B 0E 02 83 00 00 07 00 06 'Quelby' 01 05 'QDEMO' 02 05 '1.2.3' 03 17 "
     "'https://quelby.example/' 04 12 'Quelby demo device' 05 04 'Demo' 06 11 'Demo register map'"},
    {"device identification, extended stream: the private objects follow", "2B 0E 03 03",
     "2B 0E 03 83 FF 80 04 03 17 'https://quelby.example/' 04 12 'Quelby demo device' 05 04 "
     "'Demo' 06 11 'Demo register map'"},
    {"device identification, one object", "2B 0E 04 01", "2B 0E 04 83 00 00 01 01 05 'QDEMO'"},
    {"device identification, one regular object", "2B 0E 04 06",
     "2B 0E 04 83 00 00 01 06 11 'Demo register map'"},
    {"device identification, one private object", "2B 0E 04 81",
     "2B 0E 04 83 00 00 01 81 29 'Files 1-4, 100 records; FIFOs at 100, 101'"},
};

// The row of live values depends on the fresh device: its second register is the poll counter, and
// it reads 1 only because no earlier request has touched it. Writes in one row likewise cannot
// leak into the next.
TEST(DemoDeviceFrameTest, AnswersEachFunctionByteExactly) {
  for (const FrameCase& c : kFrames) {
    ManualClock clock;
    DemoDevice device(Revision, clock.Function());
    EXPECT_EQ(Ask(device, Hex(c.request)), Hex(c.reply)) << c.name;
  }
}

// Everything a request could change: the coils, the holding registers and the file records.
std::vector<std::vector<uint16_t>> Writable(DemoDevice& device) {
  std::vector<uint16_t> coils;
  std::vector<uint16_t> registers;
  std::vector<uint16_t> records;
  for (uint16_t a = 0; a < demo::MapSize; a += 2000) {
    const auto part = Read(device, 1, a, 2000);
    coils.insert(coils.end(), part.begin(), part.end());
  }
  for (uint16_t a = 0; a < demo::MapSize; a += 125) {
    const auto part = Read(device, 3, a, 125);
    registers.insert(registers.end(), part.begin(), part.end());
  }
  for (uint16_t file = 1; file <= demo::FileCount; ++file) {
    const Bytes reply = Ask(device, Bytes{20, 7, 6, 0, LowByte(file), 0, 0, 0, demo::FileRecords});
    if (reply.size() != 4 + 2 * demo::FileRecords) ADD_FAILURE() << "file " << file;
    for (std::size_t i = 4; i + 1 < reply.size(); i += 2) {
      records.push_back(static_cast<uint16_t>(reply[i] << 8 | reply[i + 1]));
    }
  }
  return {coils, registers, records};
}

const FrameCase kExceptions[] = {
    {"function 0", "00", "80 01"},
    {"function 9, not public", "09 00 00", "89 01"},
    {"function 19, not public", "13", "93 01"},
    {"function 25, not public", "19 00 00", "99 01"},
    {"encapsulated interface, CANopen", "2B 0D 00 00", "AB 01"},
    {"a function code with the exception bit", "83 00 00 00 01", "83 01"},
    {"read coils, quantity 0", "01 00 00 00 00", "81 03"},
    {"read coils, quantity 2001", "01 00 00 07 D1", "81 03"},
    {"read coils past the map", "01 1F 41 07 D0", "81 02"},
    {"read discrete inputs, quantity 2001", "02 00 00 07 D1", "82 03"},
    {"read discrete inputs at 10000", "02 27 10 00 01", "82 02"},
    {"read holding registers, quantity 0", "03 00 00 00 00", "83 03"},
    {"read holding registers, quantity 126", "03 00 00 00 7E", "83 03"},
    {"read holding registers past the map", "03 27 0F 00 02", "83 02"},
    {"read holding registers at 65535", "03 FF FF 00 01", "83 02"},
    {"read holding registers, quantity checked before address", "03 FF FF 00 00", "83 03"},
    {"read holding registers, request one byte short", "03 00 00 00", "83 03"},
    {"read holding registers, a byte too many", "03 00 00 00 01 00", "83 03"},
    {"read input registers, quantity 126", "04 00 00 00 7E", "84 03"},
    {"read input registers at 10000", "04 27 10 00 01", "84 02"},
    {"write single coil, value neither 0000 nor FF00", "05 00 00 12 34", "85 03"},
    {"write single coil, value FFFF", "05 00 00 FF FF", "85 03"},
    {"write single coil at 10000", "05 27 10 FF 00", "85 02"},
    {"write single coil, value checked before address", "05 27 10 00 01", "85 03"},
    {"write single coil, request short", "05 00 00 FF", "85 03"},
    {"write single register at 10000", "06 27 10 00 01", "86 02"},
    {"write single register, request short", "06 00 00 00", "86 03"},
    {"write multiple coils, quantity 0", "0F 00 00 00 00 00", "8F 03"},
    {"write multiple coils, byte count too small", "0F 00 00 00 0A 01 CD", "8F 03"},
    {"write multiple coils, byte count too large", "0F 00 00 00 08 02 CD 01", "8F 03"},
    {"write multiple coils, data short of the byte count", "0F 00 00 00 0A 02 CD", "8F 03"},
    {"write multiple coils, data beyond the byte count", "0F 00 00 00 08 01 CD 01", "8F 03"},
    {"write multiple coils past the map", "0F 27 0F 00 02 01 03", "8F 02"},
    {"write multiple coils, header short", "0F 00 00 00 01", "8F 03"},
    {"write multiple registers, quantity 0", "10 00 00 00 00 00", "90 03"},
    {"write multiple registers, byte count odd", "10 00 00 00 02 03 00 01 02", "90 03"},
    {"write multiple registers, data short", "10 00 00 00 02 04 00 01 00", "90 03"},
    {"write multiple registers past the map", "10 27 0F 00 02 04 00 01 00 02", "90 02"},
    {"report server ID with data", "11 00", "91 03"},
    {"read exception status with data", "07 00", "87 03"},
    {"diagnostics without a sub-function", "08 00", "88 03"},
    {"diagnostics, sub-function 5", "08 00 05 00 00", "88 01"},
    {"diagnostics, sub-function 19", "08 00 13 00 00", "88 01"},
    {"diagnostics, sub-function 21", "08 00 15 00 00", "88 01"},
    {"diagnostics, unknown sub-function checked before the data", "08 00 05 00", "88 01"},
    {"diagnostics, counter without data", "08 00 0B 00", "88 03"},
    {"diagnostics, counter with data", "08 00 0B 00 01", "88 03"},
    {"diagnostics, restart with data neither 0000 nor FF00", "08 00 01 12 34", "88 03"},
    {"diagnostics, delimiter with a low byte", "08 00 03 3A 01", "88 03"},
    {"diagnostics, listen only with data: not entered", "08 00 04 00 01", "88 03"},
    {"diagnostics, clear counters with data", "08 00 0A 00 01", "88 03"},
    {"comm event counter with data", "0B 00", "8B 03"},
    {"comm event log with data", "0C 00", "8C 03"},
    {"read file record without byte count", "14", "94 03"},
    {"read file record, byte count 8", "14 08 06 00 01 00 00 00 01 00", "94 03"},
    {"read file record, byte count short of the data", "14 07 06 00 01 00 00 00", "94 03"},
    {"read file record, byte count 0", "14 00", "94 03"},
    {"read file record, record length 0", "14 07 06 00 01 00 00 00 00", "94 03"},
    {"read file record, a reply longer than a PDU", "14 07 06 00 01 00 00 00 7D", "94 03"},
    {"read file record, two sub-requests too long together",
     "14 0E 06 00 01 00 00 00 64 06 00 02 00 00 00 64", "94 03"},
    {"read file record, reference type 7", "14 07 07 00 01 00 00 00 01", "94 02"},
    {"read file record, file 0", "14 07 06 00 00 00 00 00 01", "94 02"},
    {"read file record, file 5", "14 07 06 00 05 00 00 00 01", "94 02"},
    {"read file record past the file's end", "14 07 06 00 01 00 63 00 02", "94 02"},
    {"read file record, the second sub-request unknown",
     "14 0E 06 00 01 00 00 00 01 06 00 09 00 00 00 01", "94 02"},
    {"write file record, byte count 8", "15 08 06 00 01 00 00 00 01 12", "95 03"},
    {"write file record, data short of the record length", "15 09 06 00 01 00 00 00 02 12 34",
     "95 03"},
    {"write file record, record length 0", "15 09 06 00 01 00 00 00 00 12 34", "95 03"},
    {"write file record, reference type 7", "15 09 07 00 01 00 00 00 01 12 34", "95 02"},
    {"write file record, the second sub-request to file 5: neither written",
     "15 12 06 00 01 00 00 00 01 12 34 06 00 05 00 00 00 01 56 78", "95 02"},
    {"mask write register, request short", "16 00 00 FF FF 00", "96 03"},
    {"mask write register at 10000", "16 27 10 00 00 00 00", "96 02"},
    {"read/write multiple registers, read quantity 0", "17 00 00 00 00 00 00 00 01 02 00 00",
     "97 03"},
    {"read/write multiple registers, read quantity 126", "17 00 00 00 7E 00 00 00 01 02 00 00",
     "97 03"},
    {"read/write multiple registers, write quantity 0", "17 00 00 00 01 00 00 00 00 00", "97 03"},
    {"read/write multiple registers, byte count mismatch",
     "17 00 00 00 01 00 00 00 01 04 00 00 00 00", "97 03"},
    {"read/write multiple registers, data short", "17 00 00 00 01 00 00 00 02 04 00 00 00",
     "97 03"},
    {"read/write multiple registers, read past the map", "17 27 0F 00 02 00 00 00 01 02 12 34",
     "97 02"},
    {"read/write multiple registers, write past the map: not written",
     "17 00 00 00 01 27 0F 00 02 04 12 34 56 78", "97 02"},
    {"read FIFO queue, request short", "18 00", "98 03"},
    {"read FIFO queue, request long", "18 00 64 00", "98 03"},
    {"read FIFO queue, no queue at the address", "18 00 66", "98 02"},
    {"encapsulated interface without MEI type", "2B", "AB 03"},
    {"device identification, request short", "2B 0E 01", "AB 03"},
    {"device identification, request long", "2B 0E 01 00 00", "AB 03"},
    {"device identification, code 0", "2B 0E 00 00", "AB 03"},
    {"device identification, code 5", "2B 0E 05 00", "AB 03"},
    {"device identification, unknown object alone", "2B 0E 04 07", "AB 02"},
    {"device identification, unknown private object alone", "2B 0E 04 82", "AB 02"},
};

// One device serves all rows, so a change made by any of them would still show in the comparison
// at the end. The clock stands still, which keeps the blinking coils equal in both snapshots.
TEST(DemoDeviceFrameTest, RefusesMalformedRequestsWithTheRightExceptionAndChangesNothing) {
  ManualClock clock;
  DemoDevice device(Revision, clock.Function());
  const auto before = Writable(device);
  for (const FrameCase& c : kExceptions) {
    EXPECT_EQ(Ask(device, Hex(c.request)), Hex(c.reply)) << c.name;
  }
  EXPECT_EQ(Writable(device), before);
}

// Requests at the protocol's quantity limits and the map's end, too long to write out in hex.
TEST(DemoDeviceFrameTest, QuantityLimitsAndTheEndOfTheMap) {
  ManualClock clock;
  DemoDevice device(Revision, clock.Function());

  // 8000 + 2000 = 10000 ends exactly at the last coil. The reply has 2 + 250 = 252 bytes.
  Bytes reply = Ask(device, Request(1, 8000, 2000));
  ASSERT_EQ(reply.size(), 252u);
  EXPECT_EQ(reply[1], 250);
  EXPECT_EQ(reply[251], 0xAA);  // 9992..9999: the odd ones ON
  EXPECT_EQ(Ask(device, Request(1, 8001, 2000)), Hex("81 02"));

  // The register counterpart: 9875 + 125 = 10000, again with 250 data bytes.
  reply = Ask(device, Request(4, 9875, 125));
  ASSERT_EQ(reply.size(), 252u);
  EXPECT_EQ(reply[1], 250);
  EXPECT_EQ(Bytes(reply.end() - 2, reply.end()), Hex("9C 40"));  // 30001 + 9999

  // 1968 coils (0x07B0) is the largest accepted quantity. The next request has a correct byte
  // count of 247 and lies within the map, so its quantity is the one reason left to refuse it.
  EXPECT_EQ(Ask(device, WriteCoils(0, std::vector<bool>(1968, true))), Hex("0F 00 00 07 B0"));
  EXPECT_EQ(Ask(device, WriteCoils(0, std::vector<bool>(1969, true))), Hex("8F 03"));
  // 8032 + 1968 = 10000 just fits, while starting one coil later would need coil 10000 and gets
  // the address exception.
  EXPECT_EQ(Ask(device, WriteCoils(8032, std::vector<bool>(1968, true))), Hex("0F 1F 60 07 B0"));
  EXPECT_EQ(Ask(device, WriteCoils(8033, std::vector<bool>(1968, true))), Hex("8F 02"));

  // 9877 + 123 = 10000, the largest register write placed at the very end; 0x2695 is 9877 and 0x7B
  // is 123.
  EXPECT_EQ(Ask(device, WriteRegisters(9877, std::vector<uint16_t>(123, 7))),
            Hex("10 26 95 00 7B"));
  // One register too many is refused for its quantity (03), and the next request, with a legal
  // quantity but one address too far, for its range (02).
  EXPECT_EQ(Ask(device, WriteRegisters(0, std::vector<uint16_t>(124, 7))), Hex("90 03"));
  EXPECT_EQ(Ask(device, WriteRegisters(9878, std::vector<uint16_t>(123, 7))), Hex("90 02"));
  // Register 9999 holds 7 and not its initial 50000, so the last element of the largest write did
  // arrive.
  EXPECT_EQ(ReadOne(device, 3, 9999), 7);
  EXPECT_EQ(ReadOne(device, 1, 9999), 1);
  EXPECT_EQ(ReadOne(device, 1, 1967), 1);
  EXPECT_EQ(ReadOne(device, 1, 1968), 0);  // even: the 1969-coil write was refused
}

// However a range is cut into requests, an address reads the same: the bits and words of a
// reply start at the requested address, whatever its alignment.
TEST_F(DemoDeviceTest, AnyWindowReadsWhatSingleReadsGive) {
  // Time stays here for the whole test; otherwise values could move between the single reads and
  // the ranges compared with them.
  clock_.SetSeconds(2.5);  // the sine at its top: discrete input 2 ON
  // The fixed seed makes a failure repeatable with the same standard library. Another library may
  // map the generator's numbers to different ranges.
  std::mt19937 random(7);
  for (uint8_t function = 1; function <= 4; ++function) {
    const uint16_t limit = function <= 2 ? 2000 : 125;
    std::vector<uint16_t> single;
    // Reads the table one address at a time, so that the index in this vector is the address.
    for (uint16_t a = 0; a < demo::MapSize; ++a) single.push_back(ReadOne(device_, function, a));
    for (int round = 0; round < 300; ++round) {
      const auto count = static_cast<uint16_t>(std::uniform_int_distribution<>(1, limit)(random));
      // The upper bound is inclusive, so a range may end exactly at the last address but never
      // beyond it.
      const auto address =
          static_cast<uint16_t>(std::uniform_int_distribution<>(0, demo::MapSize - count)(random));
      const auto values = Read(device_, function, address, count);
      ASSERT_EQ(values.size(), count);
      for (uint16_t i = 0; i < count; ++i) {
        const uint16_t a = static_cast<uint16_t>(address + i);
        // The poll counter is left out because the reads of this test raise it. Halving the
        // address catches both words of its float copy, as the pair starts at an even address; the
        // same goes for the copy in the other word order.
        const bool pollCounter =
            function == 4 && (a == demo::Polls || a / 2 == (demo::FloatCopies + 2) / 2 ||
                              a / 2 == (demo::SwFloatCopies + 2) / 2);
        if (!pollCounter) {
          ASSERT_EQ(values[i], single[a]) << int{function} << " at " << a;
        }
      }
    }
  }
}

// --- values that move ---------------------------------------------------------------------------

struct LiveCase {
  double seconds;
  // Whole seconds cut down to 16 bits: 2.5 gives 2, and 65536.5 wraps round to 0.
  uint16_t secondsRegister;
  // The sine rounded to the nearest integer: 587.785 becomes 588 and 187.381 becomes 187.
  int16_t sine;
  // The ramp as an integer; at 12.345 s the copy holds 234.5 and this register 234.
  uint16_t ramp;
  float sineCopy;  // Python: 1000 * math.sin(2 * math.pi * t / 10)
  float rampCopy;  // 1000 * (t % 10) / 10
  // Unlike the 16-bit register, this copy keeps the fraction and does not wrap: 65536.5 stays
  // 65536.5.
  float secondsCopy;
};

const LiveCase kLive[] = {
    {0.0, 0, 0, 0, 0.0f, 0.0f, 0.0f},
    {0.3, 0, 187, 30, 187.3813145857246f, 30.0f, 0.3f},
    {1.0, 1, 588, 100, 587.7852522924732f, 100.0f, 1.0f},
    {2.5, 2, 1000, 250, 1000.0f, 250.0f, 2.5f},
    {7.5, 7, -1000, 750, -1000.0f, 750.0f, 7.5f},
    {12.0, 12, 951, 200, 951.0565162951535f, 200.0f, 12.0f},
    {12.345, 12, 995, 234, 995.2614022063083f, 234.5f, 12.345f},
    {65536.5, 0, -809, 650, -809.0169943749473f, 650.0f, 65536.5f},
};

// The rows run on one device. The last row leaves the clock at 65536.5 s and the exact checks then
// go back to 2.5 s, so the sine must depend on the time alone and not on earlier reads.
TEST_F(DemoDeviceTest, LiveRegistersAndTheirFloatCopiesAtGivenTimes) {
  for (const LiveCase& c : kLive) {
    clock_.SetSeconds(c.seconds);
    // One request covers the integers and both sets of float copies, so they can be compared with
    // one another.
    const auto r = Read(device_, 4, 0, 30);
    ASSERT_EQ(r.size(), 30u);
    EXPECT_EQ(r[demo::Seconds], c.secondsRegister) << c.seconds;
    EXPECT_EQ(static_cast<int16_t>(r[demo::Sine]), c.sine) << c.seconds;
    EXPECT_EQ(r[demo::Ramp], c.ramp) << c.seconds;
    const float copies[] = {c.secondsCopy, c.sineCopy, c.rampCopy};
    const uint16_t at[] = {demo::Seconds, demo::Sine, demo::Ramp};
    for (int k = 0; k < 3; ++k) {
      // Each integer register has a two-word copy, hence twice its address as the offset. The
      // first set puts the low word first, the second the high word.
      const int low = demo::FloatCopies + 2 * at[k];
      const int high = demo::SwFloatCopies + 2 * at[k];
      // The tolerance leaves room for float rounding, which near 1000 is well below 0.0001.
      EXPECT_NEAR(FloatOf(r[low + 1], r[low]), copies[k], 1e-3) << c.seconds << " " << k;
      // The second set is compared word by word with the first, so it must hold identical bits and
      // not just a close value.
      EXPECT_EQ(r[high], r[low + 1]) << c.seconds << " " << k;
      EXPECT_EQ(r[high + 1], r[low]) << c.seconds << " " << k;
    }
    // The walk has no column in the table, so its float copy is checked against the integer from
    // the same reply.
    EXPECT_EQ(
        FloatOf(r[demo::FloatCopies + 2 * demo::Walk + 1], r[demo::FloatCopies + 2 * demo::Walk]),
        static_cast<float>(r[demo::Walk]));
  }
  // Exact words where the value is exact: 1000.0f is 0x447A0000, -1000.0f 0xC47A0000.
  clock_.SetSeconds(2.5);
  EXPECT_EQ(Read(device_, 4, demo::FloatCopies + 2 * demo::Sine, 2),
            (std::vector<uint16_t>{0x0000, 0x447A}));
  EXPECT_EQ(Read(device_, 4, demo::SwFloatCopies + 2 * demo::Sine, 2),
            (std::vector<uint16_t>{0x447A, 0x0000}));
}

// Expected values follow from the time t: the fast wave is ON in the first half of each second,
// the slow one in the first 2.5 s of each 5 s, and the light moves one input per second through
// eight.
TEST_F(DemoDeviceTest, SquareWavesRunningLightAndBlinkers) {
  struct Case {
    double seconds;
    bool fast, slow, sinePositive;
    // The whole seconds modulo 8: 7.5 lights input 7, 9.99 lights 9 - 8 = 1, and 10.0 lights 2.
    int light;  // running light input lit
  };
  // 2.4 and 2.6 lie on either side of the slow wave's switch, and 5.1 just after the sine has
  // turned negative. At 10.0 the sine is back at zero, which does not count as positive.
  const Case cases[] = {
      {0.25, true, true, true, 0},   {0.75, false, true, true, 0},   {2.4, true, true, true, 2},
      {2.6, false, false, true, 2},  {3.2, true, false, true, 3},    {5.1, true, true, false, 5},
      {7.5, false, false, false, 7}, {9.99, false, false, false, 1}, {10.0, true, true, false, 2},
  };
  for (const Case& c : cases) {
    clock_.SetSeconds(c.seconds);
    const auto inputs = Read(device_, 2, 0, 16);
    ASSERT_EQ(inputs.size(), 16u);
    EXPECT_EQ(inputs[demo::SquareWave1Hz], c.fast) << c.seconds;
    EXPECT_EQ(inputs[demo::SquareWave02Hz], c.slow) << c.seconds;
    EXPECT_EQ(inputs[demo::SinePositive], c.sinePositive) << c.seconds;
    // Checks all eight inputs, so a second light left on would fail as well.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(inputs[8 + i], i == c.light) << c.seconds << " " << i;
    // The first three coils repeat the waves: the fast one, its inverse and the slow one.
    EXPECT_EQ(Read(device_, 1, 0, 3), (std::vector<uint16_t>{c.fast, !c.fast, c.slow}))
        << c.seconds;
  }
}

// The three setpoints are written together and the outputs then read at a chosen time. They act at
// once and without history: the rows go back from 3.0 s to 2.5 s and 1.5 s and still give the
// plain formula's value.
TEST_F(DemoDeviceTest, SetpointsDriveTheSineAndTheRamp) {
  struct Case {
    // The amplitude is read as a signed number. Periods are in tenths of a second, so 40 means 4
    // s.
    uint16_t amplitude, sinePeriod, rampPeriod;
    double seconds;
    // Both as raw register words, so a negative sine appears in two's complement: 0x8001 is
    // -32767.
    uint16_t sine, ramp;
  };
  // In the row with a ramp period of 20, 1.5 s is three quarters of 2 s and gives 750. The sine
  // there is 1000 x sin(0.3 pi) = 809, and the ramp ends at 1000 whatever the amplitude.
  const Case cases[] = {
      {2000, 40, 100, 1.0, 2000, 100},      // a quarter of 4 s
      {0xFE0C, 40, 100, 1.0, 0xFE0C, 100},  // amplitude -500
      {0x8000, 40, 100, 1.0, 0x8001, 100},  // -32768 acts as -32767
      {0x7FFF, 40, 100, 3.0, 0x8001, 300},  // 32767 x sin(3/2 pi)
      {1000, 0, 100, 2.5, 0, 250},          // period 0 stops the sine
      {1000, 100, 20, 1.5, 809, 750},       // ramp over 2 s
      {1000, 100, 0, 1.5, 809, 0},          // period 0 stops the ramp
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Ask(device_,
                  WriteRegisters(demo::SineAmplitude, {c.amplitude, c.sinePeriod, c.rampPeriod})),
              Hex("10 00 00 00 03"));
    clock_.SetSeconds(c.seconds);
    EXPECT_EQ(ReadOne(device_, 4, demo::Sine), c.sine) << c.amplitude << " " << c.seconds;
    EXPECT_EQ(ReadOne(device_, 4, demo::Ramp), c.ramp) << c.rampPeriod << " " << c.seconds;
    // The cast matters for rows such as 0xFE0C, which is -500 and must leave the input OFF
    // although the raw word is large.
    EXPECT_EQ(ReadOne(device_, 2, demo::SinePositive), static_cast<int16_t>(c.sine) > 0);
  }
}

// The expected numbers form one running count, so a read added or removed here shifts those after
// it. The two single reads give 1 and 2, the four reads around the counter add nothing, and half a
// float copy makes it 3.
TEST_F(DemoDeviceTest, PollCounterCountsEachRequestThatReadsItOnce) {
  EXPECT_EQ(ReadOne(device_, 4, demo::Polls), 1);
  EXPECT_EQ(ReadOne(device_, 4, demo::Polls), 2);
  Read(device_, 4, demo::Sine, 8);                               // 2..9: not the counter
  Read(device_, 3, demo::Polls, 1);                              // another table
  Read(device_, 4, demo::Seconds, 1);                            // beside it
  Read(device_, 4, demo::FloatCopies + 2 * demo::Polls + 2, 8);  // after its float copy
  const auto copy = Read(device_, 4, demo::FloatCopies + 2 * demo::Polls + 1, 1);  // half a copy
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(copy[0], 0x4040);  // 3.0f is 0x40400000, high word second
  // This request covers the register and both float copies, yet it raises the count by one, from 3
  // to 4, and shows the new value in all three places.
  const auto all = Read(device_, 4, 0, 30);
  ASSERT_EQ(all.size(), 30u);
  EXPECT_EQ(all[demo::Polls], 4);
  EXPECT_EQ(FloatOf(all[demo::FloatCopies + 3], all[demo::FloatCopies + 2]), 4.0f);
  EXPECT_EQ(FloatOf(all[demo::SwFloatCopies + 2], all[demo::SwFloatCopies + 3]), 4.0f);
  // A broadcast read is carried out, so it counts, though nobody hears the answer.
  EXPECT_TRUE(Ask(device_, Request(4, demo::Polls, 1), 0).empty());
  // The broadcast before this line was the fifth counted read, so this one returns 6.
  EXPECT_EQ(ReadOne(device_, 4, demo::Polls), 6);
}

// The walk of the default seed at given steps, computed in Python from SplitMix64
// (whose first number for seed 0 is 0xE220A8397B1DCDAF) as docs/demo-device.md describes it.
TEST_F(DemoDeviceTest, RandomWalkFollowsItsSeedWhateverTheReadsInBetween) {
  // This device is read at each step, while device_ is left alone until step 20,000. Equal values
  // then show that the walk depends on elapsed time and not on how often it is read.
  ManualClock everyTickClock;
  DemoDevice everyTick(Revision, everyTickClock.Function());
  // 2 - 5 is reflected to 3 at step 54019, 1000 + 5 to 995 at step 171550.
  const std::pair<int, int> golden[] = {
      {10, 506}, {100, 496}, {54'019, 3}, {171'550, 995}, {200'000, 475}};
  // Starts from the documented constant, so that the first step is held to the step limit too.
  int previous = demo::WalkStart;
  int lowest = previous;
  int highest = previous;
  for (int tick = 1; tick <= 200'000; ++tick) {
    // Moves time by exactly one walk interval per pass, so each read sees one new step.
    everyTickClock.Set(tick * demo::WalkInterval);
    const int walk = ReadOne(everyTick, 4, demo::Walk);
    // Holds at the bounds as well, because a reflected step is never longer than the drawn one: 2
    // - 5 = -3 turns into 3, a move of 1.
    ASSERT_LE(std::abs(walk - previous), demo::WalkMaxStep) << tick;
    ASSERT_GE(walk, demo::WalkMin);
    ASSERT_LE(walk, demo::WalkMax);
    lowest = std::min(lowest, walk);
    highest = std::max(highest, walk);
    previous = walk;
    // The listed steps pin the exact sequence, which the limits on step and range alone would not.
    for (const auto& [at, value] : golden) {
      if (tick == at) {
        EXPECT_EQ(walk, value) << tick;
      }
    }
    if (tick == 20'000) {  // a device read only now has walked the same way
      // The first read of device_ has to account for 20,000 steps at once.
      clock_.Set(tick * demo::WalkInterval);
      EXPECT_EQ(ReadOne(device_, 4, demo::Walk), walk);
    }
  }
  // Long enough to meet both bounds and turn back from them.
  EXPECT_EQ(lowest, demo::WalkMin);
  EXPECT_EQ(highest, demo::WalkMax);

  // Python: the first steps of seed + 1 are 495, 497, 493, 497, 502.
  ManualClock otherClock;
  // A neighbouring seed must give another walk, which shows that the constructor argument is used.
  DemoDevice otherSeed(Revision, otherClock.Function(), DemoDevice::DefaultSeed + 1);
  std::vector<uint16_t> walk;
  for (int tick = 1; tick <= 5; ++tick) {
    otherClock.Set(tick * demo::WalkInterval);
    walk.push_back(ReadOne(otherSeed, 4, demo::Walk));
  }
  EXPECT_EQ(walk, (std::vector<uint16_t>{495, 497, 493, 497, 502}));
}

// Five years are 157,680,000 s, well within the 64-bit nanosecond counter. The test asks for a
// value within bounds and a matching float copy, not for a particular number.
TEST_F(DemoDeviceTest, WalkLeftUnreadForYearsStaysInBounds) {
  clock_.Set(24h * 365 * 5);
  const auto r = Read(device_, 4, 0, 30);
  ASSERT_EQ(r.size(), 30u);
  EXPECT_LE(r[demo::Walk], demo::WalkMax);
  // The offsets 8 and 9 are twice the walk's address and the word after it, high word first.
  EXPECT_EQ(FloatOf(r[demo::SwFloatCopies + 8], r[demo::SwFloatCopies + 9]),
            static_cast<float>(r[demo::Walk]));
}

// --- writes -------------------------------------------------------------------------------------

TEST_F(DemoDeviceTest, WritesAreKeptAndReadBack) {
  // Uses the last register, whose address 0x270F is echoed in the reply.
  EXPECT_EQ(Ask(device_, Request(6, 9999, 0xBEEF)), Hex("06 27 0F BE EF"));
  EXPECT_EQ(ReadOne(device_, 3, 9999), 0xBEEF);
  // Input register 100 is read at the end of this test and must still be 30101, although the
  // holding register with the same address is overwritten here.
  Ask(device_, WriteRegisters(100, {1, 0xFFFF, 3}));
  // Reads one register more on each side. Those keep their initial 40001 + address, 40100 and
  // 40104, so the write touched just its three.
  EXPECT_EQ(Read(device_, 3, 99, 5), (std::vector<uint16_t>{40100, 1, 0xFFFF, 3, 40104}));

  // Both coils are set against their initial state: 9998 is even and starts OFF, 9999 is odd and
  // starts ON. A write that did nothing would therefore be noticed.
  EXPECT_EQ(Ask(device_, Request(5, 9998, 0xFF00)), Hex("05 27 0E FF 00"));
  EXPECT_EQ(Ask(device_, Request(5, 9999, 0x0000)), Hex("05 27 0F 00 00"));
  EXPECT_EQ(Read(device_, 1, 9996, 4), (std::vector<uint16_t>{0, 1, 1, 0}));
  // 0F 00 13 00 0A 02 CD 01: coils 19..28 become 1 0 1 1 0 0 1 1 1 0.
  Ask(device_, Hex("0F 00 13 00 0A 02 CD 01"));
  // Coils 18 and 29 frame the ten written ones and keep their initial OFF and ON.
  EXPECT_EQ(Read(device_, 1, 18, 12), (std::vector<uint16_t>{0, 1, 0, 1, 1, 0, 0, 1, 1, 1, 0, 1}));
  // Input tables are not writable.
  EXPECT_EQ(Read(device_, 4, 100, 1), (std::vector<uint16_t>{30101}));
}

TEST_F(DemoDeviceTest, AWrittenBlinkerKeepsItsValueAndTheOthersBlinkOn) {
  // The inverse blinker would be OFF at 0.25, 1.25 and 3.0 s, so reading 1 there shows that the
  // written value has replaced the blinking.
  Ask(device_, Request(5, demo::BlinkerInverse, 0xFF00));
  for (double t : {0.25, 0.75, 1.25, 3.0}) {
    clock_.SetSeconds(t);
    // The blinking is worked out again from the time: periods of 1 s and 5 s, ON in the first
    // half.
    const bool fast = std::fmod(t, 1.0) < 0.5;
    const bool slow = std::fmod(t, 5.0) < 2.5;
    EXPECT_EQ(Read(device_, 1, 0, 3), (std::vector<uint16_t>{fast, 1, slow})) << t;
  }
  // One request can stop several blinkers. At 0.25 s the first would otherwise be ON, and at 3.0 s
  // the third would be OFF.
  Ask(device_, WriteCoils(0, {false, false, true, true}));  // all three, and coil 3
  for (double t : {0.25, 0.75, 3.0}) {
    clock_.SetSeconds(t);
    EXPECT_EQ(Read(device_, 1, 0, 4), (std::vector<uint16_t>{0, 0, 1, 1})) << t;
  }
}

// --- units and buffers --------------------------------------------------------------------------

TEST_F(DemoDeviceTest, AnswersEveryUnitUnlessLimitedAndCarriesOutBroadcasts) {
  EXPECT_FALSE(device_.UnitFilter());
  for (int unit : {1, 17, 247, 255}) {
    // Register 10 starts as 40001 + 10 = 40011, which is 0x9C4B, and each unit number sees the
    // same map.
    EXPECT_EQ(Ask(device_, Request(3, 10, 1), static_cast<uint8_t>(unit)), Hex("03 02 9C 4B"));
  }
  // Unit 0 gets no reply, so the effect has to be read back through another unit.
  EXPECT_TRUE(Ask(device_, Request(6, 10, 0x0101), 0).empty());
  EXPECT_EQ(ReadOne(device_, 3, 10), 0x0101);

  device_.SetUnitFilter(5);
  EXPECT_EQ(device_.UnitFilter(), 5);
  // The silence alone does not show whether the write was done; the read through unit 5 below
  // does, still finding 40012 = 0x9C4C.
  EXPECT_TRUE(Ask(device_, Request(6, 11, 0x0202), 6).empty());
  EXPECT_TRUE(Ask(device_, Request(7, 0, 0), 4).empty());  // not even an exception
  EXPECT_EQ(Ask(device_, Request(3, 11, 1), 5),
            Hex("03 02 9C 4C"));  // the write above was not done
  // A broadcast gets past the filter, and the next read finds its value.
  EXPECT_TRUE(Ask(device_, Request(6, 11, 0x0303), 0).empty());
  EXPECT_EQ(Ask(device_, Request(3, 11, 1), 5), Hex("03 02 03 03"));

  // Without a filter unit 6 is answered again, and the register keeps what was written while the
  // filter was set.
  device_.SetUnitFilter(std::nullopt);
  EXPECT_EQ(Ask(device_, Request(3, 11, 1), 6), Hex("03 02 03 03"));
}

// --- diagnostics, the event log, the FIFO queues and files -------------------------------------

TEST_F(DemoDeviceTest, CountersCountWhatTheDeviceSaw) {
  device_.SetUnitFilter(1);
  Ask(device_, Request(3, 0, 1));                          // answered
  Ask(device_, Request(3, 0, 0));                          // an exception
  Ask(device_, Request(6, 0, 7), 0);                       // a broadcast: carried out, unanswered
  EXPECT_TRUE(Ask(device_, Request(3, 0, 1), 2).empty());  // another unit's: on the bus only
  device_.NoteCommunicationError();
  device_.NoteOverrun();
  // Each request below is a bus and a server message itself, counted as it comes.
  const struct {
    uint16_t sub;
    uint16_t value;
  } counts[] = {
      {11, 5}, {12, 1}, {13, 1},
      {14, 7}, {15, 1}, {16, 0},
      {17, 0}, {18, 1}, {2, demo::OverrunFlag},
      {20, 0}, {18, 0}, {2, 0},
  };
  for (const auto& c : counts) {
    EXPECT_EQ(Ask(device_, Request(8, c.sub, 0)), Request(8, c.sub, c.value)) << c.sub;
  }
  // The event counter: the requests carried out without exception, but not its own.
  EXPECT_EQ(Ask(device_, Hex("0B")), Hex("0B 00 00 00 0E"));
  EXPECT_EQ(Ask(device_, Hex("0B")), Hex("0B 00 00 00 0E"));
  EXPECT_EQ(ReadOne(device_, 3, 0), 7);

  EXPECT_EQ(Ask(device_, Request(8, 10, 0)), Request(8, 10, 0));  // counted after it clears
  EXPECT_EQ(Ask(device_, Request(8, 11, 0)), Request(8, 11, 1));
  EXPECT_EQ(Ask(device_, Request(8, 13, 0)), Request(8, 13, 0));
  EXPECT_EQ(Ask(device_, Hex("0B")), Hex("0B 00 00 00 03"));

  EXPECT_EQ(device_.AsciiDelimiter(), '\n');
  Ask(device_, Hex("08 00 03 3A 00"));
  EXPECT_EQ(device_.AsciiDelimiter(), ':');
}

// Receive events 0x80 (+ 0x20 listening only, + 0x40 broadcast, + 0x02 communication error),
// send events 0x40 (+ 0x01 after exceptions 1 to 3), 0x04 listen only entered, 0x00 restart.
TEST_F(DemoDeviceTest, ListensOnlyUntilRestartedAndLogsEveryEvent) {
  EXPECT_EQ(Ask(device_, Request(3, 7, 1)), Hex("03 02 9C 48"));
  EXPECT_EQ(Ask(device_, Request(3, 7, 0)), Hex("83 03"));
  Ask(device_, Request(6, 8, 0x1111), 0);
  device_.NoteCommunicationError();
  EXPECT_TRUE(Ask(device_, Hex("08 00 04 00 00")).empty());
  // Listening only: nothing answered or done, a restart with a wrong data field included.
  EXPECT_TRUE(Ask(device_, Request(6, 7, 0x2222)).empty());
  EXPECT_TRUE(Ask(device_, Hex("08 00 01 12 34")).empty());
  EXPECT_TRUE(Ask(device_, Hex("0C")).empty());
  EXPECT_TRUE(Ask(device_, Hex("08 00 01 00 00")).empty());  // unanswered, but restarts
  EXPECT_EQ(Ask(device_, Hex("0C")),
            Hex("0C 14 00 00 00 00 00 01 80 00 A0 A0 A0 A0 04 80 82 C0 41 80 40 80"));
  EXPECT_EQ(Read(device_, 3, 7, 2), (std::vector<uint16_t>{40008, 0x1111}));

  EXPECT_EQ(Ask(device_, Hex("08 00 01 FF 00")), Hex("08 00 01 FF 00"));  // clears the log
  EXPECT_EQ(Ask(device_, Hex("0C")), Hex("0C 08 00 00 00 00 00 01 80 00"));
  for (int i = 0; i < 40; ++i) Read(device_, 3, 0, 1);
  const Bytes log = Ask(device_, Hex("0C"));
  ASSERT_EQ(log.size(), 8u + 64u);
  EXPECT_EQ(log[1], 6 + 64);
  EXPECT_EQ(Bytes(log.begin() + 2, log.begin() + 11), Hex("00 00 00 29 00 2A 80 40 80"));
}

TEST_F(DemoDeviceTest, FifoQueuesFillAsTimePasses) {
  const struct {
    double seconds;
    uint16_t pointer;
    int first;  // the oldest entry; -1: exception 3
    int count;
  } cases[] = {
      {0.9, demo::Fifo, 0, 0},
      {1.0, demo::Fifo, 1, 1},
      {3.5, demo::Fifo, 1, 3},
      {31.0, demo::Fifo, 1, 31},
      {40.2, demo::Fifo, 10, 31},
      {65540.0, demo::Fifo, 65510, 31},
      {3.5, demo::OverflowingFifo, 1, 3},
      {31.9, demo::OverflowingFifo, 1, 31},
      {32.0, demo::OverflowingFifo, -1, 0},
  };
  for (const auto& c : cases) {
    clock_.SetSeconds(c.seconds);
    const Bytes reply = Ask(device_, Bytes{24, HighByte(c.pointer), LowByte(c.pointer)});
    if (c.first < 0) {
      EXPECT_EQ(reply, Hex("98 03")) << c.seconds;
      continue;
    }
    Bytes expected = {24, 0, static_cast<uint8_t>(2 + 2 * c.count), 0,
                      static_cast<uint8_t>(c.count)};
    for (int i = 0; i < c.count; ++i) {
      const auto entry = static_cast<uint16_t>(c.first + i);
      expected.push_back(HighByte(entry));
      expected.push_back(LowByte(entry));
    }
    EXPECT_EQ(reply, expected) << c.seconds << " at " << c.pointer;
  }
}

TEST_F(DemoDeviceTest, WritesOfFilesMasksAndReadWriteReadBack) {
  EXPECT_EQ(Ask(device_, Request(6, 4, 0x0012)), Request(6, 4, 0x0012));
  // The protocol document's mask write: 0012 AND 00F2 OR (0025 AND NOT 00F2) is 0017.
  EXPECT_EQ(Ask(device_, Hex("16 00 04 00 F2 00 25")), Hex("16 00 04 00 F2 00 25"));
  EXPECT_EQ(ReadOne(device_, 3, 4), 0x0017);
  EXPECT_EQ(Ask(device_, Hex("16 00 04 FF FF 00 00")), Hex("16 00 04 FF FF 00 00"));
  EXPECT_EQ(ReadOne(device_, 3, 4), 0x0017);
  EXPECT_EQ(Ask(device_, Hex("16 00 04 00 00 AB CD")), Hex("16 00 04 00 00 AB CD"));
  EXPECT_EQ(ReadOne(device_, 3, 4), 0xABCD);

  // Two sub-requests in one write, read back in one read with the record before and after.
  const Bytes write = Hex("15 14 06 00 02 00 05 00 02 11 11 22 22 06 00 01 00 63 00 01 33 33");
  EXPECT_EQ(Ask(device_, write), write);
  EXPECT_EQ(Ask(device_, Hex("14 0E 06 00 02 00 04 00 04 06 00 01 00 62 00 02")),
            Hex("14 10 09 06 07 D4 11 11 22 22 07 D7 05 06 04 4A 33 33"));

  // 121 registers written by 23, the most it takes.
  Bytes readWrite = Hex("17 00 00 00 01 00 0A 00 79 F2");
  for (int i = 0; i < 121; ++i) readWrite.insert(readWrite.end(), {0x0A, static_cast<uint8_t>(i)});
  EXPECT_EQ(Ask(device_, readWrite), Hex("17 02 03 E8"));
  EXPECT_EQ(Read(device_, 3, 129, 2), (std::vector<uint16_t>{0x0A77, 0x0A78}));
  EXPECT_EQ(ReadOne(device_, 3, 131), 40132);
  readWrite[8] = 0x7A;  // 122 registers
  readWrite[9] = 0xF4;
  readWrite.insert(readWrite.end(), {0, 0});
  EXPECT_EQ(Ask(device_, readWrite), Hex("97 03"));
}

// Every extended object in two replies, the second asked for by the first's next object id;
// the split falls in the same place whatever the revision's length.
TEST(DemoDeviceIdentityTest, ExtendedObjectsStreamInTwoReplies) {
  for (const std::string& revision : {std::string(), std::string("1.2.3"), std::string(64, 'r')}) {
    DemoDevice device(revision);
    std::vector<std::pair<uint8_t, std::string>> objects;
    std::vector<Bytes> heads;
    uint8_t next = 0;
    for (int round = 0; round < 4; ++round) {
      const Bytes reply = Ask(device, Bytes{0x2B, 0x0E, 0x03, next});
      ASSERT_GE(reply.size(), 7u);
      heads.emplace_back(reply.begin(), reply.begin() + 7);
      std::size_t at = 7;
      for (int k = 0; k < reply[6]; ++k) {
        ASSERT_LE(at + 2 + reply[at + 1], reply.size());
        objects.emplace_back(
            reply[at], std::string(reply.begin() + at + 2, reply.begin() + at + 2 + reply[at + 1]));
        at += 2 + reply[at + 1];
      }
      EXPECT_EQ(at, reply.size());
      if (reply[4] == 0) break;
      next = reply[5];
    }
    EXPECT_EQ(heads, (std::vector<Bytes>{Hex("2B 0E 03 83 FF 80 07"), Hex("2B 0E 03 83 00 00 02")}))
        << revision;
    const std::vector<std::pair<uint8_t, std::string>> expected = {
        {0x00, "Quelby"},
        {0x01, "QDEMO"},
        {0x02, revision},
        {0x03, "https://quelby.example/"},
        {0x04, "Quelby demo device"},
        {0x05, "Demo"},
        {0x06, "Demo register map"},
        {0x80, std::string(demo::MapObjectValue)},
        {0x81, "Files 1-4, 100 records; FIFOs at 100, 101"},
    };
    EXPECT_EQ(objects, expected) << revision;
  }
}

TEST_F(DemoDeviceTest, NothingIsDoneWithoutRoomForTheLargestReply) {
  // One byte less than Handle() asks for, although the reply to this write needs just five.
  std::array<uint8_t, DemoDevice::MaxPduSize - 1> small{};
  const Bytes write = Request(6, 12, 0x1111);
  EXPECT_EQ(device_.Handle(1, write, small), 0u);
  // Still the initial 40001 + 12, so the room is checked before the write is carried out and not
  // when the reply is built.
  EXPECT_EQ(ReadOne(device_, 3, 12), 40013);
  std::array<uint8_t, DemoDevice::MaxPduSize> room{};
  // An empty request has no function code to answer, so not even an exception comes back.
  EXPECT_EQ(device_.Handle(1, {}, room), 0u);
}

TEST(DemoDeviceIdentityTest, ALongRevisionIsCutToFitEveryReply) {
  // Longer than a one-byte length field can express, so the device has to shorten it.
  const std::string revision(300, '7');
  DemoDevice device(revision);
  const Bytes id = Ask(device, Hex("11"));
  // The 4 bytes are function code, byte count, server ID and run state, and the 13 are the vendor
  // and product text with its two spaces. The byte count leaves out itself and the function code,
  // hence the 2 in the next check.
  ASSERT_EQ(id.size(), 4 + 13 + demo::MaxRevisionLength);
  EXPECT_EQ(id[1], 2 + 13 + demo::MaxRevisionLength);
  const Bytes objects = Ask(device, Hex("2B 0E 04 02"));
  // Nine bytes come before the text in a reply with one object, and the last of them is its
  // length.
  ASSERT_EQ(objects.size(), 9 + demo::MaxRevisionLength);
  EXPECT_EQ(objects[8], demo::MaxRevisionLength);
  EXPECT_EQ(std::string(objects.begin() + 9, objects.end()),
            revision.substr(0, demo::MaxRevisionLength));
}

// Readers, writers and a moving clock at once; ThreadSanitizer watches the device's state.
TEST_F(DemoDeviceTest, ServesSeveralThreadsAtOnce) {
  constexpr int Writers = 3;
  constexpr int Rounds = 2000;
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < Writers; ++w) {
    threads.emplace_back([&, w] {
      // Bases 1000, 1010 and 1020 keep the writers apart, so each must read back precisely what it
      // wrote last.
      const auto base = static_cast<uint16_t>(1000 + 10 * w);
      for (int round = 0; round < Rounds; ++round) {
        // The writer's number sits above bit 12 and the round below it. Rounds stay under 4096, so
        // values of different writers never coincide.
        const auto value = static_cast<uint16_t>(w << 12 | round);
        std::array<uint8_t, DemoDevice::MaxPduSize> reply{};
        // The sizes are those of normal replies: 5 for a write, 2 + 6 = 8 for three registers, 2 +
        // 60 = 62 for thirty. Comparing the first and the third register would reveal a write that
        // was seen half done.
        if (device_.Handle(1, WriteRegisters(base, {value, value, value}), reply) != 5 ||
            device_.Handle(1, Request(3, base, 3), reply) != 8 ||
            (reply[2] << 8 | reply[3]) != value || (reply[6] << 8 | reply[7]) != value ||
            device_.Handle(1, Request(4, 0, 30), reply) != 62) {
          failed = true;
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int round = 0; round < Rounds; ++round) clock_.Set(round * 10ms);
  });
  threads.emplace_back([&] {
    for (int round = 0; round < Rounds; ++round) {
      // Switches between unit 1 and no filter. The writers use unit 1, which both settings accept,
      // so none of their requests may go unanswered.
      device_.SetUnitFilter(round % 2 ? std::optional<uint8_t>(1) : std::nullopt);
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed);
  // Each round reads the counter once, with its 30-register request: 3 x 2000 = 6000, and this
  // read makes 6001. A lost update between threads would leave it lower.
  EXPECT_EQ(ReadOne(device_, 4, demo::Polls), Writers * Rounds + 1);
}

// --- libmodbus's client through Modbus TCP ------------------------------------------------------

// A minimal Modbus TCP server around a device: MBAP header in, Handle(), MBAP header out; one
// thread per connection. Enough for libmodbus's client to talk to the device.
class MbapServer {
 public:
  // The device must outlive the server, because the connection threads call it until they are
  // joined.
  explicit MbapServer(DemoDevice& device) : device_(device) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The port is left at 0, so the system picks a free one and getsockname() fetches it into the
    // same structure. Tests running side by side therefore do not compete for a port.
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listen_, 8) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
    }
    port_ = ntohs(address.sin_port);
    // Must exist before the thread starts, as the acceptor polls it from its first Wait().
    stop_ = eventfd(0, EFD_CLOEXEC);
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~MbapServer() {
    // An eventfd takes writes of eight bytes, hence the 64-bit type.
    const uint64_t one = 1;
    (void)!write(stop_, &one, sizeof(one));  // stays readable: wakes every thread
    // The acceptor goes first: once it has ended, connections_ no longer grows and can be walked
    // without a lock. The descriptors are closed last, when no thread polls them any more.
    acceptor_.join();
    for (auto& t : connections_) t.join();
    close(listen_);
    close(stop_);
  }

  uint16_t Port() const { return port_; }

 private:
  // Waits until `fd` is readable; false once the server stops.
  bool Wait(int fd) {
    // Watches the stop event beside the socket, so a thread waiting without a time limit can still
    // be ended.
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
    while (poll(fds, 2, -1) < 0) {
      // A signal only interrupts the wait, which is then repeated; other errors end the thread's
      // loop as a stop would.
      if (errno != EINTR) return false;
    }
    // The stop event wins even when data is waiting. A hang-up or error on `fd` also returns true,
    // and the following call on the socket then reports it.
    return !(fds[1].revents & POLLIN);
  }

  // TCP keeps no message boundaries, so a header or PDU may arrive in pieces and is collected here
  // until complete. False stands for a stop, an error or a connection closed by the client.
  bool ReadExactly(int fd, uint8_t* buffer, std::size_t n) {
    for (std::size_t got = 0; got < n;) {
      if (!Wait(fd)) return false;
      const ssize_t r = recv(fd, buffer + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }

  void Accept() {
    while (Wait(listen_)) {
      const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      // A client may be gone again before it is accepted; the loop then waits for the next one.
      if (fd < 0) continue;
      int on = 1;
      // Sends the small replies at once instead of letting the system hold them back to be merged.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      // Finished threads stay in the vector too, and the destructor joins them with the rest.
      connections_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    uint8_t header[7];
    uint8_t request[DemoDevice::MaxPduSize];
    uint8_t reply[7 + DemoDevice::MaxPduSize];
    while (ReadExactly(fd, header, 7)) {
      // The length counts the unit byte, which is already part of the 7 bytes read, so length - 1
      // bytes of PDU follow.
      const int length = header[4] << 8 | header[5];  // unit and PDU
      // Accepts protocol number 0 and a PDU of 1 to 253 bytes. Anything else ends the connection,
      // since the start of the next frame could no longer be found. The length is checked before
      // the read that depends on it.
      if (header[2] != 0 || header[3] != 0 || length < 2 || length > 254 ||
          !ReadExactly(fd, request, static_cast<std::size_t>(length - 1))) {
        break;
      }
      const std::size_t n = device_.Handle(
          header[6], std::span<const uint8_t>(request, static_cast<std::size_t>(length - 1)),
          std::span<uint8_t>(reply + 7, DemoDevice::MaxPduSize));
      // No reply means that nothing is sent, so a client asking a filtered unit runs into its
      // timeout while the connection stays open.
      if (n == 0) continue;
      // Copies the transaction and protocol numbers, by which the client matches the reply to its
      // request.
      std::copy_n(header, 4, reply);
      // The length field again includes the unit byte, hence n + 1: a PDU of 29 bytes gives 30,
      // sent as 00 1E.
      reply[4] = static_cast<uint8_t>((n + 1) >> 8);
      reply[5] = static_cast<uint8_t>(n + 1);
      reply[6] = header[6];
      // Without MSG_NOSIGNAL, a client that has closed its end could stop the whole test program
      // through SIGPIPE.
      if (send(fd, reply, 7 + n, MSG_NOSIGNAL) != static_cast<ssize_t>(7 + n)) break;
    }
    close(fd);
  }

  DemoDevice& device_;
  int listen_ = -1;
  int stop_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // only the acceptor adds, before it is joined
};

// Closes the connection before freeing the context that holds it, and lets a test leave early
// through ASSERT without leaking either.
struct ModbusDeleter {
  void operator()(modbus_t* ctx) const {
    modbus_close(ctx);
    modbus_free(ctx);
  }
};
using Modbus = std::unique_ptr<modbus_t, ModbusDeleter>;

// Throws on failure because it returns a value, and the ASSERT macros need a function returning
// void. The owner is created first, so the context is released on that path too.
Modbus Connect(uint16_t port, int unit = 1, int timeoutMs = 2000) {
  Modbus ctx(modbus_new_tcp("127.0.0.1", port));
  if (!ctx) throw std::runtime_error("modbus_new_tcp failed");
  modbus_set_slave(ctx.get(), unit);
  modbus_set_response_timeout(ctx.get(), 0, static_cast<uint32_t>(timeoutMs) * 1000);
  if (modbus_connect(ctx.get()) != 0) {
    throw std::runtime_error(std::string("modbus_connect: ") + modbus_strerror(errno));
  }
  return ctx;
}

class DemoDeviceOverTcpTest : public DemoDeviceTest {
 protected:
  // As a member of the derived class it is destroyed before clock_ and device_, so its threads
  // have ended by the time those go.
  MbapServer server_{device_};
};

TEST_F(DemoDeviceOverTcpTest, LibmodbusReadsEveryTableAndTheWordOrders) {
  Modbus ctx = Connect(server_.Port());
  uint16_t regs[125];
  ASSERT_EQ(modbus_read_registers(ctx.get(), 0, 5, regs), 5) << modbus_strerror(errno);
  // Three setpoints, then 40001 + address for registers 3 and 4.
  EXPECT_EQ(std::vector<uint16_t>(regs, regs + 5),
            (std::vector<uint16_t>{1000, 100, 100, 40004, 40005}));

  // One read fetches the block from the integer constants to the end of the second double; the
  // checks below pick from it by address.
  ASSERT_EQ(modbus_read_input_registers(ctx.get(), demo::AllOnes, 22, regs), 22);
  // Turns a map address into a pointer into regs. It is valid for addresses from AllOnes up, and
  // only until the next read overwrites regs.
  const auto at = [&](uint16_t address) { return &regs[address - demo::AllOnes]; };
  EXPECT_EQ(*at(demo::AllOnes), 0xFFFF);
  EXPECT_EQ(static_cast<int16_t>(*at(demo::MinInt16)), -32768);
  // libmodbus names byte orders: ABCD is high word first, CDAB low word first.
  EXPECT_EQ(modbus_get_float_cdab(at(demo::PiFloat)), std::numbers::pi_v<float>);
  EXPECT_EQ(modbus_get_float_abcd(at(demo::PiSwFloat)), std::numbers::pi_v<float>);
  // The macro takes the first register as the high word, so it suits the constants stored in that
  // order.
  EXPECT_EQ(MODBUS_GET_INT32_FROM_INT16(at(demo::MinusOneInt32), 0), -1);
  EXPECT_EQ(static_cast<uint32_t>(MODBUS_GET_INT32_FROM_INT16(at(demo::Hex32HighWordFirst), 0)),
            0x12345678u);
  uint64_t lowFirst = 0;
  uint64_t highFirst = 0;
  for (int i = 0; i < 4; ++i) {
    // Builds the same 64 bits from both orders: here word i lands at bit 16 * i, while the next
    // line pushes earlier words upwards, which makes the first one the highest.
    lowFirst |= uint64_t{at(demo::PiDouble)[i]} << (16 * i);
    highFirst = highFirst << 16 | at(demo::PiSwDouble)[i];
  }
  EXPECT_EQ(std::bit_cast<double>(lowFirst), std::numbers::pi);
  EXPECT_EQ(std::bit_cast<double>(highFirst), std::numbers::pi);

  clock_.SetSeconds(2.5);
  ASSERT_EQ(modbus_read_input_registers(ctx.get(), 0, 30, regs), 30);
  EXPECT_EQ(regs[demo::Sine], 1000);
  EXPECT_EQ(modbus_get_float_cdab(&regs[demo::FloatCopies + 2 * demo::Sine]), 1000.0f);
  EXPECT_EQ(modbus_get_float_abcd(&regs[demo::SwFloatCopies + 2 * demo::Sine]), 1000.0f);
  EXPECT_EQ(modbus_get_float_abcd(&regs[demo::SwFloatCopies + 2 * demo::Seconds]), 2.5f);

  ASSERT_EQ(modbus_read_input_registers(ctx.get(), demo::Text, 10, regs), 10);
  std::string text;
  // Stops at the terminating zero register, or after ten registers if there were none.
  for (int i = 0; i < 10 && regs[i] != 0; ++i) {
    text += static_cast<char>(regs[i] >> 8);
    // Each register holds two characters, the first in the high byte. A text of odd length would
    // leave the low byte zero, which is not a character.
    if (regs[i] & 0xFF) text += static_cast<char>(regs[i] & 0xFF);
  }
  EXPECT_EQ(text, demo::TextValue);

  uint8_t bits[2000];
  ASSERT_EQ(modbus_read_input_bits(ctx.get(), demo::Word1234, 16, bits), 16);
  uint16_t word = 0;
  // The first input is bit 0 of the word, so the bits go back in with the lowest address at the
  // bottom.
  for (int i = 0; i < 16; ++i) word = static_cast<uint16_t>(word | bits[i] << i);
  EXPECT_EQ(word, 0x1234);
  // Starts at an odd address that is not a multiple of 8, with the largest quantity allowed, so
  // the packed bits do not line up with the map's own bytes.
  ASSERT_EQ(modbus_read_bits(ctx.get(), 7995, 2000, bits), 2000);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(bits[i], (7995 + i) % 2) << i;
}

TEST_F(DemoDeviceOverTcpTest, LibmodbusWritesAndSeesExceptionsAndIdentity) {
  Modbus ctx = Connect(server_.Port());
  ASSERT_EQ(modbus_write_register(ctx.get(), 500, 0xBEEF), 1) << modbus_strerror(errno);
  const uint16_t values[] = {1, 2, 3};
  ASSERT_EQ(modbus_write_registers(ctx.get(), 9997, 3, values), 3);
  uint16_t regs[4];
  ASSERT_EQ(modbus_read_registers(ctx.get(), 9996, 4, regs), 4);
  EXPECT_EQ(std::vector<uint16_t>(regs, regs + 4), (std::vector<uint16_t>{49997, 1, 2, 3}));
  ASSERT_EQ(modbus_read_registers(ctx.get(), 500, 1, regs), 1);
  EXPECT_EQ(regs[0], 0xBEEF);

  ASSERT_EQ(modbus_write_bit(ctx.get(), 9999, 0), 1);
  const uint8_t coils[] = {1, 1, 0, 1, 0, 0, 0, 0, 1};
  ASSERT_EQ(modbus_write_bits(ctx.get(), 4000, 9, coils), 9);
  uint8_t bits[10];
  ASSERT_EQ(modbus_read_bits(ctx.get(), 4000, 9, bits), 9);
  EXPECT_EQ(Bytes(bits, bits + 9), Bytes(coils, coils + 9));
  ASSERT_EQ(modbus_read_bits(ctx.get(), 9998, 2, bits), 2);
  EXPECT_EQ(Bytes(bits, bits + 2), (Bytes{0, 0}));

  EXPECT_EQ(modbus_read_registers(ctx.get(), 9999, 2, regs), -1);
  EXPECT_EQ(errno, EMBXILADD);
  EXPECT_EQ(modbus_read_input_bits(ctx.get(), 10000, 1, bits), -1);
  EXPECT_EQ(errno, EMBXILADD);
  // Function 23 writes 600..602, then reads 599..602; 22 keeps the low byte and sets 12 above.
  ASSERT_EQ(modbus_write_and_read_registers(ctx.get(), 600, 3, values, 599, 4, regs), 4)
      << modbus_strerror(errno);
  EXPECT_EQ(std::vector<uint16_t>(regs, regs + 4), (std::vector<uint16_t>{40600, 1, 2, 3}));
  ASSERT_EQ(modbus_mask_write_register(ctx.get(), 600, 0x00FF, 0x1200), 1)
      << modbus_strerror(errno);
  ASSERT_EQ(modbus_read_registers(ctx.get(), 600, 1, regs), 1);
  EXPECT_EQ(regs[0], 0x1201);

  uint8_t id[64];
  const int n = modbus_report_slave_id(ctx.get(), sizeof(id), id);
  ASSERT_EQ(n, 2 + 18);
  EXPECT_EQ(id[0], demo::ServerId);
  EXPECT_EQ(id[1], 0xFF);  // running
  EXPECT_EQ(std::string(id + 2, id + n), "Quelby QDEMO 1.2.3");
}

// libmodbus 3.1 frames replies by function code and knows no function 43, so device
// identification goes over a plain socket, read by the MBAP length.
TEST_F(DemoDeviceOverTcpTest, DeviceIdentificationOverAPlainSocket) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server_.Port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const Bytes request = Hex("12 34 00 00 00 05 07 2B 0E 01 00");
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  Bytes reply(7);
  std::size_t got = 0;
  std::size_t want = 7;
  while (got < want) {
    const ssize_t n = recv(fd, reply.data() + got, want - got, 0);
    ASSERT_GT(n, 0) << std::strerror(errno);
    got += static_cast<std::size_t>(n);
    if (got == 7 && want == 7) {
      want = 6 + (reply[4] << 8 | reply[5]);
      reply.resize(want);
    }
  }
  close(fd);
  EXPECT_EQ(reply, Hex("12 34 00 00 00 1E 07 2B 0E 01 83 00 00 03 00 06 'Quelby' 01 05 'QDEMO' "
                       "02 05 '1.2.3'"));
}

TEST_F(DemoDeviceOverTcpTest, ALimitedDeviceIgnoresOtherUnits) {
  device_.SetUnitFilter(5);
  Modbus mine = Connect(server_.Port(), 5);
  // The short timeout keeps the test quick, since this client waits in vain.
  Modbus other = Connect(server_.Port(), 6, 200);
  uint16_t reg = 0;
  // Asked first, the matching unit shows that the server works, so the later timeout is due to the
  // filter.
  EXPECT_EQ(modbus_read_registers(mine.get(), 3, 1, &reg), 1);
  EXPECT_EQ(reg, 40004);
  EXPECT_EQ(modbus_read_registers(other.get(), 3, 1, &reg), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
}

// Several clients at once, each writing its own registers and reading them back.
TEST_F(DemoDeviceOverTcpTest, ServesSeveralLibmodbusClientsAtOnce) {
  constexpr int Clients = 3;
  constexpr int Rounds = 200;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < Clients; ++k) {
    threads.emplace_back([&, k] {
      // Each thread has its own context and connection, so the server runs a thread per client and
      // the device is entered from several at once.
      Modbus ctx = Connect(server_.Port());
      for (int round = 0; round < Rounds; ++round) {
        const uint16_t mine[] = {static_cast<uint16_t>(k), static_cast<uint16_t>(round)};
        uint16_t back[2] = {};
        uint16_t live[30];
        // The chain stops at the first failure, so a round counts as good only if the write, both
        // reads and the comparison succeed. Clients use registers 200, 202 and 204 onwards, two
        // each.
        if (modbus_write_registers(ctx.get(), 200 + 2 * k, 2, mine) == 2 &&
            modbus_read_registers(ctx.get(), 200 + 2 * k, 2, back) == 2 && back[0] == mine[0] &&
            back[1] == mine[1] && modbus_read_input_registers(ctx.get(), 0, 30, live) == 30) {
          ++good;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, Clients * Rounds);
  // One counted read per round gives 3 x 200 = 600, and this one makes 601. It would be higher if
  // a request had reached the device twice.
  EXPECT_EQ(ReadOne(device_, 4, demo::Polls), Clients * Rounds + 1);
}

}  // namespace
}  // namespace quelby
