#include "ui/widgets/colour_box.h"

#include <QEvent>
#include <QIcon>
#include <QPainter>
#include <QPalette>
#include <QPixmap>

#include "workspace/cell_colour_model.h"

namespace quelby {

namespace {

// addItem stores its user data under this role, so AddEntry needs no separate setItemData for the
// code.
constexpr int kCodeRole = Qt::UserRole;
constexpr int kCustomRole = Qt::UserRole + 1;
constexpr QSize kSwatch(16, 12);

QPalette::ColorRole QtRole(PaletteRole role) {
  switch (role) {
    case PaletteRole::Window:
      return QPalette::Window;
    case PaletteRole::WindowText:
      return QPalette::WindowText;
    case PaletteRole::Base:
      return QPalette::Base;
    case PaletteRole::Text:
      return QPalette::Text;
    case PaletteRole::Button:
      return QPalette::Button;
    case PaletteRole::ButtonText:
      return QPalette::ButtonText;
    case PaletteRole::Light:
      return QPalette::Light;
    case PaletteRole::Midlight:
      return QPalette::Midlight;
    case PaletteRole::Mid:
      return QPalette::Mid;
    case PaletteRole::Dark:
      return QPalette::Dark;
    case PaletteRole::Shadow:
      return QPalette::Shadow;
    case PaletteRole::Highlight:
      return QPalette::Highlight;
    case PaletteRole::HighlightedText:
      return QPalette::HighlightedText;
    case PaletteRole::ToolTipBase:
      return QPalette::ToolTipBase;
    case PaletteRole::ToolTipText:
      return QPalette::ToolTipText;
    case PaletteRole::Link:
      return QPalette::Link;
  }
  return QPalette::Base;
}

QPalette::ColorGroup QtGroup(PaletteGroup group) {
  switch (group) {
    case PaletteGroup::Active:
      return QPalette::Active;
    case PaletteGroup::Inactive:
      return QPalette::Inactive;
    case PaletteGroup::Disabled:
      return QPalette::Disabled;
  }
  return QPalette::Active;
}

QIcon Swatch(const QColor& colour) {
  // Drawn for single and double density, so a scaled screen never enlarges a small picture.
  QIcon icon;
  for (const int scale : {1, 2}) {
    QPixmap pixmap(kSwatch * scale);
    pixmap.setDevicePixelRatio(scale);
    pixmap.fill(colour);
    QPainter painter(&pixmap);
    painter.setPen(QPen(Qt::black, 0));
    // The outline lies on the outermost pixels: at scale 2 the rectangle is 15.5 units wide, so
    // its right edge falls in device pixel 31, the last of 32. A full 16 would put it outside the
    // picture.
    painter.drawRect(QRectF(0, 0, kSwatch.width() - 1.0 / scale, kSwatch.height() - 1.0 / scale));
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace

QColor ResolveColour(ColorCode code, const QPalette& palette) {
  if (IsSystemColour(code)) {
    const std::optional<SystemColour> system = SystemColourOf(code);
    if (!system) return Qt::black;
    return palette.color(QtGroup(system->Group), QtRole(system->Role));
  }
  const Rgb rgb = ToRgb(code);
  return QColor(rgb.Red, rgb.Green, rgb.Blue);
}

// The alpha channel is dropped: a half transparent red gives the same code as a solid one.
ColorCode CodeOfColour(const QColor& colour) {
  const QColor rgb = colour.toRgb();
  return FromRgb({static_cast<uint8_t>(rgb.red()), static_cast<uint8_t>(rgb.green()),
                  static_cast<uint8_t>(rgb.blue())});
}

ColourBox::ColourBox(QWidget* parent) : QComboBox(parent) {
  setIconSize(kSwatch);
  setMaxVisibleItems(16);
  for (const NamedColour& colour : ListedColours()) AddEntry(colour.Name, colour.Code);
  setCurrentIndex(0);
}

void ColourBox::AddEntry(const QString& name, ColorCode code) {
  addItem(Swatch(ResolveColour(code, palette())), name, QVariant::fromValue<int>(code));
}

int ColourBox::CustomIndex() const { return findData(true, kCustomRole); }

void ColourBox::SetColour(ColorCode code) {
  const int custom = CustomIndex();
  int index = findData(QVariant::fromValue<int>(code), kCodeRole);
  // A match on the custom entry itself is no listed colour: that entry stays and is rewritten
  // below. Listed entries stand before it, so removing it does not shift `index`.
  if (index >= 0 && index != custom) {
    if (custom >= 0) removeItem(custom);
    setCurrentIndex(index);
    return;
  }
  // The cast shows a negative code as its 32-bit pattern, and only the digits turn upper case: 255
  // gives "Custom 0x000000FF".
  const QString text =
      "Custom 0x" + QString("%1").arg(static_cast<uint32_t>(code), 8, 16, QChar('0')).toUpper();
  const QIcon icon = Swatch(ResolveColour(code, palette()));
  if (custom >= 0) {
    setItemText(custom, text);
    setItemIcon(custom, icon);
    setItemData(custom, QVariant::fromValue<int>(code), kCodeRole);
    setCurrentIndex(custom);
    return;
  }
  addItem(icon, text, QVariant::fromValue<int>(code));
  setItemData(count() - 1, true, kCustomRole);
  setCurrentIndex(count() - 1);
}

ColorCode ColourBox::Colour() const {
  const QVariant stored = currentData(kCodeRole);
  return stored.isValid() ? stored.toInt() : 0;
}

void ColourBox::changeEvent(QEvent* event) {
  QComboBox::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) RepaintSwatches();
}

// System colours follow the palette they are shown in.
void ColourBox::RepaintSwatches() {
  for (int i = 0; i < count(); ++i) {
    const ColorCode code = itemData(i, kCodeRole).toInt();
    if (IsSystemColour(code)) setItemIcon(i, Swatch(ResolveColour(code, palette())));
  }
}

}  // namespace quelby
