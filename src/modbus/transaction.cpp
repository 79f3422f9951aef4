#include "modbus/transaction.h"

namespace quelby {
// Placeholder bodies; being written.
int32_t ModbusMaster::ModbusTransaction(uint8_t, uint8_t, uint16_t, uint16_t,
                                        std::span<uint16_t>) { return ReplyTimeout; }
}  // namespace quelby
