/*
 * Stub implementations: formatting yields an empty string, CreateLogFile and LogFile return -1,
 * and the other functions do nothing, so frames handed to the logging methods leave no trace.
 */
#include "traffic/log_thread.h"

namespace quelby {
// Placeholder bodies; being written.
struct CLogThread::LogEntry {};
std::string FormatLogLine(LogDirection, const uint8_t*, int32_t) { return {}; }
int CreateLogFile(const std::string&) { return -1; }
void CloseLogFile(int) {}
CLogThread::CLogThread() = default;
CLogThread::~CLogThread() = default;
void CLogThread::SetLogFile(int) {}
int CLogThread::LogFile() const { return -1; }
void CLogThread::StartLogging() {}
void CLogThread::StopLogging() {}
void CLogThread::LogSentFrame(const uint8_t*, int32_t) {}
void CLogThread::LogReceivedFrame(const uint8_t*, int32_t) {}
}  // namespace quelby
