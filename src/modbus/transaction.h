// One complete Modbus exchange with one slave, over the transport of the current protocol.
// Runs on the polling thread only, one exchange at a time; no retries.
#pragma once

#include <atomic>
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

  // Builds the request, sends it, reads and checks the reply and, for reads, decodes the data
  // into `values` (left untouched on any failure). Returns a TransactionResult: ReplyOk,
  // ReplyInvalid, ReplyTimeout, a refusal (nothing sent) or an exception result.
  int32_t ModbusTransaction(uint8_t function, uint8_t deviceId, uint16_t address, uint16_t count,
                            std::span<uint16_t> values);

  // Why the last exchange ended with LinkDown, in the user's words ("No connection to
  // 127.0.0.1:502: Connection refused", "Serial port /dev/ttyUSB0 is gone"); polling thread.
  std::string LinkErrorText() const;

 private:
  int32_t RtuTransaction(uint8_t function, uint8_t deviceId, uint16_t address, uint16_t count,
                         std::span<uint16_t> values);
  int32_t TcpTransaction(uint8_t function, uint8_t deviceId, uint16_t address, uint16_t count,
                         std::span<uint16_t> values);

  SerialPort& serial_;
  TcpClient& tcp_;
};

}  // namespace quelby
