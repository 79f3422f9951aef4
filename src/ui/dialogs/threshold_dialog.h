// The threshold dialog: one form for the whole run, shown modally for one grid cell at a time.
// Its controls keep their state between uses except what FormShow takes from the target cell.
#pragma once

#include <QDialog>
#include <cstdint>

#include "windows/data_window_model.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace quelby {

class DataWindowTable;
class TColourBox;

class TThresholdWindow : public QDialog {
  Q_OBJECT

 public:
  // `parent` is the main window the dialog centres on; the target cell is found through
  // `dataWindows`.
  TThresholdWindow(QWidget* parent, DataWindowTable& dataWindows);

  // Controls, by their designer names.
  QCheckBox* CheckBox1 = nullptr;
  QGroupBox* GroupBox1 = nullptr;  // "Threshold type"
  QRadioButton* RadioButton1 = nullptr;
  QRadioButton* RadioButton2 = nullptr;
  QGroupBox* GroupBox2 = nullptr;  // "Threshold parameters"
  QLabel* LParam1 = nullptr;
  QLineEdit* EParam1 = nullptr;
  QLabel* LParam2 = nullptr;
  QLineEdit* EParam2 = nullptr;
  QLabel* LColor1 = nullptr;
  TColourBox* Threshold1CB = nullptr;
  QLabel* LColor2 = nullptr;
  TColourBox* Threshold2CB = nullptr;
  QPushButton* Button1 = nullptr;
  QPushButton* Button2 = nullptr;

  // The cell being edited: its window's DataWindows slot and its grid cell.
  int32_t TargetWindowIndex = 0;
  int32_t TargetColumn = 0;
  int32_t TargetRow = 0;

  // Handlers.
  void FormShow();
  void CheckBox1Click();
  void RadioButton1Click();
  void RadioButton2Click();
  void Button1Click();
  void Button2Click();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // The target cell's record, or null when its window is gone or the cell lies beyond the
  // per-cell tables.
  CellThreshold* TargetCell() const;

  DataWindowTable& dataWindows_;
};

}  // namespace quelby
