#include "demo/demo_device.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "protocol/codec.h"
#include "protocol/requests.h"

namespace quelby {

namespace {

using namespace std::chrono_literals;

enum ExceptionCode : uint8_t {
  IllegalFunction = 1,
  IllegalDataAddress = 2,
  IllegalDataValue = 3,
  ServerDeviceFailure = 4,
  ServerDeviceBusy = 6,
  NegativeAcknowledge = 7,
};

// The counters of diagnostics, in the order of Counters.
constexpr uint16_t FirstCounter = BusMessageCount;
constexpr uint16_t LastCounter = BusCharacterOverrunCount;

// Comm event log bytes of the serial line.
constexpr uint8_t ReceiveEvent = 0x80;
constexpr uint8_t ReceivedCommunicationError = 0x02;
constexpr uint8_t ReceivedOverrun = 0x10;
constexpr uint8_t ReceivedInListenOnly = 0x20;
constexpr uint8_t ReceivedBroadcast = 0x40;
constexpr uint8_t SendEvent = 0x40;
constexpr uint8_t EnteredListenOnly = 0x04;
constexpr uint8_t CommunicationsRestart = 0x00;

// The send event's bit for an exception reply.
uint8_t SentExceptionBits(uint8_t code) {
  if (code <= IllegalDataValue) return 0x01;
  if (code == ServerDeviceFailure) return 0x02;
  if (code <= ServerDeviceBusy) return 0x04;
  if (code == NegativeAcknowledge) return 0x08;
  return 0;
}

constexpr uint8_t ReadDeviceIdentificationType = 14;
// Extended identification, stream and individual access.
constexpr uint8_t ConformityLevel = 0x83;
constexpr uint8_t RunIndicatorOn = 0xFF;
constexpr uint8_t MoreFollows = 0xFF;
constexpr std::size_t DeviceIdHeader =
    7;  // function, MEI type, code, conformity, more, next, count
// The regular objects with the shortest revision leave no room for the first private object,
// and both private objects fit one reply: the extended stream takes two replies, always.
static_assert(DeviceIdHeader + 7 * 2 + demo::VendorName.size() + demo::ProductCode.size() +
                  demo::VendorUrl.size() + demo::ProductName.size() + demo::ModelName.size() +
                  demo::UserApplicationName.size() + 2 + demo::MapObjectValue.size() >
              DemoDevice::MaxPduSize);
static_assert(DeviceIdHeader + 4 + demo::MapObjectValue.size() + demo::ExtrasObjectValue.size() <=
              DemoDevice::MaxPduSize);
static_assert(DeviceIdHeader + 7 * 2 + demo::VendorName.size() + demo::ProductCode.size() +
                  demo::MaxRevisionLength + demo::VendorUrl.size() + demo::ProductName.size() +
                  demo::ModelName.size() + demo::UserApplicationName.size() <=
              DemoDevice::MaxPduSize);

// Function 23 writes at most this many registers.
constexpr uint16_t MaxReadWriteWrites = 121;
// Byte counts of the file record requests.
constexpr uint8_t MinReadFileBytes = 0x07;
constexpr uint8_t MinWriteFileBytes = 0x09;
constexpr uint8_t FileReferenceType = 6;
constexpr std::size_t FileSubRequest = 7;  // reference type, file, record, length

// Input registers 0 .. LiveEnd - 1 hold the live values and their float copies.
constexpr uint16_t LiveEnd = demo::SwFloatCopies + 2 * demo::LiveCount;
// Discrete inputs below this one move with time.
constexpr uint16_t LiveInputsEnd = demo::RunningLight + 8;

constexpr int64_t TenthOfSecondNs = 100'000'000;
constexpr int64_t SecondNs = 1'000'000'000;
// The longest period a holding register sets: a double holds it, and any time within it, exactly.
constexpr int64_t MaxPeriodNs = int64_t{UINT16_MAX} * TenthOfSecondNs;
static_assert(MaxPeriodNs < int64_t{1} << std::numeric_limits<double>::digits);
// A walk left unread longer than this (an hour of steps) resumes where it stopped instead of
// catching up on every step, so one request never computes more than this many.
constexpr int64_t MaxWalkCatchUp = 36'000;

// An exception reply is the function code with its top bit set, then the reason: a refused
// function 3 is answered 0x83 and the code. Returns the reply's length, as the other reply
// builders do.
std::size_t Exception(uint8_t* reply, uint8_t function, uint8_t code) {
  reply[0] = static_cast<uint8_t>(function | 0x80);
  reply[1] = code;
  return 2;
}

// The sum is formed in 32 bits, so address 65535 with count 2 gives 65537 and does not wrap round
// to a small address.
bool InMap(uint16_t address, uint32_t count) { return address + count <= demo::MapSize; }

uint16_t Word(std::span<const uint8_t> bytes, std::size_t i) {
  return static_cast<uint16_t>(bytes[i] << 8 | bytes[i + 1]);
}

// One sub-request of a file record request: where its record words are in `files_`.
struct FileRecords {
  uint8_t type;
  uint16_t file;
  uint16_t record;
  uint16_t length;

  bool Exists() const {
    return type == FileReferenceType && file >= 1 && file <= demo::FileCount &&
           uint32_t{record} + length <= demo::FileRecords;
  }
  std::size_t First() const { return std::size_t{file - 1u} * demo::FileRecords + record; }
};

FileRecords FileRecordsAt(std::span<const uint8_t> request, std::size_t at) {
  return {request[at], Word(request, at + 1), Word(request, at + 3), Word(request, at + 5)};
}

// Both ranges exclude their end, so ranges that only touch do not overlap: registers 3 and 4
// (first 3, end 5) miss a range starting at 5.
bool Overlaps(uint32_t first, uint32_t end, uint32_t otherFirst, uint32_t otherCount) {
  return first < otherFirst + otherCount && otherFirst < end;
}

// Whether input registers first .. end - 1 include live register k or one of its float copies.
bool ReadsLive(uint32_t first, uint32_t end, uint16_t k) {
  return Overlaps(first, end, k, 1) || Overlaps(first, end, demo::FloatCopies + 2 * k, 2) ||
         Overlaps(first, end, demo::SwFloatCopies + 2 * k, 2);
}

// The square waves of discrete inputs 0 and 1.
bool FastWave(int64_t elapsedNs) { return elapsedNs % SecondNs < SecondNs / 2; }
// On for the first 2.5 s of every 5 s.
bool SlowWave(int64_t elapsedNs) { return elapsedNs % (5 * SecondNs) < 5 * SecondNs / 2; }

// Modbus sends registers high byte first, whatever the byte order of the machine.
void PutWord(uint8_t* out, uint16_t word) {
  out[0] = HighByte(word);
  out[1] = LowByte(word);
}

// Stores `words` lowest word first at `lowFirst` and highest word first at `highFirst`.
template <std::size_t N, typename Table>
void PutWords(Table& table, std::size_t lowFirst, std::size_t highFirst, uint64_t bits) {
  for (std::size_t i = 0; i < N; ++i) {
    const auto word = static_cast<uint16_t>(bits >> (16 * i));
    table[lowFirst + i] = word;
    table[highFirst + N - 1 - i] = word;
  }
}

template <typename Table>
void PutFloat(Table& table, std::size_t lowFirst, std::size_t highFirst, float value) {
  PutWords<2>(table, lowFirst, highFirst, std::bit_cast<uint32_t>(value));
}

// Packs `count` bits, one a byte (0 or 1), into bytes of eight, the first bit in the least
// significant place; reads up to 7 bytes past `count`. The multiplication moves the bit of byte
// i of a little-endian word to place 56 + i; no two products meet, so nothing carries.
void PackBits(const uint8_t* bits, std::size_t count, uint8_t* out) {
  static_assert(std::endian::native == std::endian::little);
  for (std::size_t i = 0; i < count; i += 8) {
    uint64_t eight;
    std::memcpy(&eight, bits + i, sizeof(eight));
    out[i / 8] = static_cast<uint8_t>((eight * 0x0102040810204080ULL) >> 56);
  }
  // The last group may have picked up entries past count; unused places must be zero in the reply.
  // With count 10 the second byte is masked with 0x03.
  if (count % 8) out[count / 8] &= static_cast<uint8_t>((1u << (count % 8)) - 1);
}

// Coil `coil`'s bit among the blinkers' (none for a coil that is no blinker).
uint8_t BlinkerBit(uint16_t coil) {
  static_assert(demo::BlinkerCount <= 8, "a bit each in a byte");
  if (coil >= demo::BlinkerCount) return 0;
  return static_cast<uint8_t>(1u << coil);
}

// Uses the same bit order as PackBits, so it can correct single bits of a packed reply: index 10
// is bit 2 of byte 1. It clears as well as sets, since the packed bit may be either.
void SetBit(uint8_t* data, std::size_t index, bool on) {
  const auto mask = static_cast<uint8_t>(1u << (index % 8));
  if (on) {
    data[index / 8] |= mask;
  } else {
    data[index / 8] &= static_cast<uint8_t>(~mask);
  }
}

constexpr uint64_t GoldenGamma = 0x9E3779B97F4A7C15ULL;

// Number k (from 1) of a SplitMix64 generator seeded with `seed`. Taken by index, the step at a
// tick does not depend on which ticks were read before.
uint64_t SplitMix64(uint64_t seed, uint64_t k) {
  // The generator's state grows by GoldenGamma at each step, so k steps are one multiplication;
  // unsigned overflow wraps, as the algorithm expects.
  uint64_t x = seed + k * GoldenGamma;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

}  // namespace

// The live values at one instant. A reply is built from a single sample, so a register and its
// float copies agree. The sine stays 0 unless Sample was asked for it.
struct DemoDevice::Live {
  int64_t elapsedNs = 0;
  double sine = 0;  // unrounded
  double ramp = 0;  // unrounded, 0 <= ramp < RampTop
  int rampStep = 0;
  int walk = 0;
};

DemoDevice::DemoDevice(std::string revision, DemoClock clock, uint64_t seed)
    : revision_(revision.substr(0, demo::MaxRevisionLength)),
      clock_(clock ? std::move(clock) : DemoClock([] { return std::chrono::steady_clock::now(); })),
      seed_(seed),
      start_(clock_()) {
  for (uint16_t a = 0; a < demo::MapSize; ++a) {
    inputRegisters_[a] = demo::InputRegisterPattern(a);
    holdingRegisters_[a] = demo::HoldingRegisterPattern(a);
    discreteInputs_[a] = demo::BitPattern(a);
    coils_[a] = demo::BitPattern(a);
  }
  holdingRegisters_[demo::SineAmplitude] = demo::DefaultSineAmplitude;
  holdingRegisters_[demo::SinePeriod] = demo::DefaultSinePeriod;
  holdingRegisters_[demo::RampPeriod] = demo::DefaultRampPeriod;

  auto& ir = inputRegisters_;
  ir[demo::AllOnes] = 0xFFFF;
  ir[demo::MaxInt16] = 0x7FFF;
  ir[demo::MinInt16] = 0x8000;
  ir[demo::MinusOneInt32] = ir[demo::MinusOneInt32 + 1] = 0xFFFF;
  PutWords<2>(ir, demo::Hex32LowWordFirst, demo::Hex32HighWordFirst, 0x12345678);
  PutFloat(ir, demo::PiFloat, demo::PiSwFloat, std::numbers::pi_v<float>);
  PutWords<4>(ir, demo::PiDouble, demo::PiSwDouble, std::bit_cast<uint64_t>(std::numbers::pi));
  const std::string_view text = demo::TextValue;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const auto high = static_cast<uint8_t>(text[i]);
    const auto low = static_cast<uint8_t>(i + 1 < text.size() ? text[i + 1] : 0);
    ir[demo::Text + i / 2] = static_cast<uint16_t>(high << 8 | low);
  }
  ir[demo::Text + (text.size() + 1) / 2] = 0;

  for (uint16_t bit = 0; bit < 16; ++bit)
    discreteInputs_[demo::Word1234 + bit] = (0x1234 >> bit) & 1;
  for (uint16_t file = 1; file <= demo::FileCount; ++file) {
    for (uint16_t record = 0; record < demo::FileRecords; ++record) {
      files_[(file - 1u) * demo::FileRecords + record] = demo::FileRecordPattern(file, record);
    }
  }
}

void DemoDevice::SetUnitFilter(std::optional<uint8_t> unit) {
  // -1 stands for no filter, which no unit number can equal. Relaxed order is enough because no
  // other data is published with the value.
  unitFilter_.store(unit ? *unit : -1, std::memory_order_relaxed);
}

std::optional<uint8_t> DemoDevice::UnitFilter() const {
  const int unit = unitFilter_.load(std::memory_order_relaxed);
  if (unit < 0) return std::nullopt;
  return static_cast<uint8_t>(unit);
}

uint8_t DemoDevice::AsciiDelimiter() const {
  return asciiDelimiter_.load(std::memory_order_relaxed);
}

void DemoDevice::NoteCommunicationError() {
  std::lock_guard lock(mutex_);
  ++counters_.busCommunicationErrors;
  LogEvent(ReceiveEvent | ReceivedCommunicationError | (listenOnly_ ? ReceivedInListenOnly : 0));
}

void DemoDevice::NoteOverrun() {
  std::lock_guard lock(mutex_);
  ++counters_.busCharacterOverruns;
  diagnosticRegister_ |= demo::OverrunFlag;
  LogEvent(ReceiveEvent | ReceivedOverrun | (listenOnly_ ? ReceivedInListenOnly : 0));
}

std::size_t DemoDevice::Handle(uint8_t unit, std::span<const uint8_t> requestPdu,
                               std::span<uint8_t> replyPdu) {
  if (requestPdu.empty() || replyPdu.size() < MaxPduSize) return 0;
  const int filter = unitFilter_.load(std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  ++counters_.busMessages;
  if (unit != 0 && filter >= 0 && unit != filter) return 0;
  ++counters_.serverMessages;
  const bool broadcast = unit == 0;
  const bool listening = listenOnly_;
  LogEvent(ReceiveEvent | (listening ? ReceivedInListenOnly : 0) |
           (broadcast ? ReceivedBroadcast : 0));
  // Listening only, the device carries out nothing but the restart that ends it.
  const bool restart = requestPdu.size() == 5 && requestPdu[0] == DiagnosticsFunction &&
                       Word(requestPdu, 1) == RestartCommunications;
  uint8_t* reply = replyPdu.data();
  const std::size_t length = !listening || restart ? Serve(requestPdu, reply) : 0;
  const bool exception = length > 0 && (reply[0] & 0x80);
  const bool sent = length > 0 && !broadcast && !listening;
  if (sent) {
    if (exception) ++counters_.busExceptionErrors;
    LogEvent(SendEvent | (exception ? SentExceptionBits(reply[1]) : 0));
  } else {
    ++counters_.serverNoResponses;
  }
  if ((!listening || restart) && !exception && requestPdu[0] != CommEventCounterFunction) {
    ++eventCount_;
  }
  if (pendingRestart_) {
    Restart(*pendingRestart_);
    pendingRestart_.reset();
  }
  return sent ? length : 0;
}

void DemoDevice::LogEvent(uint8_t event) {
  std::copy_backward(events_.begin(), events_.end() - 1, events_.end());
  events_[0] = event;
  eventsLogged_ = std::min(eventsLogged_ + 1, MaxEvents);
}

void DemoDevice::Restart(bool clearLog) {
  listenOnly_ = false;
  counters_ = {};
  eventCount_ = 0;
  if (clearLog) eventsLogged_ = 0;
  LogEvent(CommunicationsRestart);
}

std::size_t DemoDevice::Serve(std::span<const uint8_t> request, uint8_t* reply) {
  const uint8_t function = request[0];
  const std::size_t size = request.size();
  const auto word = [&](std::size_t i) { return Word(request, i); };
  switch (function) {
    case 1:
    case 2:
    case 3:
    case 4: {
      if (size != 5) return Exception(reply, function, IllegalDataValue);
      const uint16_t address = word(1);
      const uint16_t count = word(3);
      const uint16_t limit = function <= 2 ? MaxReadBits : MaxReadRegisters;
      if (count == 0 || count > limit) return Exception(reply, function, IllegalDataValue);
      if (!InMap(address, count)) return Exception(reply, function, IllegalDataAddress);
      return function <= 2 ? ReadBits(function, address, count, reply)
                           : ReadRegisters(function, address, count, reply);
    }
    case 5:
    case 6: {
      if (size != 5) return Exception(reply, function, IllegalDataValue);
      const uint16_t address = word(1);
      const uint16_t value = word(3);
      if (function == 5 && value != 0x0000 && value != 0xFF00) {
        return Exception(reply, function, IllegalDataValue);
      }
      if (!InMap(address, 1)) return Exception(reply, function, IllegalDataAddress);
      if (function == 5) {
        coils_[address] = value != 0;
        blinkersTakenOver_ |= BlinkerBit(address);
      } else {
        holdingRegisters_[address] = value;
      }
      std::copy_n(request.data(), 5, reply);
      return 5;
    }
    case ReadExceptionStatusFunction: {
      if (size != 1) return Exception(reply, function, IllegalDataValue);
      uint8_t coils[3];
      ReadBits(1, 0, 8, coils);
      reply[0] = function;
      reply[1] = coils[2];
      return 2;
    }
    case DiagnosticsFunction:
      return Diagnostics(request, reply);
    case CommEventCounterFunction:
      if (size != 1) return Exception(reply, function, IllegalDataValue);
      reply[0] = function;
      PutWord(reply + 1, 0x0000);  // status: never busy with a program command
      PutWord(reply + 3, eventCount_);
      return 5;
    case CommEventLogFunction:
      if (size != 1) return Exception(reply, function, IllegalDataValue);
      return CommEventLog(reply);
    case 15:
    case 16: {
      if (size < 6) return Exception(reply, function, IllegalDataValue);
      const uint16_t address = word(1);
      const uint16_t count = word(3);
      const uint8_t byteCount = request[5];
      const bool bits = function == 15;
      const uint16_t limit = bits ? MaxWriteBits : MaxWriteRegisters;
      const uint32_t expected = bits ? (count + 7u) / 8u : 2u * count;
      if (count == 0 || count > limit || byteCount != expected || size != 6u + byteCount) {
        return Exception(reply, function, IllegalDataValue);
      }
      if (!InMap(address, count)) return Exception(reply, function, IllegalDataAddress);
      for (uint16_t i = 0; i < count; ++i) {
        const uint16_t at = static_cast<uint16_t>(address + i);
        if (bits) {
          coils_[at] = (request[6 + i / 8] >> (i % 8)) & 1;
          blinkersTakenOver_ |= BlinkerBit(at);
        } else {
          holdingRegisters_[at] = word(6 + 2u * i);
        }
      }
      std::copy_n(request.data(), 5, reply);
      return 5;
    }
    case ReportServerIdFunction:
      if (size != 1) return Exception(reply, function, IllegalDataValue);
      return ReportServerId(reply);
    case ReadFileRecordFunction:
      return ReadFileRecord(request, reply);
    case WriteFileRecordFunction:
      return WriteFileRecord(request, reply);
    case MaskWriteFunction: {
      if (size != 7) return Exception(reply, function, IllegalDataValue);
      const uint16_t address = word(1);
      if (!InMap(address, 1)) return Exception(reply, function, IllegalDataAddress);
      const uint16_t andMask = word(3);
      const uint16_t orMask = word(5);
      uint16_t& value = holdingRegisters_[address];
      value = static_cast<uint16_t>((value & andMask) | (orMask & ~andMask));
      std::copy_n(request.data(), 7, reply);
      return 7;
    }
    case ReadWriteRegistersFunction:
      return ReadWriteRegisters(request, reply);
    case ReadFifoFunction:
      if (size != 3) return Exception(reply, function, IllegalDataValue);
      return ReadFifo(word(1), reply);
    case EncapsulatedInterfaceFunction:
      if (size >= 2 && request[1] != ReadDeviceIdentificationType) {
        return Exception(reply, function, IllegalFunction);
      }
      if (size != 4 || request[2] < 1 || request[2] > 4) {
        return Exception(reply, function, IllegalDataValue);
      }
      return ReadDeviceIdentification(request[2], request[3], reply);
    default:
      return Exception(reply, function, IllegalFunction);
  }
}

std::size_t DemoDevice::Diagnostics(std::span<const uint8_t> request, uint8_t* reply) {
  constexpr uint8_t F = DiagnosticsFunction;
  if (request.size() < 3) return Exception(reply, F, IllegalDataValue);
  const uint16_t sub = Word(request, 1);
  if (sub == ReturnQueryData) {
    std::copy(request.begin(), request.end(), reply);
    return request.size();
  }
  const bool known = sub <= ForceListenOnly || (sub >= ClearCounters && sub <= LastCounter) ||
                     sub == ClearOverrunCounter;
  if (!known) return Exception(reply, F, IllegalFunction);
  if (request.size() != 5) return Exception(reply, F, IllegalDataValue);
  const uint16_t data = Word(request, 3);
  const auto echo = [&](uint16_t value) {
    reply[0] = F;
    PutWord(reply + 1, sub);
    PutWord(reply + 3, value);
    return std::size_t{5};
  };
  if (sub == RestartCommunications) {
    if (data != 0x0000 && data != 0xFF00) return Exception(reply, F, IllegalDataValue);
    // Answered before the restart is carried out.
    pendingRestart_ = data == 0xFF00;
    return echo(data);
  }
  if (sub == ChangeAsciiDelimiter) {
    if (LowByte(data) != 0) return Exception(reply, F, IllegalDataValue);
    asciiDelimiter_.store(HighByte(data), std::memory_order_relaxed);
    return echo(data);
  }
  if (data != 0) return Exception(reply, F, IllegalDataValue);
  switch (sub) {
    case ReturnDiagnosticRegister:
      return echo(diagnosticRegister_);
    case ForceListenOnly:
      listenOnly_ = true;
      LogEvent(EnteredListenOnly);
      return 0;  // never answered
    case ClearCounters:
      counters_ = {};
      eventCount_ = 0;
      diagnosticRegister_ = 0;
      return echo(0);
    case ClearOverrunCounter:
      counters_.busCharacterOverruns = 0;
      diagnosticRegister_ &= static_cast<uint16_t>(~demo::OverrunFlag);
      return echo(0);
    default: {
      const uint16_t counters[] = {
          counters_.busMessages,    counters_.busCommunicationErrors, counters_.busExceptionErrors,
          counters_.serverMessages, counters_.serverNoResponses,      counters_.serverNaks,
          counters_.serverBusy,     counters_.busCharacterOverruns,
      };
      static_assert(std::size(counters) == LastCounter - FirstCounter + 1);
      return echo(counters[sub - FirstCounter]);
    }
  }
}

std::size_t DemoDevice::CommEventLog(uint8_t* reply) const {
  reply[0] = CommEventLogFunction;
  reply[1] = static_cast<uint8_t>(6 + eventsLogged_);
  PutWord(reply + 2, 0x0000);  // status: never busy
  PutWord(reply + 4, eventCount_);
  PutWord(reply + 6, counters_.busMessages);
  std::copy_n(events_.begin(), eventsLogged_, reply + 8);
  return 8 + eventsLogged_;
}

std::size_t DemoDevice::ReadFileRecord(std::span<const uint8_t> request, uint8_t* reply) const {
  constexpr uint8_t F = ReadFileRecordFunction;
  if (request.size() < 2) return Exception(reply, F, IllegalDataValue);
  const uint8_t byteCount = request[1];
  if (byteCount < MinReadFileBytes || byteCount > MaxReadFileBytes ||
      byteCount % FileSubRequest != 0 || request.size() != 2u + byteCount) {
    return Exception(reply, F, IllegalDataValue);
  }
  std::size_t replySize = 2;
  for (std::size_t at = 2; at < request.size(); at += FileSubRequest) {
    const FileRecords records = FileRecordsAt(request, at);
    replySize += 2 + 2u * records.length;
    if (records.length == 0 || replySize > DemoDevice::MaxPduSize) {
      return Exception(reply, F, IllegalDataValue);
    }
  }
  for (std::size_t at = 2; at < request.size(); at += FileSubRequest) {
    if (!FileRecordsAt(request, at).Exists()) return Exception(reply, F, IllegalDataAddress);
  }
  reply[0] = F;
  reply[1] = static_cast<uint8_t>(replySize - 2);
  std::size_t n = 2;
  for (std::size_t at = 2; at < request.size(); at += FileSubRequest) {
    const FileRecords records = FileRecordsAt(request, at);
    reply[n++] = static_cast<uint8_t>(1 + 2 * records.length);
    reply[n++] = FileReferenceType;
    for (uint16_t i = 0; i < records.length; ++i, n += 2) {
      PutWord(reply + n, files_[records.First() + i]);
    }
  }
  return n;
}

std::size_t DemoDevice::WriteFileRecord(std::span<const uint8_t> request, uint8_t* reply) {
  constexpr uint8_t F = WriteFileRecordFunction;
  if (request.size() < 2) return Exception(reply, F, IllegalDataValue);
  const uint8_t byteCount = request[1];
  if (byteCount < MinWriteFileBytes || byteCount > MaxWriteFileBytes ||
      request.size() != 2u + byteCount) {
    return Exception(reply, F, IllegalDataValue);
  }
  // The sub-requests must fill the byte count exactly, each with its record data.
  std::size_t at = 2;
  while (at < request.size()) {
    if (at + FileSubRequest > request.size()) return Exception(reply, F, IllegalDataValue);
    const FileRecords records = FileRecordsAt(request, at);
    at += FileSubRequest + 2u * records.length;
    if (records.length == 0 || at > request.size()) return Exception(reply, F, IllegalDataValue);
  }
  for (at = 2; at < request.size(); at += FileSubRequest + 2u * Word(request, at + 5)) {
    if (!FileRecordsAt(request, at).Exists()) return Exception(reply, F, IllegalDataAddress);
  }
  for (at = 2; at < request.size();) {
    const FileRecords records = FileRecordsAt(request, at);
    at += FileSubRequest;
    for (uint16_t i = 0; i < records.length; ++i, at += 2) {
      files_[records.First() + i] = Word(request, at);
    }
  }
  std::copy(request.begin(), request.end(), reply);
  return request.size();
}

std::size_t DemoDevice::ReadWriteRegisters(std::span<const uint8_t> request, uint8_t* reply) {
  constexpr uint8_t F = ReadWriteRegistersFunction;
  if (request.size() < 10) return Exception(reply, F, IllegalDataValue);
  const uint16_t readAddress = Word(request, 1);
  const uint16_t readCount = Word(request, 3);
  const uint16_t writeAddress = Word(request, 5);
  const uint16_t writeCount = Word(request, 7);
  const uint8_t byteCount = request[9];
  if (readCount == 0 || readCount > MaxReadRegisters || writeCount == 0 ||
      writeCount > MaxReadWriteWrites || byteCount != 2u * writeCount ||
      request.size() != 10u + byteCount) {
    return Exception(reply, F, IllegalDataValue);
  }
  if (!InMap(readAddress, readCount) || !InMap(writeAddress, writeCount)) {
    return Exception(reply, F, IllegalDataAddress);
  }
  // The write first: a read of the registers written gives the new values.
  for (uint16_t i = 0; i < writeCount; ++i) {
    holdingRegisters_[writeAddress + i] = Word(request, 10 + 2u * i);
  }
  const std::size_t n = ReadRegisters(3, readAddress, readCount, reply);
  reply[0] = F;
  return n;
}

std::size_t DemoDevice::ReadFifo(uint16_t pointer, uint8_t* reply) const {
  constexpr uint8_t F = ReadFifoFunction;
  if (pointer != demo::Fifo && pointer != demo::OverflowingFifo) {
    return Exception(reply, F, IllegalDataAddress);
  }
  // One entry a second since the start; the bounded queue has dropped the oldest.
  const int64_t queued = ElapsedNs() / SecondNs;
  const int64_t count =
      pointer == demo::Fifo ? std::min<int64_t>(queued, demo::MaxFifoCount) : queued;
  if (count > demo::MaxFifoCount) return Exception(reply, F, IllegalDataValue);
  reply[0] = F;
  PutWord(reply + 1, static_cast<uint16_t>(2 + 2 * count));
  PutWord(reply + 3, static_cast<uint16_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    PutWord(reply + 5 + 2 * i, static_cast<uint16_t>(queued - count + 1 + i));
  }
  return static_cast<std::size_t>(5 + 2 * count);
}

// Packs the stored bits first, then corrects those that move with time. Serve has checked the
// range and the count.
std::size_t DemoDevice::ReadBits(uint8_t function, uint16_t address, uint16_t count,
                                 uint8_t* reply) {
  const std::size_t bytes = (count + 7u) / 8u;
  reply[0] = function;
  reply[1] = static_cast<uint8_t>(bytes);
  uint8_t* data = reply + 2;
  PackBits((function == 1 ? coils_ : discreteInputs_).data() + address, count, data);

  const uint32_t end = uint32_t{address} + count;
  if (function == 1 && address < demo::BlinkerCount) {
    const int64_t ns = ElapsedNs();
    const bool blinkers[demo::BlinkerCount] = {FastWave(ns), !FastWave(ns), SlowWave(ns)};
    // Only blinkers inside the requested range are touched; index a - address is the place in the
    // reply, not in the table.
    for (uint16_t a = address; a < std::min<uint32_t>(end, demo::BlinkerCount); ++a) {
      if (!(blinkersTakenOver_ >> a & 1)) SetBit(data, a - address, blinkers[a]);
    }
  } else if (function == 2 && address < LiveInputsEnd) {
    const bool needSine = Overlaps(address, end, demo::SinePositive, 1);
    const Live live = Sample(needSine);
    uint8_t inputs[LiveInputsEnd] = {};
    // Inputs below LiveInputsEnd that are not computed keep their stored value, because the loop
    // at the end rewrites every requested one from this copy.
    std::copy_n(discreteInputs_.data(), LiveInputsEnd, inputs);
    inputs[demo::SquareWave1Hz] = FastWave(live.elapsedNs);
    inputs[demo::SquareWave02Hz] = SlowWave(live.elapsedNs);
    inputs[demo::SinePositive] = live.sine > 0;
    // One light is on at a time and moves each second: at 10.3 s, 10 % 8 = 2 lights the third.
    for (int i = 0; i < 8; ++i) inputs[demo::RunningLight + i] = live.elapsedNs / SecondNs % 8 == i;
    for (uint16_t a = address; a < std::min<uint32_t>(end, LiveInputsEnd); ++a) {
      SetBit(data, a - address, inputs[a]);
    }
  }
  return 2 + bytes;
}

std::size_t DemoDevice::ReadRegisters(uint8_t function, uint16_t address, uint16_t count,
                                      uint8_t* reply) {
  reply[0] = function;
  reply[1] = static_cast<uint8_t>(2 * count);
  uint8_t* data = reply + 2;
  const uint16_t* table = function == 3 ? holdingRegisters_.data() : inputRegisters_.data();
  const uint32_t end = uint32_t{address} + count;
  uint16_t a = address;
  if (function == 4 && address < LiveEnd) {
    using namespace demo;
    if (ReadsLive(address, end, Polls)) ++polls_;
    const Live live = Sample(ReadsLive(address, end, Sine));
    std::array<uint16_t, LiveEnd> block;
    std::copy_n(table, LiveEnd, block.begin());
    block[Seconds] = static_cast<uint16_t>(live.elapsedNs / SecondNs);
    block[Polls] = static_cast<uint16_t>(polls_);
    block[Sine] = static_cast<uint16_t>(static_cast<int16_t>(std::lround(live.sine)));
    block[Ramp] = static_cast<uint16_t>(live.rampStep);
    block[Walk] = static_cast<uint16_t>(live.walk);
    const float copies[LiveCount] = {
        static_cast<float>(static_cast<double>(live.elapsedNs) / SecondNs),
        static_cast<float>(polls_), static_cast<float>(live.sine), static_cast<float>(live.ramp),
        static_cast<float>(live.walk)};
    for (std::size_t k = 0; k < LiveCount; ++k) {
      PutFloat(block, FloatCopies + 2 * k, SwFloatCopies + 2 * k, copies[k]);
    }
    for (; a < std::min<uint32_t>(end, LiveEnd); ++a) PutWord(data + 2 * (a - address), block[a]);
  }
  for (; a < end; ++a) PutWord(data + 2 * (a - address), table[a]);
  return 2 + 2u * count;
}

DemoDevice::Live DemoDevice::Sample(bool needSine) {
  Live live;
  live.elapsedNs = ElapsedNs();
  if (needSine) {
    int amplitude = static_cast<int16_t>(holdingRegisters_[demo::SineAmplitude]);
    amplitude = std::max(amplitude, -32767);  // keeps the rounded sine within int16
    const int64_t period = holdingRegisters_[demo::SinePeriod] * TenthOfSecondNs;
    if (period > 0) {
      const double phase =
          static_cast<double>(live.elapsedNs % period) / static_cast<double>(period);
      live.sine = amplitude * std::sin(2 * std::numbers::pi * phase);
    }
  }
  const int64_t rampPeriod = holdingRegisters_[demo::RampPeriod] * TenthOfSecondNs;
  if (rampPeriod > 0) {
    const int64_t into = live.elapsedNs % rampPeriod;
    live.rampStep = static_cast<int>(into * demo::RampTop / rampPeriod);
    live.ramp = static_cast<double>(into) * demo::RampTop / static_cast<double>(rampPeriod);
  }
  live.walk = WalkAt(live.elapsedNs);
  return live;
}

int64_t DemoDevice::ElapsedNs() const {
  const auto elapsed = clock_() - start_;
  // A clock that runs behind start_ counts as 0, which keeps the remainders and ticks from going
  // negative.
  return std::max<int64_t>(0,
                           std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
}

int DemoDevice::WalkAt(int64_t elapsedNs) {
  const int64_t tick = elapsedNs / std::chrono::nanoseconds(demo::WalkInterval).count();
  // Reads within one tick return the same value, and a clock that steps back leaves the walk where
  // it is.
  if (tick <= walkTick_) return walk_;
  // With walkTick_ 0 and tick 50,000 this moves to 14,000, so the loop makes 36,000 steps,
  // starting from the old walk_.
  walkTick_ = std::max(walkTick_, tick - MaxWalkCatchUp);
  constexpr uint64_t Steps = 2 * demo::WalkMaxStep + 1;
  for (int64_t k = walkTick_ + 1; k <= tick; ++k) {
    // The remainder runs from 0 to 2 * WalkMaxStep; taking WalkMaxStep off centres the step on 0,
    // with both extremes included.
    int value = walk_ + static_cast<int>(SplitMix64(seed_, static_cast<uint64_t>(k)) % Steps) -
                demo::WalkMaxStep;
    // Reflected at the bounds, so the walk does not stick to them.
    if (value < demo::WalkMin) value = 2 * demo::WalkMin - value;
    // A value 3 above WalkMax ends 3 below it.
    if (value > demo::WalkMax) value = 2 * demo::WalkMax - value;
    walk_ = value;
  }
  walkTick_ = tick;
  return walk_;
}

std::size_t DemoDevice::ReportServerId(uint8_t* reply) const {
  std::string data =
      std::string(demo::VendorName) + " " + std::string(demo::ProductCode) + " " + revision_;
  reply[0] = ReportServerIdFunction;
  // The byte count covers the server id and the run indicator as well as the text, but not the two
  // bytes before them.
  reply[1] = static_cast<uint8_t>(2 + data.size());
  reply[2] = demo::ServerId;
  reply[3] = RunIndicatorOn;
  std::copy(data.begin(), data.end(), reply + 4);
  return 4 + data.size();
}

std::size_t DemoDevice::ReadDeviceIdentification(uint8_t code, uint8_t object,
                                                 uint8_t* reply) const {
  struct Object {
    uint8_t id;
    std::string_view value;
  };
  // Basic, regular and extended objects, in the order a stream gives them.
  const Object objects[] = {
      {0x00, demo::VendorName},
      {0x01, demo::ProductCode},
      {0x02, revision_},
      {0x03, demo::VendorUrl},
      {0x04, demo::ProductName},
      {0x05, demo::ModelName},
      {0x06, demo::UserApplicationName},
      {demo::MapObject, demo::MapObjectValue},
      {demo::ExtrasObject, demo::ExtrasObjectValue},
  };
  constexpr std::size_t Basic = 3;
  constexpr std::size_t Regular = 7;
  const std::size_t known = code == 1 ? Basic : code == 2 ? Regular : std::size(objects);
  std::size_t first = 0;
  while (first < known && objects[first].id != object) ++first;
  std::size_t end = known;
  if (code == 4) {  // individual access: the object asked for, which must exist
    if (first == known) return Exception(reply, EncapsulatedInterfaceFunction, IllegalDataAddress);
    end = first + 1;
  } else if (first == known) {
    first = 0;  // a stream from an unknown object starts again at the first
  }
  std::size_t n = DeviceIdHeader;
  std::size_t id = first;
  // As many whole objects as fit; the rest follows in the next reply.
  for (; id < end && n + 2 + objects[id].value.size() <= MaxPduSize; ++id) {
    reply[n++] = objects[id].id;
    reply[n++] = static_cast<uint8_t>(objects[id].value.size());
    n = std::copy(objects[id].value.begin(), objects[id].value.end(), reply + n) - reply;
  }
  reply[0] = EncapsulatedInterfaceFunction;
  reply[1] = ReadDeviceIdentificationType;
  reply[2] = code;
  reply[3] = ConformityLevel;
  reply[4] = id < end ? MoreFollows : 0x00;
  reply[5] = id < end ? objects[id].id : 0x00;
  reply[6] = static_cast<uint8_t>(id - first);
  return n;
}

}  // namespace quelby
