// The connection settings dialog: edits every key of the settings file but the scan rate.
// Created once at start-up, when it loads the controls and the main window's addressing
// convention from the file; shown modally on demand; OK writes the file, Cancel shows the file's
// keys again.
//
// The kind of link: "Modbus RTU" and "Modbus TCP" as the original's two buttons, every other
// kind under a third button with a list beside it. The fields a kind does not use are disabled.
#pragma once

#include <QDialog>
#include <atomic>
#include <string>

#include "files/settings_store.h"
#include "transport/connection_settings.h"
#include "transport/link_kinds.h"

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
                           SettingsStore& settings);

  // Shows the keys of connection `index` of the settings' list (0: the original's, which the
  // dialog shows from the start); OK then writes them there. A connection not yet in the file
  // shows the defaults.
  void LoadConnection(int index);
  int ConnectionIndex() const { return connectionIndex_; }

  // Handlers.
  void OnCreate();
  void OnProtocolClicked();
  void OnOkClicked();
  void OnCancelClicked();
  // Cancel, Escape and the title bar's close: the controls show again what is in effect.
  void reject() override;

  // The kind of link the controls select.
  const LinkKind& SelectedKind() const;

  // Controls; objectName() is each one's designer name, or for those the original lacks a
  // name of the same style.
  QGroupBox* protocolBox = nullptr;
  QRadioButton* rtuButton = nullptr;
  QRadioButton* tcpButton = nullptr;
  QRadioButton* otherButton = nullptr;  // "Other:", with the kinds beyond the first two
  QComboBox* otherCombo = nullptr;
  QGroupBox* addressingBox = nullptr;
  QRadioButton* addressesButton = nullptr;
  QRadioButton* numbersButton = nullptr;
  QGroupBox* rtuBox = nullptr;
  QComboBox* portCombo = nullptr;
  QComboBox* bitrateCombo = nullptr;
  QComboBox* parityCombo = nullptr;
  QComboBox* stopBitsCombo = nullptr;
  QComboBox* dataBitsCombo = nullptr;    // Modbus ASCII
  QLineEdit* charTimeoutEdit = nullptr;  // Modbus ASCII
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
  QLineEdit* sendPauseEdit = nullptr;
  QGroupBox* generalBox = nullptr;
  QLineEdit* timeoutEdit = nullptr;
  QLineEdit* delayEdit = nullptr;
  QLineEdit* guardTimeEdit = nullptr;  // empty: the timeout
  QLineEdit* logSizeEdit = nullptr;
  // Modbus TCP Security.
  QGroupBox* tlsBox = nullptr;
  QLineEdit* certFileEdit = nullptr;
  QPushButton* certFileButton = nullptr;
  QLineEdit* keyFileEdit = nullptr;
  QPushButton* keyFileButton = nullptr;
  QLineEdit* caEdit = nullptr;  // a file or a folder; empty: the system's trust store
  QPushButton* caFileButton = nullptr;
  QPushButton* caFolderButton = nullptr;
  QLineEdit* serverNameEdit = nullptr;  // empty: the host
  QLineEdit* pinEdit = nullptr;         // SHA-256 of the server's certificate; empty: none
  QPushButton* okButton = nullptr;
  QPushButton* cancelButton = nullptr;

 signals:
  // OK has changed the main window's addressing convention: what the open windows show follows.
  void AddressingConventionChanged();

 private:
  void CreateControls();
  void ShowKeys(const ConnectionKeys& keys);
  ConnectionKeys KeysShown() const;
  // Throws IniWriteError.
  void WriteSettings();
  // Fills `field` from a file dialog (a folder's when `folder`), starting where it points.
  void Browse(QLineEdit* field, bool folder);
  // The pin as NormalizedSha256 writes it, or the text as typed when it is none.
  void NormalizePin();
  // Makes the port field wide enough for its longest name, widening the dialog when it must.
  void FitPortCombo();

  QWidget* mainWindow_;
  std::atomic<bool>& addressingConvention_;
  SettingsStore& settings_;
  int connectionIndex_ = 0;
  // The kind the controls showed before a click changed it; null while keys are being shown.
  const LinkKind* shownKind_ = nullptr;
};

}  // namespace quelby
