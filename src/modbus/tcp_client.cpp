#include "modbus/tcp_client.h"

namespace quelby {
// Placeholder bodies; being written.
TcpClient::TcpClient(TrafficCounters& counters, FrameLog* log) : counters_(counters), log_(log) {}
TcpClient::~TcpClient() = default;
bool TcpClient::Connect() { return false; }
void TcpClient::Disconnect() {}
bool TcpClient::Connected() const { return false; }
void TcpClient::TcpSend(const uint8_t*, int32_t) {}
int32_t TcpClient::TcpReceive(uint8_t*, int32_t) { return 0; }
}  // namespace quelby
