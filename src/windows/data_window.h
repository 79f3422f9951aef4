// The data window: an MDI child holding one poll definition and the grid of its values.
// Everything runs on the main thread; the polling thread reaches a window only through the
// table (its definition and write request, under the table's lock) and through the result calls,
// which the main thread runs while the polling thread waits.
#pragma once

#include <QWidget>
#include <atomic>
#include <cstdint>

#include "modbus/polling_engine.h"
#include "modbus/value_format.h"
#include "windows/data_window_model.h"
#include "windows/data_window_table.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMdiArea;
class QMdiSubWindow;
class QMenu;
class QRadioButton;
class QStatusBar;
class QTableWidget;

namespace quelby {

class Ti : public QWidget, public DataWindowModel {
  Q_OBJECT

 public:
  // What all data windows share with the main window.
  struct Shared {
    DataWindowTable& DataWindows;
    std::atomic<bool>& AddressingConvention;
  };

  // The program-wide selection: the last cell selected in any data window.
  static uint16_t SelectedColumn;
  static uint16_t SelectedRow;
  static uint16_t SelectedAddress;

  // Creates a window in `area`, shown at once with `caption` (the window's frame is its parent
  // QMdiSubWindow). Does not touch the table: the caller stores, loads and commits.
  static Ti* CreateDataWindow(QMdiArea* area, const QString& caption, Shared shared);

  // The MDI frame around the window.
  QMdiSubWindow* Frame() const;

  void RebuildGrid();
  void EnableDisplayFormats();
  void DisableDisplayFormats();

  // The result calls of a poll, run on the main thread (the poll buffer is stable meanwhile).
  void CountPoll();
  void ShowValues(const PollBufferRecord& pollBuffer);
  void CountError();
  void ShowTimeout();
  void ShowInvalidResponse();
  void ShowError(int32_t result);  // an exception or a refused request: ResultText(result)

  // The display options as the grid uses them.
  DisplayFormat Format() const;
  AsciiMode Ascii() const;

  // Controls, by their designer names.
  QLineEdit* EDeviceID = nullptr;
  QComboBox* ComboBox1 = nullptr;
  QLineEdit* EAddress = nullptr;
  QLineEdit* ELength = nullptr;
  QLabel* LError = nullptr;
  QRadioButton* RBDecimal = nullptr;
  QRadioButton* RBInteger = nullptr;
  QRadioButton* RBHexadecimal = nullptr;
  QRadioButton* RBBinary = nullptr;
  QRadioButton* RBFloat = nullptr;
  QRadioButton* RBSwFloat = nullptr;
  QRadioButton* RBDouble = nullptr;
  QRadioButton* RBSwDouble = nullptr;
  QCheckBox* cbEnableASCII = nullptr;
  QRadioButton* rb1Char = nullptr;
  QRadioButton* rb2Char = nullptr;
  QRadioButton* rb2CharSwapped = nullptr;
  QTableWidget* StringGrid1 = nullptr;
  QMenu* GridPopup = nullptr;
  QStatusBar* StatusBar = nullptr;
  QMenu* StatusBarPopup = nullptr;

 protected:
  Ti(Shared shared, QWidget* parent);

  // Handlers, bound by name as the form designer binds them.
  void FormCreate();
  void FormResize();
  void FormClose();
  void EDeviceIDChange();
  void EAddressChange();
  void ELengthChange();
  void ComboBox1Change();
  void StringGrid1SelectCell(int column, int row);
  void GridPopupPopup();
  void cbEnableASCIIClick();
  void Resetframecounter1Click();
  void StringGrid1DblClick();

  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

  Shared shared_;
  // Implementation-defined members follow.
};

}  // namespace quelby
