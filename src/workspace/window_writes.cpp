#include "workspace/window_writes.h"

#include <algorithm>

#include "platform/textconv.h"
#include "protocol/codec.h"
#include "protocol/results.h"

namespace quelby {

SelectionWrite EncodeSelectionWrite(uint8_t windowFunction, uint8_t deviceId, uint16_t address,
                                    std::span<const std::string> texts, const WindowFormat& format,
                                    char decimalSeparator) {
  SelectionWrite selection;
  WriteRequest& write = selection.Request;
  const bool coils = windowFunction == 1;
  if (!coils && windowFunction != 3) {
    selection.Refusal = "Only coils and holding registers can be written";
    return selection;
  }
  write.WriteFunction = coils ? 15 : 16;
  write.WriteDeviceID = deviceId;
  write.WriteAddress = address;
  const std::size_t width = coils ? 1 : static_cast<std::size_t>(RegistersPerValue(format));
  const uint16_t limit = coils ? MaxWriteBits : MaxWriteRegisters;
  const std::size_t count = texts.size() * width;
  // Checked before any text: a range too long is refused whatever it holds.
  const int32_t refused = CheckRequest(deviceId, write.WriteFunction, address,
                                       static_cast<uint16_t>(std::min<std::size_t>(count, 65535)));
  if (texts.empty() || count > limit || refused != ReplyOk) {
    selection.Refusal = refused == RequestOutOfRange
                            ? ResultText(refused)
                            : ResultText(RequestTooLong) + ": one write takes 1 to " +
                                  std::to_string(limit) + (coils ? " coils" : " registers");
    selection.Request = {};
    return selection;
  }
  write.WriteCount = static_cast<uint16_t>(count);
  write.WriteBlock.reserve(count);
  for (std::size_t row = 0; row < texts.size(); ++row) {
    try {
      if (coils) {
        const int32_t value = StrToInt(texts[row]);
        if (value != 0 && value != 1)
          throw ConversionError("'" + texts[row] + "' is no coil state: a coil takes 0 or 1");
        write.WriteBlock.push_back(static_cast<uint16_t>(value));
      } else {
        const RegisterWrite words = EncodeWindowWrite(texts[row], format, decimalSeparator);
        write.WriteBlock.insert(write.WriteBlock.end(), words.Values.begin(),
                                words.Values.begin() + words.Count);
      }
    } catch (const ConversionError& error) {
      selection.Refusal = "Row " + std::to_string(row + 1) + ": " + error.what();
      selection.Request = {};
      return selection;
    }
  }
  return selection;
}

RegisterMasks MasksOf(const std::array<BitAction, 16>& bits) {
  RegisterMasks masks;
  for (std::size_t bit = 0; bit < bits.size(); ++bit) {
    const auto mask = static_cast<uint16_t>(1u << bit);
    if (bits[bit] == BitAction::Keep) continue;
    masks.And = static_cast<uint16_t>(masks.And & ~mask);
    if (bits[bit] == BitAction::Set) masks.Or = static_cast<uint16_t>(masks.Or | mask);
  }
  return masks;
}

RegisterWrite EncodeRegisterWrite(std::string_view text, const WindowFormat& format,
                                  char decimalSeparator, uint8_t singleRegisterFunction) {
  RegisterWrite write = EncodeWindowWrite(text, format, decimalSeparator);
  if (write.Count == 1 && singleRegisterFunction == 16) write.Function = 16;
  return write;
}

}  // namespace quelby
