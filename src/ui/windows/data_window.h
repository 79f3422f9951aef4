// The data window: an MDI child that shows one window document and edits it. Everything runs on
// the main thread; the polling threads reach the document only through the workspace (its
// definition and write request, and the inbox of outcomes the main thread drains into it). The
// window observes its document's changes (PollObserver). The form and its handlers are in
// data_window.cpp, what the outcomes show in data_window_results.cpp.
#pragma once

#include <QDateTime>
#include <QWidget>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "files/value_log_writer.h"
#include "modbus/polling_engine.h"
#include "protocol/value_format.h"
#include "traffic/exchange_stats.h"
#include "ui/widgets/string_grid.h"
#include "ui/widgets/window_grid_model.h"
#include "workspace/cell_selection.h"
#include "workspace/poll_result_hub.h"
#include "workspace/window_document.h"
#include "workspace/window_format.h"
#include "workspace/workspace.h"

class QAction;
class QCheckBox;
class QColorDialog;
class QComboBox;
class QLabel;
class QLineEdit;
class QMdiArea;
class QMdiSubWindow;
class QMenu;
class QRadioButton;
class QStatusBar;
class QTimer;

namespace quelby {

class WriteCoilDialog;
class WriteRegisterDialog;
class WriteSelectionDialog;
class ThresholdDialog;

class DataWindow : public QWidget, public PollObserver {
  Q_OBJECT

 public:
  // What all data windows share with the main window.
  struct Shared {
    Workspace& dataWindows;
    std::atomic<bool>& addressingConvention;
    // The last cell selected in any data window, which the commands below act on.
    CellSelection& selection;
    // The write dialogs a double-click opens; without them a double-click writes nothing.
    WriteCoilDialog* writeCoilDialog = nullptr;
    WriteRegisterDialog* writeRegisterDialog = nullptr;
    // The dialog "Define threshold background" opens; without it the command does nothing.
    ThresholdDialog* thresholdDialog = nullptr;
    // Asked before a window with unsaved changes closes; false keeps it open. Without it the
    // window closes without asking.
    std::function<bool(DataWindow* window)> confirmClose = {};
    // Where the results of the window's polls are handed out; the window observes its own.
    PollResultHub* pollResults = nullptr;
    // The dialog "Write selection…" opens; without it the command does nothing.
    WriteSelectionDialog* writeSelectionDialog = nullptr;
  };

  // Creates a window in `area`, shown at once with `caption` (the window's frame is its parent
  // QMdiSubWindow). Does not touch the table: the caller stores, loads and commits.
  static DataWindow* CreateDataWindow(QMdiArea* area, const QString& caption, Shared shared);

  // The MDI frame around the window.
  QMdiSubWindow* Frame() const;

  // What the window shows and edits; the workspace's engines read it and the drain changes it.
  WindowDocument& Document() { return document_; }
  const WindowDocument& Document() const { return document_; }
  bool PolledAsDefined(const PollDefinition& polled) const {
    return document_.PolledAsDefined(polled);
  }
  QSize sizeHint() const override;
  // The least size its controls are made for, with a few rows of the grid. Tiled many to an
  // area, a window gets less: its controls are cut off at its edges, never squeezed together,
  // and its grid scrolls.
  QSize minimumSizeHint() const override;

  void RebuildGrid();
  // The addressing convention has changed: the labels, the headers and the Address edit show the
  // same registers in the new one. What is polled, and the values shown, stay.
  void ShowAddressingConvention();
  void EnableDisplayFormats();
  void DisableDisplayFormats();

  // Outcomes drained into the document: shows what they changed.
  void OnOutcomes(const WindowDocument& window, const OutcomeBatch& batch,
                  unsigned changes) override;
  // Shows what a change of the document (DocumentChanges) changed: the counters, the values,
  // the error line.
  void ShowChanges(unsigned changes);

  // Single outcomes applied and shown at once, for a caller that has one of its own.
  // ShowValues takes the values as a poll of the window's current definition, and counts it.
  void CountPoll();
  void ShowValues(std::span<const uint16_t> values);
  void CountError();
  void ShowTimeout();
  void ShowInvalidResponse(std::string_view errorText = {});
  // Any other failure (an exception, a refused request, no link): its text, or the result's
  // when it has none.
  void ShowError(int32_t result, std::string_view errorText);
  // After the window's pending write `request`: a failure shows as "Write failed: " and its text
  // and counts as an error; it stays until a good write or a failed poll replaces it (a good poll
  // keeps it), or a change of the definition leaves the grid without the address written.
  void ShowWriteResult(const WriteRequest& request, int32_t result, std::string_view errorText);

  // "100 exchanges: 99 ok, 1 timeout; response min ..." (the status bar's tooltip).
  QString StatisticsText() const;

  // When the values shown were polled (invalid before the first good poll).
  QDateTime LastGoodPoll() const { return lastGoodPoll_; }

  // Changes the user made since the window was created, loaded or saved: the definition, the
  // display and ASCII options, colours and thresholds, aliases, column widths.
  bool Changed() const { return changed_; }
  void SetChanged(bool changed) { changed_ = changed; }
  // Closes the window without asking about its changes (the caller has asked).
  void CloseWithoutAsking();

  // The display options as the grid uses them.
  const WindowFormat& Format() const { return document_.ValueFormat; }
  AsciiMode Ascii() const;
  // Selects `format` in the display options: its radio button, or "More:" with its type and
  // order. For a window whose display formats are enabled.
  void SetFormat(const WindowFormat& format);
  // The position (counted from Address) of the value cell last selected in this window, or -1
  // for none: an alias cell or a label.
  int SelectedPosition() const { return selectedPosition_; }

  // ---- Values for files and charts (data_window_csv.cpp) ----

  // A good poll, for those who log or plot its values: its words (the first of them, as many
  // as the window's positions need, in the window's format) and when it came. Every good poll
  // is handed out, also those the screen drew over.
  struct PolledValues {
    const DataWindow& window;
    std::span<const uint16_t> words;
    QDateTime time;
  };
  using ValuesSubscriber = std::function<void(const PolledValues&)>;
  // Called on the main thread after each good poll has been shown; the number unsubscribes.
  int SubscribeToValues(ValuesSubscriber subscriber);
  void UnsubscribeFromValues(int id);
  // A failed poll, for those who log or plot: when it came and what the error line says of it.
  // Called once per failed poll, in order with the good polls' values (when more came at once
  // than the window keeps, at least once for a batch with a failure).
  using FailureSubscriber =
      std::function<void(const DataWindow& window, const QDateTime& time, QString error)>;
  int SubscribeToFailures(FailureSubscriber);
  void UnsubscribeFromFailures(int);

  // The positions the grid has alias and value cells for: min(Length, 100).
  int ValueCount() const;
  // Position i's address as the grid shows it (its column's header plus its row's label).
  int ShownAddress(int position) const;
  QString AliasText(int position) const;
  // Sets position i's alias cell as typing does (the window counts as changed); nothing for a
  // position the grid has no cell for.
  void SetAliasText(int position, const QString& text);
  // What a log column or a chart series of position i is called: its alias, else its address.
  QString ValueName(int position) const;
  // Position i's value as a number, as the window's format reads it; nothing when the registers
  // it needs were not polled.
  std::optional<double> NumericValue(int position) const;
  std::optional<double> NumericValue(int position, std::span<const uint16_t> polled) const;
  // The value cells selected in the grid (or else the current one) that show a value in the
  // window's format, as positions.
  std::vector<int> SelectedPositions() const;

  // Writes address, alias, value as shown and the registers behind it for every position; the
  // error text, or "" when the file is written.
  QString ExportCsv(const QString& path) const;
  // Takes the aliases of a register map into the alias cells, as typed ones (the window counts
  // as changed), and its display format; all or nothing: the error text lists every faulty line.
  QString ImportCsv(const QString& path);

  // Logs every poll to `path` until stopped or until a row cannot be written: then the error
  // line says why, once, and polling goes on. Each file starts with a line naming the window,
  // its unit, table, connection and format; a column per value the window shows in its format,
  // a failed poll's row with its error. `keep` is how many rotated files are kept (0: all);
  // `interval` above 0 logs at most one row per interval, the last poll of it.
  void StartValueLog(const QString& path, int keep = 0, std::chrono::milliseconds interval = {},
                     uint64_t sizeLimit = ValueLogWriter::DefaultSizeLimit);
  void StopValueLog();
  // How many rotated files the running log keeps from now on (0: all).
  void SetValueLogKeep(int keep);
  // The running log's interval from now on (0: every poll).
  void SetValueLogInterval(std::chrono::milliseconds interval);
  // The file being logged to; empty when not logging.
  QString ValueLogPath() const;

  // ---- The connection that polls the window (Device Settings) ----

  // The connections to choose from, by id and name, in the list's order. The window keeps its
  // connection when it is still there, else it takes the first.
  void SetConnections(const std::vector<std::pair<uint16_t, QString>>& connections);
  // Chooses the connection with `id` (nothing when the list has none such).
  void SetConnection(uint16_t id);
  // The name of the window's connection, as the combo shows it.
  QString ConnectionName() const;
  // Chooses the connection named `name`; when there is none, the first, and the error line says
  // so until something else replaces it. False in that case.
  bool ChooseConnectionByName(const QString& name);

  // Text of status-bar panel 0..3.
  QString PanelText(int panel) const;
  // Whether a right-click on the grid opens gridMenu: on after a cell selection, off once the
  // menu has opened.
  bool RightClickOpensGridMenu() const { return rightClickOpensMenu_; }

  // Controls; objectName() is each one's designer name. OnFunctionChanged runs on
  // currentIndexChanged: select an item under a QSignalBlocker to leave Function and the display
  // formats alone. The three definition edits take digits only; what the user types takes effect
  // on Enter or when he leaves the edit, a text the program sets at once, and a text out of range
  // is refused in the error line and replaced by the value in use.
  QLineEdit* deviceIdEdit = nullptr;
  QComboBox* functionCombo = nullptr;
  // The connection: one item per connection, its id as the item's data.
  QComboBox* connectionCombo = nullptr;
  QLineEdit* addressEdit = nullptr;
  QLineEdit* lengthEdit = nullptr;
  QLabel* errorLabel = nullptr;
  QRadioButton* decimalButton = nullptr;
  QRadioButton* integerButton = nullptr;
  QRadioButton* hexadecimalButton = nullptr;
  QRadioButton* binaryButton = nullptr;
  QRadioButton* floatButton = nullptr;
  QRadioButton* swappedFloatButton = nullptr;
  QRadioButton* doubleButton = nullptr;
  QRadioButton* swappedDoubleButton = nullptr;
  // Any number type in any byte order: the radio button and its two lists.
  QRadioButton* moreButton = nullptr;
  QComboBox* numberTypeCombo = nullptr;
  QComboBox* wordOrderCombo = nullptr;
  QCheckBox* asciiCheck = nullptr;
  QRadioButton* oneCharButton = nullptr;
  QRadioButton* twoCharButton = nullptr;
  QRadioButton* twoCharSwappedButton = nullptr;
  StringGrid* grid = nullptr;
  QMenu* gridMenu = nullptr;
  QStatusBar* statusBar = nullptr;
  QMenu* statusBarMenu = nullptr;
  // The picker of "Define fixed background", created on first use.
  QColorDialog* colourDialog = nullptr;

 signals:
  // The window has closed and left its slot.
  void Closed();
  // Logging started or stopped (by the user or by a failure).
  void ValueLogChanged();
  // The grid menu's "Log values to CSV..." asks for a file; "Plot" and "Add to chart" for the
  // selected values in a new chart or an open one.
  void ValueLogRequested();
  void PlotRequested(bool addToChart);
  // A cell was selected (SelectedPosition).
  void CellSelected();
  // What the polled values read as has changed: new values, none, stale ones, another format.
  void ValuesChanged();

 protected:
  DataWindow(Shared shared, QWidget* parent);
  ~DataWindow() override;

  // Handlers.
  void OnCreate();
  void OnResize();
  void OnClose();
  void OnDeviceIdChanged();
  void OnAddressChanged();
  void OnLengthChanged();
  void OnFunctionChanged();
  void OnConnectionChosen();
  void OnCellSelected(int column, int row);
  void OnGridMenuShown();
  void OnAsciiToggled();
  void OnResetCounters();
  void OnCellDoubleClicked();
  // "Write selection…": the selected values of a coil or holding register window in one write.
  void OnWriteSelection();
  void OnDefineFixedBackground();
  void OnDefineThreshold();

  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

  Shared shared_;

 private:
  WindowDocument document_;

  void CreateControls();
  // The display-format controls, in the group `display`.
  void CreateFormatControls(QWidget* display);
  // ValueFormat from the display-format controls, and what follows from it.
  void OnFormatChanged();
  // The eight display formats' radio buttons, in the order of DisplayFormat.
  std::array<QRadioButton*, 8> DisplayFormatButtons() const;
  void EnableFormatControls(bool enabled);
  void ConnectHandlers();

  // Runs `apply` when the user has finished typing in `edit` or the program has set its text.
  void ConnectDefinitionEdit(QLineEdit* edit, void (DataWindow::*apply)());
  // True when `check` took the edit's text; else the edit shows `inUse` again and the error line
  // the refusal.
  bool AcceptEdit(QLineEdit* edit, const FieldCheck& check, const QString& inUse);
  void ForgetWriteFailureNoLongerShown();
  void SetPanel(int panel, const QString& text);
  // Widens the value columns that are too narrow for the widest text of the display format.
  void FitValueColumns();
  void MarkChanged() { changed_ = true; }
  // The value cells from the polled values in the display format; every cell repaints when
  // `repaintAll`, else only those whose text changes.
  void ShowPolledValues(bool repaintAll);
  // Forgets the polled values: the definition they were polled for has changed.
  void ForgetValues();
  void ShowErrorText(const QString& text, ErrorKind kind);
  void CreateValueActions();
  void NotifyValuesPolled(std::span<const uint16_t> words, const QDateTime& time);
  void NotifyPollFailed(const QDateTime& time, const QString& error);
  // Every poll is kept in the inbox while there are subscribers of either kind.
  template <typename Subscriber>
  int AddSubscriber(std::vector<std::pair<int, Subscriber>>& list, Subscriber subscriber);
  template <typename Subscriber>
  void RemoveSubscriber(std::vector<std::pair<int, Subscriber>>& list, int id);
  // The positions whose cells show a value in the window's format: a log's columns.
  std::vector<int> ShownValuePositions() const;
  // The first line of the log's files, as the window is now.
  std::vector<std::string> ValueLogTitleFields() const;
  void LogValues(const PolledValues& polled);
  void LogFailure(const QDateTime& time, const QString& error);
  // After a row handed to the log: stops it when it failed, else has the row it holds back
  // written when due.
  void AfterValueLogRow(bool written);

  QWidget* settingsArea_ = nullptr;
  std::array<QLabel*, 4> panels_{};
  bool rightClickOpensMenu_ = false;
  bool closed_ = false;
  bool frameClosing_ = false;
  bool closeAsked_ = false;
  bool changed_ = false;
  int selectedPosition_ = -1;
  // ValuesTime, as the value subscribers get it.
  QDateTime lastGoodPoll_;
  WindowGridModel* gridModel_ = nullptr;
  // The colour last chosen for a fixed background in this window; the picker starts there.
  ColorCode lastBackground_ = 0;
  std::vector<std::pair<int, ValuesSubscriber>> valuesSubscribers_;
  std::vector<std::pair<int, FailureSubscriber>> failureSubscribers_;
  int nextSubscriberId_ = 1;
  std::unique_ptr<ValueLogWriter> valueLog_;
  int valueLogSubscription_ = 0;
  int valueLogFailureSubscription_ = 0;
  // Writes the row a log with an interval holds back when its interval is over.
  QTimer* valueLogTimer_ = nullptr;
  std::optional<std::chrono::system_clock::time_point> valueLogDue_;
  QAction* logValuesAction_ = nullptr;
  QAction* writeSelectionAction_ = nullptr;
  // Checked: a write of one register goes as function 16 (the document's SingleRegisterFunction).
  QAction* singleRegister16Action_ = nullptr;
};

}  // namespace quelby
