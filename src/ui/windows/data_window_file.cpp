#include "ui/windows/data_window_file.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMdiSubWindow>
#include <QRadioButton>
#include <QSignalBlocker>
#include <algorithm>

#include "files/window_file.h"
#include "platform/textconv.h"
#include "ui/windows/data_window.h"

namespace quelby {

void SaveWindowFile(DataWindow& window, const QString& path) {
  const QMdiSubWindow* frame = window.Frame();
  const QRect bounds = frame != nullptr ? frame->geometry() : window.geometry();
  WindowView view;
  view.Left = bounds.left();
  view.Top = bounds.top();
  view.Width = bounds.width();
  view.Height = bounds.height();
  view.Maximized = frame != nullptr && frame->isMaximized();
  const int registers = std::min<int>(window.Length, MaxGridLength);
  for (int i = 0; i < registers; ++i) {
    const QTableWidgetItem* cell = window.grid->item(GridRow(i), AliasColumn(i));
    view.AliasTexts.push_back(cell != nullptr ? cell->text().toStdString() : std::string());
  }
  for (int k = 0; k < window.grid->columnCount(); ++k) {
    view.ColumnWidths.push_back(window.grid->columnWidth(k));
  }
  view.ConnectionName = window.ConnectionName().toStdString();
  view.Ascii.Enabled = window.asciiCheck->isChecked();
  view.Ascii.Chars = window.twoCharButton->isChecked()          ? AsciiMode::TwoChar
                     : window.twoCharSwappedButton->isChecked() ? AsciiMode::TwoCharSwapped
                                                                : AsciiMode::OneChar;
  WriteWindowFile(path.toStdString(), window, view);
}

void LoadWindowFile(DataWindow& window, const QString& path, bool registerNumbers) {
  const WindowFileReader file(path.toStdString());

  // Through the edits' handlers, which map each text back to the same value. Also when the
  // definition is refused half-way: the window shows the unit and address it polls.
  const auto showDefinition = [&] {
    window.deviceIdEdit->setText(QString::number(window.DeviceID));
    window.addressEdit->setText(QString::number(window.Address + (registerNumbers ? 1 : 0)));
    window.lengthEdit->setText(QString::number(window.Length));
  };
  // The window is not yet committed to the table: the polling thread cannot see it, so its
  // definition is written without the table's lock.
  try {
    file.ReadDefinition(window);
  } catch (const ConversionError&) {
    showDefinition();
    throw;
  }
  showDefinition();

  QMdiSubWindow* frame = window.Frame();
  QWidget* outer = frame != nullptr ? static_cast<QWidget*>(frame) : &window;
  outer->resize(file.ReadBound(WindowBound::Width), outer->height());
  outer->resize(outer->width(), file.ReadBound(WindowBound::Height));
  outer->move(outer->x(), file.ReadBound(WindowBound::Top));
  outer->move(file.ReadBound(WindowBound::Left), outer->y());

  {
    // The reader took only a function of the list.
    const QSignalBlocker blocker(window.functionCombo);
    window.functionCombo->setCurrentIndex(window.Function - 1);
  }
  if (window.Function == 3 || window.Function == 4) {
    window.EnableDisplayFormats();
    if (const WindowFormat format = file.ReadFormat(); format != WindowFormat{}) {
      window.SetFormat(format);
    }
  }
  const AsciiOption ascii = file.ReadAscii();
  QRadioButton* chars = ascii.Chars == AsciiMode::TwoChar          ? window.twoCharButton
                        : ascii.Chars == AsciiMode::TwoCharSwapped ? window.twoCharSwappedButton
                                                                   : window.oneCharButton;
  chars->setChecked(true);
  window.asciiCheck->setChecked(ascii.Enabled);

  // A file without a connection is polled on the first, as before there were several.
  const std::optional<std::string> connection = file.ReadConnectionName();
  if (connection) {
    window.ChooseConnectionByName(QString::fromStdString(*connection));
  } else if (window.connectionCombo->count() > 0) {
    window.connectionCombo->setCurrentIndex(0);
  }

  file.ReadCells(window);
  window.RebuildGrid();
  for (int k = 0; k < window.grid->columnCount(); ++k) {
    window.grid->setColumnWidth(k, file.ReadColumnWidth(k));
  }

  if (file.ReadMaximized() && frame != nullptr) frame->showMaximized();
  window.FileName = path.toStdString();
  window.update();
}

}  // namespace quelby
