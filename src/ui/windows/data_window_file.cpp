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
  const int registers = std::min<int>(window.Document().Length, MaxGridLength);
  const auto& aliases = window.Document().AliasCells;
  view.AliasTexts.assign(aliases.begin(), aliases.begin() + registers);
  for (int k = 0; k < window.grid->columnCount(); ++k) {
    view.ColumnWidths.push_back(window.grid->columnWidth(k));
  }
  view.ConnectionName = window.ConnectionName().toStdString();
  view.Ascii.Enabled = window.asciiCheck->isChecked();
  view.Ascii.Chars = window.twoCharButton->isChecked()          ? AsciiMode::TwoChar
                     : window.twoCharSwappedButton->isChecked() ? AsciiMode::TwoCharSwapped
                                                                : AsciiMode::OneChar;
  WriteWindowFile(path.toStdString(), window.Document(), view);
}

void LoadWindowFile(DataWindow& window, const QString& path, bool registerNumbers) {
  const WindowFileReader file(path.toStdString());
  WindowDocument& document = window.Document();

  // The window is not yet committed to the table: the polling thread cannot see it, so its
  // definition is written without the table's lock.
  const PollDefinition own{document.Function, document.DeviceID, document.Address, document.Length};
  // The unit, address and length go through the edits' checks as typed ones do: one out of range
  // (a length beyond what the grid shows) is refused in the error line, and the window keeps its
  // own rather than poll what it cannot show. Also when the file is refused half-way: the edits
  // then show the unit and address the window polls.
  const auto takeThroughEdits = [&] {
    const PollDefinition read{document.Function, document.DeviceID, document.Address,
                              document.Length};
    document.DeviceID = own.DeviceID;
    document.Address = own.Address;
    document.Length = own.Length;
    window.deviceIdEdit->setText(QString::number(read.DeviceID));
    window.addressEdit->setText(QString::fromStdString(AddressText(read.Address, registerNumbers)));
    window.lengthEdit->setText(QString::number(read.Length));
  };
  try {
    file.ReadDefinition(document);
  } catch (const ConversionError&) {
    takeThroughEdits();
    throw;
  }
  takeThroughEdits();

  QMdiSubWindow* frame = window.Frame();
  QWidget* outer = frame != nullptr ? static_cast<QWidget*>(frame) : &window;
  outer->resize(file.ReadBound(WindowBound::Width), outer->height());
  outer->resize(outer->width(), file.ReadBound(WindowBound::Height));
  outer->move(outer->x(), file.ReadBound(WindowBound::Top));
  outer->move(file.ReadBound(WindowBound::Left), outer->y());

  {
    // The reader took only a function of the list.
    const QSignalBlocker blocker(window.functionCombo);
    window.functionCombo->setCurrentIndex(document.Function - 1);
  }
  if (document.Function == 3 || document.Function == 4) {
    window.EnableDisplayFormats();
    if (const WindowFormat format = file.ReadFormat(); format != WindowFormat{}) {
      window.SetFormat(format);
    }
  }
  document.SingleRegisterFunction = file.ReadSingleRegisterFunction();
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

  file.ReadCells(document);
  window.RebuildGrid();
  for (int k = 0; k < window.grid->columnCount(); ++k) {
    window.grid->setColumnWidth(k, file.ReadColumnWidth(k));
  }

  if (file.ReadMaximized() && frame != nullptr) frame->showMaximized();
  document.FileName = path.toStdString();
  window.update();
}

}  // namespace quelby
