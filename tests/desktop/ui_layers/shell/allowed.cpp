// The shell may use every folder.
#include "ui/charts/value_commands.h"
#include "ui/monitor/traffic_monitor.h"
