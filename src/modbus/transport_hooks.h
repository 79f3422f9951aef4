// How the GUI-free transports reach the user. The application installs the hooks before the
// first Connect; an unset hook is skipped.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

namespace quelby {

// While a link is down (no TCP connection, a serial device that vanished) an exchange tries to
// bring it back at most this often and otherwise ends at once as LinkDown: the three 100 ms
// pauses of the original reconnect, kept as its pace.
inline constexpr std::chrono::milliseconds ReconnectInterval{300};

struct TransportHooks {
  // Text for the connection panel of the status bar: "TIMEOUT" after a serial read that got
  // nothing, the connection text after one that got data; the link's error text when it goes
  // down ("No connection to 127.0.0.1:502: Connection refused", "Serial port /dev/ttyUSB0 is
  // gone") and the connection text again when it comes back. Called on the polling thread; the
  // application must carry it to its main thread.
  std::function<void(std::string_view text)> ShowStatusText;
  // A port that cannot be opened: "Port opening error!" as a message box, with the port's
  // OpenFailureText() beside it. Called on the thread that called OpenSerialPort, before it
  // returns -1.
  std::function<void(std::string_view message)> ShowOpenError;
};

}  // namespace quelby
