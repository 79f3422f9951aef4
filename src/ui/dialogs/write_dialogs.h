// The two write dialogs a double-click on a value cell opens: a coil of a "Coil status" window
// and a holding register of a "Holding registers" window. They never talk to the slave: "Update"
// fills the window's write request and sets WritePending under the table's lock, and the polling
// engine sends it in place of that window's next poll. Created once at start-up, shown modally.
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

class DataWindowTable;

class TWriteCoilForm : public QDialog {
  Q_OBJECT

 public:
  TWriteCoilForm(QWidget* mainWindow, DataWindowTable& dataWindows,
                 std::atomic<bool>& addressingConvention);

  // Handlers, by their designer names.
  void FormShow();
  void Button1Click();
  void Button2Click();

  // Components.
  QLabel* Label1 = nullptr;
  QLineEdit* Edit1 = nullptr;
  QLabel* Label2 = nullptr;
  QLineEdit* Edit2 = nullptr;
  QGroupBox* GroupBox1 = nullptr;
  QRadioButton* RBOff = nullptr;
  QRadioButton* RBOn = nullptr;
  QPushButton* Button1 = nullptr;
  QPushButton* Button2 = nullptr;

  // Set by the double-click before the dialog is shown.
  uint16_t DeviceID = 0;
  uint16_t Address = 0;
  uint16_t Value = 0;
  int32_t WindowIndex = 0;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void CreateControls();

  QWidget* mainWindow_;
  DataWindowTable& dataWindows_;
  std::atomic<bool>& addressingConvention_;
};

class TWriteRegisterForm : public QDialog {
  Q_OBJECT

 public:
  TWriteRegisterForm(QWidget* mainWindow, DataWindowTable& dataWindows,
                     std::atomic<bool>& addressingConvention);

  // Handlers, by their designer names. Edit3KeyPress takes the character typed in Edit3.
  void FormShow();
  void Button1Click();
  void Button2Click();
  void Edit3KeyPress(char key);

  // Components.
  QLabel* Label1 = nullptr;
  QLineEdit* Edit1 = nullptr;
  QGroupBox* GroupBox1 = nullptr;
  QLabel* Label2 = nullptr;
  QLineEdit* Edit2 = nullptr;
  QLabel* Label3 = nullptr;
  QLineEdit* Edit3 = nullptr;
  QPushButton* Button1 = nullptr;
  QPushButton* Button2 = nullptr;

  // Set by the double-click before the dialog is shown. ValueText is what the value field
  // starts from: the register's value in the window's display format, empty when it has none.
  uint16_t DeviceID = 0;
  uint16_t Address = 0;
  uint16_t Value = 0;
  int32_t WindowIndex = 0;
  QString ValueText;

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void CreateControls();

  QWidget* mainWindow_;
  DataWindowTable& dataWindows_;
  std::atomic<bool>& addressingConvention_;
};

}  // namespace quelby
