// The scan-rate dialog: shows and changes the pause after each polling cycle. Every showing
// starts from the settings file, read again; OK stores the text there and puts its value into
// the main window's scan rate at once. A negative scan rate is refused.
#pragma once

#include <QDialog>
#include <atomic>
#include <cstdint>
#include <string>

#include "files/settings_store.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QShowEvent;

namespace quelby {

class ScanRateDialog : public QDialog {
  Q_OBJECT

 public:
  // `scanRate` is the main window's field, read by the polling thread once per cycle.
  ScanRateDialog(QWidget* mainWindow, std::atomic<int32_t>& scanRate, SettingsStore& settings);

  // Handlers.
  void OnCreate();
  void OnShow();
  void OnOkClicked();
  void OnCancelClicked();

  // Controls; objectName() is each one's designer name.
  QLabel* scanRateLabel = nullptr;
  QLineEdit* scanRateEdit = nullptr;
  QPushButton* okButton = nullptr;
  QPushButton* cancelButton = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void CreateControls();

  QWidget* mainWindow_;
  std::atomic<int32_t>& scanRate_;
  SettingsStore& settings_;
};

}  // namespace quelby
