// The connection settings dialog: edits every key of the settings file but the scan rate.
// Created once at start-up, when it loads the controls and the main window's addressing
// convention from the file; shown modally on demand; OK writes the file.
#pragma once

#include <QDialog>
#include <atomic>
#include <string>

#include "files/settings_file.h"

class QButtonGroup;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace quelby {

class ConnectionSettingsDialog : public QDialog {
  Q_OBJECT

 public:
  // `addressingConvention` is the main window's field: loaded here at creation, set by OK.
  ConnectionSettingsDialog(QWidget* mainWindow, std::atomic<bool>& addressingConvention,
                           std::string settingsPath = SettingsFilePath());

  // Handlers.
  void OnCreate();
  void OnProtocolClicked();
  void OnOkClicked();
  void OnCancelClicked();

  // Controls; objectName() is each one's designer name.
  QGroupBox* protocolBox = nullptr;
  QRadioButton* rtuButton = nullptr;
  QRadioButton* tcpButton = nullptr;
  QGroupBox* addressingBox = nullptr;
  QRadioButton* addressesButton = nullptr;
  QRadioButton* numbersButton = nullptr;
  QGroupBox* rtuBox = nullptr;
  QComboBox* portCombo = nullptr;
  QComboBox* bitrateCombo = nullptr;
  QComboBox* parityCombo = nullptr;
  QComboBox* stopBitsCombo = nullptr;
  QGroupBox* dtrBox = nullptr;
  QRadioButton* dtrActiveButton = nullptr;
  QRadioButton* dtrInactiveButton = nullptr;
  QGroupBox* rtsBox = nullptr;
  QRadioButton* rtsActiveButton = nullptr;
  QRadioButton* rtsInactiveButton = nullptr;
  QRadioButton* rtsOnTransmitButton = nullptr;
  QGroupBox* tcpBox = nullptr;
  QLineEdit* ipAddressEdit = nullptr;
  QLineEdit* tcpPortEdit = nullptr;
  QGroupBox* generalBox = nullptr;
  QLineEdit* timeoutEdit = nullptr;
  QLineEdit* delayEdit = nullptr;
  QPushButton* okButton = nullptr;
  QPushButton* cancelButton = nullptr;

 private:
  void CreateControls();
  void WriteSettings(IniFile& settings);
  // Makes the port field wide enough for its longest name, widening the dialog when it must.
  void FitPortCombo();

  QWidget* mainWindow_;
  std::atomic<bool>& addressingConvention_;
  std::string settingsPath_;
};

}  // namespace quelby
