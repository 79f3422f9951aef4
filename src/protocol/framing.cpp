#include "protocol/framing.h"

#include "protocol/ascii_framing.h"
#include "protocol/mbap_framing.h"
#include "protocol/rtu_framing.h"

namespace quelby {

const Framing& FramingOf(FrameFormat format) {
  static const RtuFraming rtu;
  static const MbapFraming mbap;
  static const AsciiFraming ascii;
  switch (format) {
    case FrameFormat::Rtu:
      return rtu;
    case FrameFormat::Tcp:
      return mbap;
    case FrameFormat::Ascii:
      return ascii;
  }
  return rtu;
}

}  // namespace quelby
