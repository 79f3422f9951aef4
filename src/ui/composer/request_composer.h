// Tools > Request composer: a window apart from the data windows that sends one request the user
// types (unit, and the PDU in hex) on a connection of the program, once or every so many
// milliseconds, and shows the frame as it goes out, the reply byte by byte and field by field,
// and a history of the requests sent, kept in the settings file. The request goes through the
// connection's engine, between two polls of its windows. Main thread only.
#pragma once

#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <vector>

#include "files/settings_store.h"
#include "modbus/polling_engine.h"
#include "transport/connection_settings.h"

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;
class QTableWidget;

namespace quelby {

// The program's connections as the composer reaches them (the shell's list).
class ComposerLinks {
 public:
  virtual ~ComposerLinks() = default;
  virtual int Count() const = 0;
  virtual QString Name(int index) const = 0;
  // The connection's settings as Connect reads them; throws ConversionError for a bad key.
  virtual ConnectionSettings Settings(int index) const = 0;
  virtual bool Connected(int index) const = 0;
  // SendRequest of the connection's session: 0 when it took nothing.
  virtual uint64_t Send(int index, std::vector<uint8_t> unitPdu, RequestDone done) = 0;
};

class RequestComposer : public QWidget {
  Q_OBJECT

 public:
  RequestComposer(ComposerLinks& links, SettingsStore& settings, QWidget* parent);

  // The list of connections or a connection's state has changed: a periodic send stops when its
  // connection is no longer connected.
  void ConnectionsChanged();

  // The request as typed: unit and PDU; empty with the reason in `error` when it is malformed.
  std::vector<uint8_t> UnitPdu(QString* error = nullptr) const;
  // Sends the request typed once; false, with the reason shown, when it did not go.
  bool SendOnce();
  // Sends every intervalSpin ms until stopped, the next only once the last has ended.
  void StartPeriodic();
  void StopPeriodic();
  bool Periodic() const { return timer_.isActive(); }
  // The requests sent and the replies that came since the window was made.
  int SentCount() const { return sent_; }
  int RepliedCount() const { return replied_; }
  // The request as a quelby-cli command line; empty when malformed.
  QString CommandLine() const;

  QComboBox* connectionCombo = nullptr;
  QLabel* connectionState = nullptr;
  // The function whose form builds the PDU; the first entry takes the PDU as typed in hex.
  QComboBox* functionCombo = nullptr;
  QSpinBox* unitSpin = nullptr;
  // The form's fields; each function shows those it takes.
  QSpinBox* addressSpin = nullptr;
  QSpinBox* countSpin = nullptr;
  QSpinBox* writeAddressSpin = nullptr;
  QLineEdit* valuesEdit = nullptr;
  QComboBox* subFunctionCombo = nullptr;
  QSpinBox* dataSpin = nullptr;
  QSpinBox* andMaskSpin = nullptr;
  QSpinBox* orMaskSpin = nullptr;
  QLineEdit* filesEdit = nullptr;
  QComboBox* codeCombo = nullptr;
  QSpinBox* objectSpin = nullptr;
  QLineEdit* meiDataEdit = nullptr;
  // The PDU in hex: typed for the first function, else what the form built.
  QLineEdit* pduEdit = nullptr;
  QLabel* requestError = nullptr;
  QLabel* frameCaption = nullptr;
  QLineEdit* frameEdit = nullptr;
  QPushButton* sendButton = nullptr;
  QCheckBox* repeatCheck = nullptr;
  QSpinBox* intervalSpin = nullptr;
  QPushButton* copyCommandButton = nullptr;
  QLineEdit* replyEdit = nullptr;
  // The reply's fields: name, value, bytes; selecting one selects its bytes in replyEdit.
  QTableWidget* fieldsTable = nullptr;
  QLabel* resultLabel = nullptr;
  QListWidget* historyList = nullptr;
  QPushButton* resendButton = nullptr;

 signals:
  // A reply (or the end of a request without one) has been shown.
  void ReplyShown();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void UpdatePreview();
  void ShowFormFields();
  // The PDU of the form into pduEdit, or the builder's refusal into formError_.
  void BuildFromForm();
  void UpdateConnectionState();
  void ShowHistory();
  void ShowOutcome(const RequestOutcome& outcome);
  void SelectFieldBytes();
  // Sends the request from the timer; a tick while one is outstanding waits for it.
  void Tick();
  bool Send(bool fromTimer);
  void Refuse(const QString& why);

  ComposerLinks& links_;
  QFormLayout* requestForm_ = nullptr;
  QString formError_;
  SettingsStore& settings_;
  SettingsStore::Subscription historyHeard_;
  QTimer timer_;
  bool outstanding_ = false;
  bool tickDue_ = false;
  int sent_ = 0;
  int replied_ = 0;
  // The byte ranges of the rows of fieldsTable in the reply.
  std::vector<std::pair<int, int>> fieldBytes_;
};

}  // namespace quelby
