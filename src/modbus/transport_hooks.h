// How the GUI-free transports reach the user. The application installs the hooks before the
// first Connect; an unset hook is skipped.
#pragma once

#include <functional>
#include <string_view>

namespace quelby {

struct TransportHooks {
  // Text for the connection panel of the status bar: "TIMEOUT" after a serial read that got
  // nothing, the connection text after one that got data. Called on the polling thread; the
  // application must carry it to its main thread.
  std::function<void(std::string_view text)> ShowStatusText;
  // A port that cannot be opened: "Port opening error!" as a message box. Called on the thread
  // that called OpenSerialPort, before it returns -1.
  std::function<void(std::string_view message)> ShowOpenError;
};

}  // namespace quelby
