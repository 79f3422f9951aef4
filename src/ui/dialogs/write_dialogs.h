// The two write dialogs a double-click on a value cell opens: a coil of a "Coil status" window
// and a holding register of a "Holding registers" window. They start from the cell's unit and
// address, and write to the unit and address they show when "Update" is pressed, as the user may
// have typed them (checked as the data window checks its own; a refusal keeps the dialog open).
// They never talk to the slave: "Update" fills the window's write request and sets WritePending
// under the table's lock, and the polling engine sends it in place of that window's next poll.
// Created once at start-up, shown modally.
#pragma once

#include <QDialog>
#include <QString>
#include <atomic>
#include <cstdint>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QShowEvent;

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

  // Set by the double-click before the dialog is shown. valueText is what the value field
  // starts from: the value of the registers from `address` on in the window's format, empty
  // when it has none. "Update" parses the field by the window's format at that moment.
  uint16_t deviceId = 0;
  uint16_t address = 0;
  uint16_t value = 0;
  int32_t windowIndex = 0;
  QString valueText;

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void CreateControls();

  QWidget* mainWindow_;
  Workspace& dataWindows_;
  std::atomic<bool>& addressingConvention_;
};

}  // namespace quelby
