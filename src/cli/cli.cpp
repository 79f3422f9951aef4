#include "cli/cli.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <span>

#include "cli/cli_function.h"
#include "cli/cli_output.h"
#include "cli/cli_session.h"
#include "platform/textconv.h"
#include "platform/version.h"
#include "protocol/codec.h"
#include "protocol/value_codec.h"
#include "traffic/exchange_stats.h"

namespace quelby::cli {

// Several results can share one status: a busy line ends with ExitInvalid just as an invalid reply
// does, and whatever no test matches falls through to ExitFailure. The row printer is given this
// function too, so a change here also changes what it reports.
int StatusOf(int32_t result) {
  if (result == ReplyOk) return ExitOk;
  if (result == ReplyTimeout) return ExitTimeout;
  if (result == ReplyInvalid || result == LineBusy) return ExitInvalid;
  if (IsExceptionResult(result)) return ExitException;
  if (IsRefusedResult(result)) return ExitRefused;
  if (result == LinkDown) return ExitNoConnection;
  return ExitFailure;
}

// Counts by kind more finely than StatusOf does: LineBusy has its own count here although its exit
// status is that of an invalid reply. A result that no branch matches stays Other, so the counts
// add up to the number of rounds.
void RoundTally::Add(int32_t result) {
  ++rounds_;
  Kind kind = Other;
  if (result == ReplyOk) {
    kind = Ok;
  } else if (result == ReplyTimeout) {
    kind = Timeout;
  } else if (result == ReplyInvalid) {
    kind = Invalid;
  } else if (IsExceptionResult(result)) {
    kind = Exception;
  } else if (IsRefusedResult(result)) {
    kind = Refused;
  } else if (result == LinkDown) {
    kind = NoConnection;
  } else if (result == LineBusy) {
    kind = Busy;
  }
  ++counts_[kind];
}

std::string RoundTally::Summary() const {
  // Indexed by Kind, so the entries must stand in the order of that enum in cli.h. A kind added
  // there without a name here would leave null pointers in the table.
  struct Name {
    const char* one;
    const char* many;
  };
  static constexpr Name Names[KindCount] = {{"ok", "ok"},
                                            {"timeout", "timeouts"},
                                            {"invalid reply", "invalid replies"},
                                            {"exception", "exceptions"},
                                            {"refused", "refused"},
                                            {"without connection", "without connection"},
                                            {"busy line", "busy line"},
                                            {"other error", "other errors"}};
  std::string text = std::to_string(rounds_) + (rounds_ == 1 ? " round" : " rounds");
  for (int kind = 0; kind < KindCount; ++kind) {
    // Three rounds with two timeouts and one exception give "3 rounds, 0 ok, 2 timeouts, 1
    // exception".
    if (counts_[kind] == 0 && kind != Ok) continue;
    text += ", " + std::to_string(counts_[kind]) + " " +
            (counts_[kind] == 1 ? Names[kind].one : Names[kind].many);
  }
  return text;
}

namespace {

// Room for the largest read the protocol allows.
constexpr std::size_t PollValues = MaxReadBits;

// The names of CSV's value columns: a write's value, or the address of each value a read shows.
std::vector<std::string> ValueColumns(const Options& options) {
  if (options.command == Command::Function) return FunctionColumns(options);
  if (options.command != Command::Read) return {"Value"};
  std::vector<std::string> columns;
  const std::vector<uint16_t> zeros(options.count);
  for (const ShownValue& value :
       ShowValues(zeros, options.address, FormatOf(options), options.ascii)) {
    columns.push_back(std::to_string(value.address));
  }
  return columns;
}

ExchangeRow RunOnce(const Options& options, Session& session,
                    std::array<uint16_t, PollValues>& values, const RegisterWrite& write) {
  ExchangeRow row;
  row.unit = options.unit;
  row.address = options.address;
  switch (options.command) {
    case Command::Read:
      row.function = options.function;
      row.result = session.connection.ModbusTransaction(options.function, options.unit,
                                                        options.address, options.count, values);
      if (row.result == ReplyOk) {
        row.values = ShowValues(std::span<const uint16_t>(values.data(), options.count),
                                options.address, FormatOf(options), options.ascii);
      }
      break;
    case Command::WriteCoil: {
      uint16_t value = options.value == "on" ? 1 : 0;
      row.function = 5;
      row.written = options.value;
      row.result = session.connection.ModbusTransaction(5, options.unit, options.address, 1,
                                                        std::span(&value, 1));
      break;
    }
    case Command::WriteRegister: {
      std::array<uint16_t, 4> words = write.Values;
      row.function = write.Function;
      row.written = options.value;
      row.result = session.connection.ModbusTransaction(write.Function, options.unit,
                                                        options.address, write.Count, words);
      break;
    }
    case Command::Function:
      return RunFunctionOnce(options, session.connection);
    case Command::Serve:
    case Command::Run:
    case Command::Scan:
      row.result = RequestUnsupported;
      break;
  }
  row.time = std::chrono::system_clock::now();
  if (row.result != ReplyOk) row.errorText = session.connection.ErrorText(row.result);
  return row;
}

}  // namespace

WindowFormat FormatOf(const Options& options) {
  WindowFormat format;
  format.Display = options.format;
  format.Number = options.number;
  return format;
}

int RunCli(int argc, char** argv) {
  std::string error;
  const std::optional<Options> parsed =
      ParseArgs(std::vector<std::string>(argv + 1, argv + argc), error);
  if (!parsed) {
    std::fprintf(stderr, "quelby-cli: %s\nTry 'quelby-cli --help'.\n", error.c_str());
    return ExitUsage;
  }
  const Options& options = *parsed;
  if (options.help) {
    std::fputs(HelpText().c_str(), stdout);
    return ExitOk;
  }
  if (options.version) {
    std::printf("quelby-cli %s\n", ProgramVersion);
    return ExitOk;
  }
  if (options.command == Command::Serve) return Serve(options);
  if (options.command == Command::Run) return RunWindows(options);
  if (options.command == Command::Scan) return RunScan(options);

  RegisterWrite write;
  if (options.command == Command::WriteRegister) {
    try {
      write = EncodeRegisterValue(options, options.value);
    } catch (const UsageError& refused) {
      std::fprintf(stderr, "quelby-cli: %s\n", refused.what());
      return ExitUsage;
    }
  }

  // Ctrl+C or SIGTERM cuts the exchange under way short and ends the command, with its files
  // whole and the summary printed.
  StopSignals stops;
  Session session;
  if (const int status = session.Open(options, SettingsOf(options)); status != ExitOk) {
    return status;
  }
  InterruptOnStop(session.connection);

  std::array<uint16_t, PollValues> values{};
  int status = ExitOk;
  RoundTally tally;
  RowPrinter printer(options.output, false, ValueColumns(options), StatusOf);
  ExchangeStatistics statistics(options.stats ? std::min(options.repeat, 100000) : 1);
  const bool repeated = options.repeat > 1;
  for (int32_t round = 1; round <= options.repeat && !StopRequested(); ++round) {
    if (round > 1) {
      // What the last exchange left the link needing comes first, then the interval.
      session.connection.Recover();
      if (stops.Wait(options.intervalMs)) break;
    }
    const ExchangeRow row = RunOnce(options, session, values, write);
    // A round a stop cut short is no failure of the slave's: the summary counts the rounds that
    // ran. Alone, the command still says it was stopped.
    if (row.result == ExchangeStopped && repeated && round > 1) break;
    // Text shows nothing of a failure on stdout; CSV and JSON have a row for every exchange.
    if (row.result == ReplyOk || options.output != OutputFormat::Text) printer.Print(row);
    tally.Add(row.result);
    // A stopped exchange says nothing of the slave.
    if (options.stats && row.result != ExchangeStopped) {
      statistics.AddResult(row.result, session.connection.LastExchange().ResponseMicros);
    }
    if (row.result != ReplyOk) {
      if (repeated) {
        std::fprintf(stderr, "quelby-cli: round %d: %s\n", round, row.errorText.c_str());
      } else {
        std::fprintf(stderr, "quelby-cli: %s\n", row.errorText.c_str());
      }
      status = StatusOf(row.result);
    }
  }
  // A reply still on its way down the line must not answer whoever uses it next.
  session.connection.Settle();
  if (repeated) std::fprintf(stderr, "quelby-cli: %s\n", tally.Summary().c_str());
  if (options.stats) {
    std::fprintf(stderr, "quelby-cli: %s\n", statistics.SummaryText('.').c_str());
  }
  return session.Close(printer.Close(status));
}

}  // namespace quelby::cli
