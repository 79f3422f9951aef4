// The subcommands that speak one function each (write-coils ... raw): the request the options
// describe, one exchange of it over the connection, and the reply as a row of named fields.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/cli_output.h"
#include "modbus/connection.h"

namespace quelby::cli {

// Whether the function's row shows what was written (text: nothing) rather than reply fields.
bool WritesOnly(const FunctionArgs& call);

// The function code a row of the subcommand carries (43 for device-id, raw's first byte).
uint8_t FunctionOf(const FunctionArgs& call);

// CSV's value columns known before any reply: "Value" for a write, the addresses read for
// read-write; empty when the first reply's fields name them.
std::vector<std::string> FunctionColumns(const Options& options);

// One exchange of the subcommand (device-id: the requests of its stream), as a row.
ExchangeRow RunFunctionOnce(const Options& options, Connection& connection);

}  // namespace quelby::cli
