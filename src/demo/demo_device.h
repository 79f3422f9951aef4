// The demo device: a simulated Modbus slave that answers request PDUs, so that the program has
// something to poll on a machine with no slave attached. It knows nothing of transports: a
// server (TCP, RTU, or a link inside the program) takes the unit identifier and the PDU out of
// a frame, calls Handle and frames the reply it gets.
//
// Thread safety: every member may be called from any thread at any time; one device may serve
// several clients at once. Handle serialises on one mutex, held for the few hundred
// nanoseconds a request takes; the clock is called under it, so the values one client sees
// never go back in time against another's.
//
// Conformance. Every public function a master sends is served as the Modbus application
// protocol describes it: 1 to 6, 15 and 16, 7 (read exception status), 8 (diagnostics), 11 and
// 12 (comm event counter and log), 17 (report server ID), 20 and 21 (file records), 22 (mask
// write register), 23 (read/write multiple registers), 24 (read FIFO queue) and 43 / 14 (read
// device identification). The checks run in the protocol's order:
//   - function not served (anything else, 43 with another MEI type, an unknown diagnostics
//     sub-function): exception 1;
//   - a PDU of the wrong length for its function, a quantity outside 1..2000 bits /
//     1..125 registers (reads) or 1..1968 bits / 1..123 registers (writes), 1..121 registers
//     written by 23, a byte count that does not match the quantity or lies outside 7..245 (20)
//     or 9..251 (21), a file record reply that would not fit a PDU, a record length of 0, a
//     single-coil value other than 0x0000 or 0xFF00, a diagnostics data field other than the
//     sub-function takes, a FIFO of more than 31 entries, an unknown read device ID code:
//     exception 3;
//   - any address of the request at or beyond MapSize, a file record other than reference
//     type 6 in files 1..FileCount, records 0..FileRecords - 1, a FIFO pointer address other
//     than Fifo and OverflowingFifo, an unknown object for individual access: exception 2.
// A refused request changes nothing. Replies: the data for reads, the request echoed for 5,
// 6, 21 and 22, address and quantity for 15 and 16.
//
// Diagnostics and the comm event log follow the serial line's rules, whatever carries the
// requests: the counters count what reached Handle and what a server reported through
// NoteCommunicationError and NoteOverrun. Force listen only mode (8 / 4) is not answered, and
// from then on nothing is answered or done (requests are still counted and logged) until
// restart communications (8 / 1), which itself goes unanswered then, as the protocol says.
// Restart communications clears the counters, with data FF00 the event log too.
//
// The register map (docs/demo-device.md tells it with examples). Every table has the addresses
// 0 .. 9999. Time is the time since the device was made, from its clock.
//
//   Input registers (function 4)
//     0   seconds, wrapping at 65536
//     1   polls: the number of requests that read it or one of its float copies, this one
//         included (a request counts once)
//     2   sine, signed: amplitude x sin(2 pi t / period), rounded; both set by holding
//         registers 0 and 1 (1000 and 10 s at start)
//     3   ramp (sawtooth): 0 up to 999 over the ramp period (holding register 2, 10 s at start)
//     4   random walk: starts at 500, moves -5..+5 every 100 ms, stays within 0..1000
//     10 + 2k, k = 0..4   float32 copy of register k, low word first ("32bit float")
//     20 + 2k, k = 0..4   the same, high word first ("32bit sw. float")
//                         The copies hold the quantity before rounding or wrapping: seconds
//                         with their fraction, the polls unwrapped, the sine and the ramp
//                         unrounded.
//     30  0xFFFF               31  0x7FFF (32767)        32  0x8000 (-32768 as int16)
//     34-35  -1 as int32 (FFFF FFFF)
//     36-37  0x12345678 as uint32, high word first (1234 5678)
//     38-39  0x12345678 as uint32, low word first (5678 1234)
//     40-41  pi as float32, low word first       42-43  high word first
//     44-47  pi as float64, lowest word first    48-51  highest word first
//     60-68  "Quelby demo device", two characters a register, high byte first; 69 holds 0
//     every other address a holds 30001 + a (its Modicon reference number)
//
//   Holding registers (functions 3, 6, 16): keep what is written to them.
//     0   sine amplitude, signed (1000 at start; -32768 acts as -32767)
//     1   sine period in tenths of a second (100 at start; 0 stops the sine at 0)
//     2   ramp period in tenths of a second (100 at start; 0 stops the ramp at 0)
//     every other address a starts at 40001 + a (its Modicon reference number)
//
//   Discrete inputs (function 2)
//     0   1 Hz square wave: ON for the first half of every second
//     1   0.2 Hz square wave: ON for the first 2.5 s of every 5 s
//     2   ON while the sine (input register 2) is above 0
//     8-15   running light: input 8 + (seconds mod 8) ON, the others OFF
//     16-31  the bits of 0x1234, bit 0 at input 16 (a read of 16 inputs there gives the data
//            bytes 34 12)
//     every other address is ON when odd
//
//   Coils (functions 1, 5, 15): keep what is written to them.
//     0   blinker: follows discrete input 0 until written
//     1   blinker: the inverse of coil 0 until written
//     2   blinker: follows discrete input 1 until written
//     every other address starts ON when odd
//     A written blinker keeps the written value: it has been taken over by hand.
//
// Units: the device answers every unit identifier unless limited to one; requests for another
// unit are ignored (no reply, nothing done) as on a bus where another slave would answer them.
// Unit 0 is broadcast: its requests are carried out and never answered.
//
//   Holding register pointer addresses of the FIFO queues (function 24): one entry a second,
//   the entry queued at second k holding k (wrapping at 65536), oldest first.
//     100   the newest 31 entries
//     101   every entry: more than 31 after 31 s, and exception 3 from then on
//
//   Files (functions 20, 21): files 1 .. 4 of 100 records each; record r of file f starts at
//   1000 f + r and keeps what is written to it.
//
//   Exception status (function 7): the first 8 coils, coil 0 in the least significant bit.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quelby {

// Steady time for the demo device; tests inject their own.
using DemoClock = std::function<std::chrono::steady_clock::time_point()>;

// Named addresses of the demo device's map, for the code that shows it (a demo workspace) and
// for tests. The header comment above describes each.
namespace demo {

inline constexpr uint32_t MapSize = 10000;  // addresses 0 .. 9999 in every table

// Input registers.
inline constexpr uint16_t Seconds = 0;
inline constexpr uint16_t Polls = 1;
inline constexpr uint16_t Sine = 2;
inline constexpr uint16_t Ramp = 3;
inline constexpr uint16_t Walk = 4;
inline constexpr uint16_t LiveCount = 5;       // registers 0 .. 4 change by themselves
inline constexpr uint16_t FloatCopies = 10;    // low word first: FloatCopies + 2 x live register
inline constexpr uint16_t SwFloatCopies = 20;  // high word first: SwFloatCopies + 2 x ...
inline constexpr uint16_t AllOnes = 30;
inline constexpr uint16_t MaxInt16 = 31;
inline constexpr uint16_t MinInt16 = 32;
inline constexpr uint16_t MinusOneInt32 = 34;
inline constexpr uint16_t Hex32HighWordFirst = 36;
inline constexpr uint16_t Hex32LowWordFirst = 38;
inline constexpr uint16_t PiFloat = 40;
inline constexpr uint16_t PiSwFloat = 42;
inline constexpr uint16_t PiDouble = 44;
inline constexpr uint16_t PiSwDouble = 48;
inline constexpr uint16_t Text = 60;
inline constexpr std::string_view TextValue = "Quelby demo device";
inline constexpr int WalkMin = 0;
inline constexpr int WalkMax = 1000;
inline constexpr int WalkStart = 500;
inline constexpr int WalkMaxStep = 5;
inline constexpr std::chrono::milliseconds WalkInterval{100};

// Holding registers.
inline constexpr uint16_t SineAmplitude = 0;
inline constexpr uint16_t SinePeriod = 1;  // tenths of a second
inline constexpr uint16_t RampPeriod = 2;  // tenths of a second
inline constexpr uint16_t DefaultSineAmplitude = 1000;
inline constexpr uint16_t DefaultSinePeriod = 100;
inline constexpr uint16_t DefaultRampPeriod = 100;
inline constexpr int RampTop = 1000;

// Discrete inputs.
inline constexpr uint16_t SquareWave1Hz = 0;
inline constexpr uint16_t SquareWave02Hz = 1;
inline constexpr uint16_t SinePositive = 2;
inline constexpr uint16_t RunningLight = 8;  // 8 inputs
inline constexpr uint16_t Word1234 = 16;     // 16 inputs

// Coils.
inline constexpr uint16_t Blinker = 0;
inline constexpr uint16_t BlinkerInverse = 1;
inline constexpr uint16_t SlowBlinker = 2;
inline constexpr uint16_t BlinkerCount = 3;

// What an address holds where the map names nothing else.
constexpr uint16_t InputRegisterPattern(uint16_t address) {
  return static_cast<uint16_t>(30001 + address);
}
constexpr uint16_t HoldingRegisterPattern(uint16_t address) {
  return static_cast<uint16_t>(40001 + address);
}
constexpr bool BitPattern(uint16_t address) { return address % 2 == 1; }

// FIFO queues (function 24).
inline constexpr uint16_t Fifo = 100;
inline constexpr uint16_t OverflowingFifo = 101;
inline constexpr uint16_t MaxFifoCount = 31;

// Files (functions 20, 21).
inline constexpr uint16_t FileCount = 4;
inline constexpr uint16_t FileRecords = 100;
constexpr uint16_t FileRecordPattern(uint16_t file, uint16_t record) {
  return static_cast<uint16_t>(1000 * file + record);
}

// Report server ID (function 17) and device identification (function 43 / 14).
inline constexpr uint8_t ServerId = 0x51;  // 'Q'
inline constexpr std::string_view VendorName = "Quelby";
inline constexpr std::string_view ProductCode = "QDEMO";
inline constexpr std::size_t MaxRevisionLength = 64;  // a longer revision is cut
inline constexpr std::string_view VendorUrl = "https://quelby.example/";
inline constexpr std::string_view ProductName = "Quelby demo device";
inline constexpr std::string_view ModelName = "Demo";
inline constexpr std::string_view UserApplicationName = "Demo register map";
// Private objects of the extended identification, long enough that the extended objects take
// two replies in a stream.
inline constexpr uint8_t MapObject = 0x80;
inline constexpr std::string_view MapObjectValue =
    "Input registers: 0 seconds, 1 polls, 2 sine, 3 ramp, 4 random walk, 10-29 their float "
    "copies, 30-51 constants, 60-69 text. Holding registers 0-2: sine amplitude, sine period, "
    "ramp period.";
inline constexpr uint8_t ExtrasObject = 0x81;
inline constexpr std::string_view ExtrasObjectValue = "Files 1-4, 100 records; FIFOs at 100, 101";

// Diagnostics (function 8): the diagnostic register's bit set by a character overrun.
inline constexpr uint16_t OverrunFlag = 0x0001;
inline constexpr uint8_t DefaultAsciiDelimiter = '\n';

}  // namespace demo

class DemoDevice {
 public:
  // The largest PDU Modbus allows (256-byte RTU frame less unit and CRC).
  static constexpr std::size_t MaxPduSize = 253;
  static constexpr uint64_t DefaultSeed = 0x5155454C4259ULL;

  // `revision` is the MajorMinorRevision object of the device identification (the program's
  // version). `clock` gives steady time; std::chrono::steady_clock::now when empty. `seed`
  // chooses the random walk: the same seed and the same times give the same values.
  explicit DemoDevice(std::string revision, DemoClock clock = {}, uint64_t seed = DefaultSeed);
  DemoDevice(const DemoDevice&) = delete;
  DemoDevice& operator=(const DemoDevice&) = delete;

  // Serves one request PDU (function code and data) addressed to `unit` and writes the reply
  // PDU into `replyPdu`. Returns the reply's length, or 0 when no reply is due: a broadcast
  // (unit 0), a unit the device does not answer, an empty request, or a `replyPdu` shorter than
  // MaxPduSize (nothing is written or done then).
  std::size_t Handle(uint8_t unit, std::span<const uint8_t> requestPdu,
                     std::span<uint8_t> replyPdu);

  // What a server saw on its line and could not pass on: a frame with a wrong CRC, and one
  // longer than any frame (characters overran).
  void NoteCommunicationError();
  void NoteOverrun();

  // The delimiter that diagnostics sub-function 3 set, for an ASCII server.
  uint8_t AsciiDelimiter() const;

  // Answer every unit identifier (nullopt, the default) or only this one.
  void SetUnitFilter(std::optional<uint8_t> unit);
  std::optional<uint8_t> UnitFilter() const;

 private:
  struct Live;  // the time-driven values of one request

  // The diagnostics counters (sub-functions 11 to 18), in their order.
  struct Counters {
    uint16_t busMessages = 0;
    uint16_t busCommunicationErrors = 0;
    uint16_t busExceptionErrors = 0;
    uint16_t serverMessages = 0;
    uint16_t serverNoResponses = 0;
    uint16_t serverNaks = 0;
    uint16_t serverBusy = 0;
    uint16_t busCharacterOverruns = 0;
  };

  std::size_t Serve(std::span<const uint8_t> request, uint8_t* reply);
  std::size_t Diagnostics(std::span<const uint8_t> request, uint8_t* reply);
  std::size_t CommEventLog(uint8_t* reply) const;
  std::size_t ReadFileRecord(std::span<const uint8_t> request, uint8_t* reply) const;
  std::size_t WriteFileRecord(std::span<const uint8_t> request, uint8_t* reply);
  std::size_t ReadWriteRegisters(std::span<const uint8_t> request, uint8_t* reply);
  std::size_t ReadFifo(uint16_t pointer, uint8_t* reply) const;
  void LogEvent(uint8_t event);
  void Restart(bool clearLog);
  std::size_t ReadBits(uint8_t function, uint16_t address, uint16_t count, uint8_t* reply);
  std::size_t ReadRegisters(uint8_t function, uint16_t address, uint16_t count, uint8_t* reply);
  std::size_t ReportServerId(uint8_t* reply) const;
  std::size_t ReadDeviceIdentification(uint8_t code, uint8_t object, uint8_t* reply) const;
  Live Sample(bool needSine);
  int64_t ElapsedNs() const;
  int WalkAt(int64_t elapsedNs);

  const std::string revision_;
  const DemoClock clock_;
  const uint64_t seed_;
  const std::chrono::steady_clock::time_point start_;
  std::atomic<int> unitFilter_{-1};  // -1: every unit

  std::mutex mutex_;
  // One byte (0 or 1) a bit, and 7 more at the end, so that bits are packed eight at a time.
  using BitTable = std::array<uint8_t, demo::MapSize + 7>;

  // Input registers and discrete inputs as they read where nothing moves.
  std::array<uint16_t, demo::MapSize> inputRegisters_{};
  BitTable discreteInputs_{};
  // Guarded by mutex_.
  std::array<uint16_t, demo::MapSize> holdingRegisters_{};
  BitTable coils_{};
  std::array<uint16_t, demo::FileCount * demo::FileRecords> files_{};
  uint8_t blinkersTakenOver_ = 0;  // bit i: coil i was written
  uint32_t polls_ = 0;
  int64_t walkTick_ = 0;
  int walk_ = demo::WalkStart;

  Counters counters_;
  uint16_t eventCount_ = 0;  // the comm event counter: requests carried out without exception
  uint16_t diagnosticRegister_ = 0;
  std::atomic<uint8_t> asciiDelimiter_{demo::DefaultAsciiDelimiter};
  bool listenOnly_ = false;
  std::optional<bool> pendingRestart_;  // a restart due after the reply; true: clear the log
  // The comm event log, newest first.
  static constexpr std::size_t MaxEvents = 64;
  std::array<uint8_t, MaxEvents> events_{};
  std::size_t eventsLogged_ = 0;
};

}  // namespace quelby
