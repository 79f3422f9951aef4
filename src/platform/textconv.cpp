#include "platform/textconv.h"

namespace quelby {
// Placeholder bodies; being written.
std::optional<int32_t> TryStrToInt(std::string_view) { return std::nullopt; }
int32_t StrToInt(std::string_view text) {
  throw ConversionError("'" + std::string(text) + "' is not a valid integer value");
}
std::optional<double> TryStrToFloat(std::string_view, char) { return std::nullopt; }
double StrToFloat(std::string_view text, char) {
  throw ConversionError("'" + std::string(text) + "' is not a valid floating point value");
}
std::string FloatToStrF(double, int, int, char) { return {}; }
}  // namespace quelby
