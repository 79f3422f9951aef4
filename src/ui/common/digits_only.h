// Edits that take a unit, an address or a length.
#pragma once

class QLineEdit;

namespace quelby {

// Lets `edit` take digits only, as the data window's definition edits and the write dialogs'
// unit and address do.
void TakeDigitsOnly(QLineEdit* edit);

}  // namespace quelby
