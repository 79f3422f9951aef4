// The traffic monitor: a window of its own beside the main window (not an MDI child, so it is
// neither tiled nor closed with the data windows, nor taken for the active data window by their
// commands), showing every frame of the ring as it comes, with filters, pause, and copies of the
// frames as text or as a capture file.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>

#include "traffic/capture_file_writer.h"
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
  ~TrafficMonitor() override;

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
  QPushButton* captureButton = nullptr;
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
  // A continuous capture of every connection's frames to `path` while it runs, rotated at
  // `sizeLimit` bytes keeping `olderFiles`; false after telling the user why not.
  bool StartCapture(const QString& path, uint64_t sizeLimit = CaptureSizeLimit,
                    int olderFiles = CaptureOlderFiles);
  // Ends it, telling the user when something was not written.
  void StopCapture();
  bool Capturing() const { return capture_ != nullptr; }

  static constexpr uint64_t CaptureSizeLimit = uint64_t{64} << 20;
  static constexpr int CaptureOlderFiles = 9;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void CreateControls();
  void ApplyFilter();
  void UpdateConnections();
  void UpdateStatus();

  FrameRingSink& sink_;
  std::unique_ptr<CaptureFileWriter> capture_;
};

}  // namespace quelby
