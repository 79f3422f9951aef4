// The threshold dialog: one form for the whole run, shown modally for one grid cell at a time.
// Its controls keep their state between uses except what OnShow takes from the target cell.
#pragma once

#include <QDialog>
#include <cstdint>

#include "workspace/window_document.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace quelby {

class Workspace;
class ColourBox;

class ThresholdDialog : public QDialog {
  Q_OBJECT

 public:
  // `parent` is the main window the dialog centres on; the target cell is found through
  // `dataWindows`.
  ThresholdDialog(QWidget* parent, Workspace& dataWindows);

  // Controls; objectName() is each one's designer name.
  QCheckBox* enableCheck = nullptr;
  QGroupBox* typeBox = nullptr;  // "Threshold type"
  QRadioButton* simpleButton = nullptr;
  QRadioButton* rangeButton = nullptr;
  QGroupBox* parametersBox = nullptr;  // "Threshold parameters"
  QLabel* lowValueLabel = nullptr;
  QLineEdit* lowValueEdit = nullptr;
  QLabel* highValueLabel = nullptr;
  QLineEdit* highValueEdit = nullptr;
  QLabel* lowColourLabel = nullptr;
  ColourBox* lowColourBox = nullptr;
  QLabel* highColourLabel = nullptr;
  ColourBox* highColourBox = nullptr;
  QPushButton* updateButton = nullptr;
  QPushButton* cancelButton = nullptr;

  // The cell being edited: its window's dataWindows slot and its grid cell.
  int32_t targetWindowIndex = 0;
  int32_t targetColumn = 0;
  int32_t targetRow = 0;

  // Handlers.
  void OnShow();
  void OnEnableClicked();
  void OnSimpleClicked();
  void OnRangeClicked();
  void OnUpdateClicked();
  void OnCancelClicked();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // The target cell's record, or null when its window is gone or the cell lies beyond the
  // per-cell tables.
  CellThreshold* TargetCell() const;

  Workspace& dataWindows_;
};

}  // namespace quelby
