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

class TFormSettings : public QDialog {
  Q_OBJECT

 public:
  // `addressingConvention` is the main window's field: loaded here at creation, set by OK.
  TFormSettings(QWidget* mainWindow, std::atomic<bool>& addressingConvention,
                std::string settingsPath = SettingsFilePath());

  // Handlers, by their designer names.
  void FormCreate();
  void RadioButton1Click();
  void BitBtn1Click();
  void BitBtn2Click();

  // Components.
  QGroupBox* GroupBox3 = nullptr;
  QRadioButton* RadioButton1 = nullptr;
  QRadioButton* RadioButton2 = nullptr;
  QGroupBox* GroupBox5 = nullptr;
  QRadioButton* rbASAddress = nullptr;
  QRadioButton* rbASNumbers = nullptr;
  QGroupBox* GroupBox1 = nullptr;
  QComboBox* ComboBox1 = nullptr;
  QComboBox* ComboBox2 = nullptr;
  QComboBox* ComboBox3 = nullptr;
  QComboBox* ComboBox4 = nullptr;
  QGroupBox* GroupBox6 = nullptr;
  QRadioButton* rbDTRHigh = nullptr;
  QRadioButton* rbDTRLow = nullptr;
  QGroupBox* GroupBox7 = nullptr;
  QRadioButton* rbRTSHigh = nullptr;
  QRadioButton* rbRTSLow = nullptr;
  QRadioButton* rbRTSonTX = nullptr;
  QGroupBox* GroupBox2 = nullptr;
  QLineEdit* Edit3 = nullptr;
  QLineEdit* Edit4 = nullptr;
  QGroupBox* GroupBox4 = nullptr;
  QLineEdit* Edit1 = nullptr;
  QLineEdit* Edit2 = nullptr;
  QPushButton* BitBtn1 = nullptr;
  QPushButton* BitBtn2 = nullptr;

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
