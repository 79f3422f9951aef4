// quelby-cli: one Modbus exchange (or a repeated one) from the shell, over the same core as the
// application. Exit statuses are distinct per outcome so scripts can branch on them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "modbus/value_format.h"

namespace quelby::cli {

enum ExitStatus : int {
  ExitOk = 0,
  ExitFailure = 1,    // anything else, e.g. the log file cannot be created
  ExitUsage = 2,
  ExitTimeout = 3,
  ExitInvalid = 4,
  ExitException = 5,
  ExitRefused = 6,
  ExitNoConnection = 7,  // the port cannot be opened, or the TCP connection cannot be made
};

enum class Command { Read, WriteCoil, WriteRegister };

struct Options {
  bool help = false;
  // Connection.
  bool tcp = true;
  std::string host = "127.0.0.1";
  std::string port = "502";
  std::string device;
  std::string baud = "115200";
  std::string parity = "NONE";
  std::string stopBits = "1";
  uint8_t unit = 1;
  int32_t timeoutMs = 1000;
  std::string logFile;
  int32_t repeat = 1;
  int32_t intervalMs = 1000;
  // Command.
  Command command = Command::Read;
  uint8_t function = 3;
  uint16_t address = 0;
  uint16_t count = 1;
  std::string value;  // write-register's text, write-coil's on/off
  DisplayFormat format = DisplayFormat::Decimal;
  AsciiMode ascii = AsciiMode::Off;
};

// Parses the arguments after the program name. On a usage error returns nullopt and sets
// `error` to the message.
std::optional<Options> ParseArgs(const std::vector<std::string>& args, std::string& error);

const char* HelpText();

// The exit status of a transaction result.
int StatusOf(int32_t result);

int RunCli(int argc, char** argv);

}  // namespace quelby::cli
