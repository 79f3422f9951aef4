// The small auxiliary windows of the main window: the licence window, and two forms that exist
// for the whole run but are never shown (the traffic window and the log window form).
#pragma once

#include <QDialog>

class QPlainTextEdit;
class QTableWidget;

namespace quelby {

class LicenseWindow : public QDialog {
  Q_OBJECT

 public:
  explicit LicenseWindow(QWidget* parent);
  QPlainTextEdit* licenseText = nullptr;
};

class TrafficWindow : public QDialog {
  Q_OBJECT

 public:
  explicit TrafficWindow(QWidget* parent);
  QTableWidget* grid = nullptr;
};

class LogWindow : public QDialog {
  Q_OBJECT

 public:
  explicit LogWindow(QWidget* parent);
};

}  // namespace quelby
