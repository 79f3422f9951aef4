// The traffic monitor: a window of its own beside the main window (not an MDI child, so it is
// neither tiled nor closed with the data windows, nor taken for the active data window by their
// commands), showing every frame of the ring as it comes, with filters, pause, and copies of the
// frames as text or as a capture file.
#pragma once

#include <QWidget>
#include <functional>

#include "ui/monitor/traffic_monitor_model.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;
class QTimer;

namespace quelby {

class TrafficMonitor : public QWidget {
  Q_OBJECT

 public:
  // `parent` is the main window; the monitor stays a top-level window.
  TrafficMonitor(FrameRingSink& sink, QWidget* parent);

  // The connection's statistics for the header ("" for none); asked at every refresh.
  std::function<QString()> connectionStatistics;
  // Resets what connectionStatistics shows.
  std::function<void()> resetConnectionStatistics;

  TrafficMonitorModel* model = nullptr;
  QTableView* view = nullptr;
  QComboBox* connectionCombo = nullptr;
  QLineEdit* unitEdit = nullptr;
  QComboBox* functionCombo = nullptr;
  QCheckBox* errorsOnlyCheck = nullptr;
  QLineEdit* searchEdit = nullptr;
  QPushButton* pauseButton = nullptr;
  QPushButton* clearButton = nullptr;
  QPushButton* copyButton = nullptr;
  QPushButton* saveTextButton = nullptr;
  QPushButton* exportPcapButton = nullptr;
  QLabel* statisticsLabel = nullptr;
  QLabel* statusLabel = nullptr;
  QTimer* refreshTimer = nullptr;

  // Fetches new frames (the timer's handler), keeping the view at the bottom unless the user has
  // scrolled up.
  void Refresh();
  // The header and the selected rows, tab separated, to the clipboard.
  void CopySelection();
  // Save as text and Export pcap without their file dialogs; false after telling the user why.
  bool SaveText(const QString& path);
  bool ExportPcap(const QString& path);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void CreateControls();
  void ApplyFilter();
  void UpdateConnections();
  void UpdateStatus();
};

}  // namespace quelby
