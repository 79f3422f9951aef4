// One complete Modbus exchange with one slave, over the transport of the current protocol.
// Runs on the polling thread only, one exchange at a time. A failed exchange is reported, not
// retried; the one exception is a TCP connection the slave closed, which is made again and the
// request sent once more (every request the program sends can be repeated without harm).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "modbus/results.h"
#include "modbus/serial_port.h"
#include "modbus/tcp_client.h"

namespace quelby {

enum ProtocolModes : uint8_t { ModbusRtu = 0, ModbusTcp = 1 };

class ModbusMaster {
 public:
  ModbusMaster(SerialPort& serial, TcpClient& tcp) : serial_(serial), tcp_(tcp) {}

  // 0 Modbus RTU, 1 Modbus TCP. Set by Connect before the polling thread starts; read at every
  // exchange.
  std::atomic<uint8_t> ProtocolMode{ModbusRtu};

  // RTU framing has no transaction identifier, so after a timeout or an invalid reply no
  // request goes out until the line has been silent for GuardTime ms: a reply up to GuardTime
  // late (or the tail of a cut one) is discarded instead of answering the next request. A
  // broadcast write is followed by the same pause, so that the slaves can act before the next
  // request. Negative: the link's Timeout. Set by Connect before the polling thread starts.
  std::atomic<int32_t> GuardTime{-1};

  // Builds the request, sends it, reads and checks the reply and, for reads, decodes the data
  // into `values` (left untouched on any failure). Returns a TransactionResult: ReplyOk,
  // ReplyInvalid, ReplyTimeout, an exception result, or with nothing sent: a refusal (a request
  // Modbus does not allow), LinkDown (no connection; see LinkErrorText) or LineBusy (the line
  // never fell silent for the guard, within the guard and three timeouts).
  //
  // A write to unit 0 is a broadcast: it is sent, no reply is awaited, and it gives ReplyOk.
  // While the link is down an exchange tries to bring it back at most every
  // ReconnectInterval, and otherwise ends at once with LinkDown.
  int32_t ModbusTransaction(uint8_t function, uint8_t deviceId, uint16_t address, uint16_t count,
                            std::span<uint16_t> values);

  // Why the last exchange ended with LinkDown, in the user's words ("No connection to
  // 127.0.0.1:502: Connection refused", "Serial port /dev/ttyUSB0 is gone"); polling thread.
  std::string LinkErrorText() const;
  // The user's text for a result: LinkErrorText for LinkDown, else ResultText.
  std::string ErrorText(int32_t result) const;

  // Waits now for the silence that a bad exchange or a broadcast left owed (the next exchange
  // would wait for it first). A program that ends after one calls it, so that the late reply
  // cannot answer the next program on the line. Returns ReplyOk, LineBusy or LinkDown.
  int32_t Settle();

 private:
  int32_t RtuExchange(uint8_t function, uint8_t deviceId, uint16_t address, uint16_t count,
                      std::span<uint16_t> values);
  int32_t TcpExchange(uint8_t function, uint8_t deviceId, uint16_t address, uint16_t count,
                      std::span<uint16_t> values);

  SerialPort& serial_;
  TcpClient& tcp_;
  // A silence owed on the link of `owedOn_` since `quietSince_`; polling thread.
  bool guardOwed_ = false;
  uint8_t owedOn_ = ModbusRtu;
  std::chrono::steady_clock::time_point quietSince_{};
};

}  // namespace quelby
