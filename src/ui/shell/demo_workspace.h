// The demo workspace of `quelby --demo`: one connection to the demo device inside the program and
// three data windows polling it, connected at once, so that a newcomer sees live values without a
// slave. It keeps its settings in a file of its own: the user's settings are left as they are.
#pragma once

#include <string>

#include "transport/link_kinds.h"

namespace quelby {

class MainWindow;

// Writes the demo workspace's settings into `settingsPath`: the demo device as the first
// connection, named "Demo device", polled without a pause. False when the file cannot be written.
bool WriteDemoSettings(const std::string& settingsPath);

// Opens the three windows on the first connection (input registers 10-19, the demo's quantities as
// 32-bit floats; coils 0-9, three of them blinking; input registers 60-69 as text), the first in
// front, and connects.
void OpenDemoWorkspace(MainWindow& window);

}  // namespace quelby
