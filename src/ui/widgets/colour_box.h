// A colour drop-down list: the standard, extended and system colours, each with a swatch and
// its name. A colour that is not in the list (one loaded from a window file) is shown as a
// "Custom" entry and given back unchanged while it stays selected.
#pragma once

#include <QColor>
#include <QComboBox>

#include "workspace/window_document.h"

class QPalette;

namespace quelby {

// The colour a code paints with; system colours come from `palette`, an unknown system colour
// paints black as the platform's lookup gives for it.
QColor ResolveColour(ColorCode code, const QPalette& palette);
// The code of a plain colour.
ColorCode CodeOfColour(const QColor& colour);

class ColourBox : public QComboBox {
  Q_OBJECT

 public:
  explicit ColourBox(QWidget* parent = nullptr);

  // Selects `code`, adding (or replacing) the "Custom" entry when no listed colour has it.
  void SetColour(ColorCode code);
  // The code of the selected entry.
  ColorCode Colour() const;
  // The index of the "Custom" entry, or -1.
  int CustomIndex() const;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void AddEntry(const QString& name, ColorCode code);
  void RepaintSwatches();
};

}  // namespace quelby
