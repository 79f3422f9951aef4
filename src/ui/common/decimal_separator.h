// The decimal separator the value texts use.
#pragma once

namespace quelby {

// The separator of the default locale when it is one ASCII character, else '.': the value
// conversions work on bytes.
char DecimalSeparator();

}  // namespace quelby
