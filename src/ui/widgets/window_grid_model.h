// A data window's grid as a table model over its document: row 0 the headers, column 0 the row
// labels, then an alias column and a value column for each block of ten positions. Cell
// (column, row) is index (row, column). The value cells show the polled values in the window's
// format; the model keeps the text each one shows, so that a poll tells the views only of the
// cells it changed. The colours of a cell (its fixed background, its threshold, faded text while
// the polls fail) are the model's roles; the cell painter only draws them.
#pragma once

#include <QAbstractTableModel>
#include <QColor>
#include <QPalette>
#include <QString>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "workspace/window_document.h"
#include "workspace/window_format.h"

namespace quelby {

// Black or white, whichever has the larger contrast with `background` by the relative luminance
// of WCAG 2: the grid's colours keep their meaning in a dark palette, and their text stays
// readable (white on a dark palette's base, black on the white default of a value cell).
QColor TextColourOn(const QColor& background);
// The text faded toward the background: still readable on every fixed or threshold colour, but
// plainly not a live value.
QColor StaleTextColour(const QColor& background);

class WindowGridModel : public QAbstractTableModel {
 public:
  static constexpr int Rows = 11;
  // Positions whose value cells the grid can show: 11 blocks of 10 (Length 100 and its trailing
  // block).
  static constexpr int ShownPositions = 110;
  // Whether a value cell shows a value that the polls since have failed to renew (bool).
  static constexpr int StaleRole = Qt::UserRole;

  // `document` outlives the model.
  WindowGridModel(WindowDocument& document, QObject* parent);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  // An alias cell's text goes into the document's AliasCells; the other cells take none.
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  // An alias cell's text has changed (typed, or set through setData).
  std::function<void()> aliasChanged;

  // The columns, labels and headers of `layout`, its value cells empty and its alias cells as
  // the document has them.
  void Relayout(const GridLayout& layout);
  // The same columns labelled anew.
  void Relabel(const GridLayout& layout);
  // The value cells from the document's values in its format: the views hear of the cells whose
  // text changed, or of the whole value area when many did, when the staleness or the number of
  // values changed, or when `all` (the format changed, and with it the threshold colours).
  void ShowValues(AsciiMode ascii, char separator, bool all);
  // The fixed background or the threshold of cell (column, row) has changed.
  void ShowColours(int column, int row);
  // The palette that resolves system colours, and whose button colour the fixed cells take.
  void SetPalette(const QPalette& palette);

 private:
  // The colour a non-fixed cell is filled with; invalid where the view's own is meant.
  QColor Background(int column, int row) const;
  bool HasValue(int position) const;
  void ValueAreaChanged();

  WindowDocument& document_;
  QPalette palette_;
  int columns_ = 0;
  std::vector<QString> headers_;
  std::array<QString, Rows - 1> rowLabels_;
  std::array<std::string, ShownPositions> shownText_{};
  std::array<QString, ShownPositions> shownDisplay_{};
  bool shownStale_ = false;
  int32_t shownPolledCount_ = 0;
};

}  // namespace quelby
