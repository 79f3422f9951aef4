// The small auxiliary windows of the main window: the licence window, and two forms that exist
// for the whole run but are never shown (the traffic window and the log window form).
#pragma once

#include <QDialog>

class QPlainTextEdit;
class QTableWidget;

namespace quelby {

class TLicense : public QDialog {
  Q_OBJECT

 public:
  explicit TLicense(QWidget* parent);
  QPlainTextEdit* Memo1 = nullptr;
};

class TFreeWnd : public QDialog {
  Q_OBJECT

 public:
  explicit TFreeWnd(QWidget* parent);
  QTableWidget* StringGrid1 = nullptr;
};

class TLogWindowForm : public QDialog {
  Q_OBJECT

 public:
  explicit TLogWindowForm(QWidget* parent);
};

}  // namespace quelby
