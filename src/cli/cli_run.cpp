#include "cli/cli.h"

namespace quelby::cli {

int RunWindows(const Options&) { return ExitFailure; }

}  // namespace quelby::cli
