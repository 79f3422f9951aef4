// The decode inspector: a dock beside the data windows that shows the registers from the cell
// selected in the active register window in every reading at once (hex, binary, the 16-, 32- and
// 64-bit integer and float types in every byte order, ASCII both ways), and puts the reading the
// user picks on the window. It follows the active window's polls, at most a few times a second
// however fast they come. From the last polls it suggests the likeliest reading, with its
// reasons, for the user to apply. Main thread only.
#pragma once

#include <QDockWidget>
#include <QPointer>
#include <QTimer>
#include <array>
#include <atomic>
#include <deque>
#include <string>
#include <vector>

#include "protocol/reading_rank.h"

// Whole, for QPointer<DataWindow>: its moc file may be compiled before any other includes it.
#include "ui/windows/data_window.h"

class QLabel;
class QLineEdit;
class QMdiArea;
class QMdiSubWindow;
class QPushButton;
class QTableWidget;

namespace quelby {

class DecodeInspector : public QDockWidget {
  Q_OBJECT

 public:
  // Follows the active data window of `area`; register addresses are shown under the
  // convention `registerNumbers` names.
  DecodeInspector(QMdiArea* area, const std::atomic<bool>& registerNumbers, QWidget* parent);

  // Shows the readings of the window followed now (the polls' updates are coalesced).
  void Refresh();
  // Shows the active window in the reading of `row` of the table: its display format, or for
  // the ASCII rows its ASCII option. False when the row or the window takes none.
  bool ApplyRow(int row);

  // Shows the window in the suggested reading. False when there is none.
  bool ApplySuggestion();
  // The label of the reading suggested now (a row's), empty for none.
  const std::string& Suggested() const { return suggested_; }

  // The window followed: the active data window, null when the active child is none.
  DataWindow* Window() const { return window_; }

  QLabel* sourceLabel = nullptr;
  // Two columns, the reading and its value; one row per reading, always the same rows.
  QTableWidget* table = nullptr;
  QPushButton* applyButton = nullptr;
  // What the device's own display shows, if the user knows: the reading near it is suggested.
  QLineEdit* expectedEdit = nullptr;
  QLabel* suggestionLabel = nullptr;
  QPushButton* applySuggestionButton = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void Follow(QMdiSubWindow* child);
  void Unfollow();
  // Asks for a Refresh soon; many asks before it come to one.
  void Schedule();
  // The last polls are heard only while the dock is shown: hearing every poll costs the window.
  void Subscribe();
  void Unsubscribe();
  void Record(const DataWindow::PolledValues& polled);
  // Forgets the polls when they were of other registers; `seed` starts the history anew from
  // the values shown.
  void SyncHistory(bool seed);
  void ShowSuggestion(const std::vector<InspectorRow>& rows);

  QMdiArea* area_;
  const std::atomic<bool>& registerNumbers_;
  QPointer<DataWindow> window_;
  std::vector<QMetaObject::Connection> connections_;
  QTimer refreshTimer_;
  int subscription_ = -1;
  // The registers from the selected position in the last polls, oldest first, and which
  // registers they are: function, address and position.
  std::deque<RegisterSample> history_;
  std::array<int, 3> historyKey_{-1, -1, -1};
  std::string suggested_;
};

}  // namespace quelby
