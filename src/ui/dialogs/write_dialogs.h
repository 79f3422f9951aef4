// The two write dialogs a double-click on a value cell opens: a coil of a "Coil status" window
// and a holding register of a "Holding registers" window (a value, or its bits by a mask write);
// and the one "Write selection…" opens for several of either. They start from the cell's unit and
// address, and write to the unit and address they show when "Update" is pressed, as the user may
// have typed them (checked as the data window checks its own; a refusal keeps the dialog open).
// They never talk to the slave: "Update" fills the window's write request and sets WritePending
// under the table's lock, and the polling engine sends it in place of that window's next poll.
// Created once at start-up, shown modally.
#pragma once

#include <QDialog>
#include <QString>
#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "workspace/window_format.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QShowEvent;
class QTableWidget;

namespace quelby {

class Workspace;

class WriteCoilDialog : public QDialog {
  Q_OBJECT

 public:
  WriteCoilDialog(QWidget* mainWindow, Workspace& dataWindows,
                  std::atomic<bool>& addressingConvention);

  // Handlers.
  void OnShow();
  void OnUpdateClicked();
  void OnCancelClicked();

  // Controls; objectName() is each one's designer name.
  QLabel* deviceIdLabel = nullptr;
  QLineEdit* deviceIdEdit = nullptr;
  QLabel* addressLabel = nullptr;
  QLineEdit* addressEdit = nullptr;
  QGroupBox* valueBox = nullptr;
  QRadioButton* offButton = nullptr;
  QRadioButton* onButton = nullptr;
  QPushButton* updateButton = nullptr;
  QPushButton* cancelButton = nullptr;

  // Set by the double-click before the dialog is shown: what the edits start from.
  uint16_t deviceId = 0;
  uint16_t address = 0;
  uint16_t value = 0;
  int32_t windowIndex = 0;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void CreateControls();

  QWidget* mainWindow_;
  Workspace& dataWindows_;
  std::atomic<bool>& addressingConvention_;
};

class WriteRegisterDialog : public QDialog {
  Q_OBJECT

 public:
  WriteRegisterDialog(QWidget* mainWindow, Workspace& dataWindows,
                      std::atomic<bool>& addressingConvention);

  // Handlers. OnValueKeyPress takes the character typed in valueEdit.
  void OnShow();
  void OnUpdateClicked();
  void OnCancelClicked();
  void OnValueKeyPress(char key);

  // Controls; objectName() is each one's designer name.
  QLabel* deviceIdLabel = nullptr;
  QLineEdit* deviceIdEdit = nullptr;
  QGroupBox* registerBox = nullptr;
  QLabel* addressLabel = nullptr;
  QLineEdit* addressEdit = nullptr;
  QLabel* valueLabel = nullptr;
  QLineEdit* valueEdit = nullptr;
  QPushButton* updateButton = nullptr;
  QPushButton* cancelButton = nullptr;
  // "Mask write": the value gives way to one check box per bit (set, clear, keep: partly checked)
  // and Update sends function 22, so one bit changes and the slave keeps the others as they are
  // at that moment.
  QCheckBox* maskCheck = nullptr;
  QWidget* maskPanel = nullptr;
  std::array<QCheckBox*, 16> bitChecks{};  // bit 0 first
  QLabel* masksLabel = nullptr;

  // Set by the double-click before the dialog is shown. valueText is what the value field
  // starts from: the value of the registers from `address` on in the window's format, empty
  // when it has none. "Update" parses the field by the window's format at that moment.
  uint16_t deviceId = 0;
  uint16_t address = 0;
  uint16_t value = 0;
  int32_t windowIndex = 0;
  QString valueText;

  // Shows the value field or the bits.
  void OnMaskToggled();
  // The masks of the bits as checked, and what they make of the register's last value.
  void ShowMasks();

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void CreateControls();
  void CreateMaskControls();

  QWidget* mainWindow_;
  Workspace& dataWindows_;
  std::atomic<bool>& addressingConvention_;
};

// "Write selection…" of a data window: the selected coils or holding registers, one entry per
// value in the window's format from the first selected to the last, each editable, sent as one
// request (15 or 16) by "Update". A text that does not convert, or a range one request cannot
// carry, is refused naming its row or the limit and the dialog stays open. As the other write
// dialogs it only fills the window's write request.
class WriteSelectionDialog : public QDialog {
  Q_OBJECT

 public:
  WriteSelectionDialog(QWidget* mainWindow, Workspace& dataWindows,
                       std::atomic<bool>& addressingConvention);

  void OnShow();
  void OnUpdateClicked();
  void OnCancelClicked();

  QLabel* deviceIdLabel = nullptr;
  QLineEdit* deviceIdEdit = nullptr;
  // Column 0 the address (as the addressing convention shows it), column 1 the value.
  QTableWidget* valueTable = nullptr;
  QPushButton* updateButton = nullptr;
  QPushButton* cancelButton = nullptr;

  // Set before the dialog is shown: the window's unit, table (1 coils, 3 holding registers),
  // format and slot, the first address and the texts the values start from.
  uint16_t deviceId = 0;
  uint8_t function = 3;
  WindowFormat format;
  int32_t windowIndex = 0;
  uint16_t address = 0;
  std::vector<QString> valueTexts;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* mainWindow_;
  Workspace& dataWindows_;
  std::atomic<bool>& addressingConvention_;
};

}  // namespace quelby
