/*
 * Builds three dialogs entirely in their constructors: a read-only text page, a blank grid under a
 * menu, and a form around an empty label. Their widgets are children of the dialog, so Qt deletes
 * them with it, and the public pointers are valid no longer than the dialog. Showing a dialog is
 * left to the caller.
 */
#include "ui/shell/aux_windows.h"

#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QTableWidget>
#include <QVBoxLayout>

namespace quelby {

namespace {

// The compiler joins these pieces into one string, so each must end in a space where a sentence
// runs on: "of this " and "software". Newlines stand only at paragraph ends; the text widget wraps
// the rest to its width.
constexpr const char* LicenceNotice =
    "Quelby! Modbus Master Simulator\n"
    "\n"
    "Permission is hereby granted, free of charge, to any person obtaining a copy of this "
    "software and associated documentation files (the \"Software\"), to deal in the Software "
    "without restriction, including without limitation the rights to use, copy, modify, merge, "
    "publish, distribute, sublicense, and/or sell copies of the Software, and to permit persons "
    "to whom the Software is furnished to do so, subject to the following conditions:\n"
    "\n"
    "The above copyright notice and this permission notice shall be included in all copies or "
    "substantial portions of the Software.\n"
    "\n"
    "THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED, "
    "INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR "
    "PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE "
    "FOR ANY CLAIM, DAMAGES OR OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR "
    "OTHERWISE, ARISING FROM, OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER "
    "DEALINGS IN THE SOFTWARE.\n";

}  // namespace

LicenseWindow::LicenseWindow(QWidget* parent) : QDialog(parent) {
  setObjectName("License");
  setWindowTitle("Quelby! Modbus Master Simulator license");
  resize(526, 310);
  licenseText = new QPlainTextEdit(this);
  licenseText->setObjectName("Memo1");
  licenseText->setReadOnly(true);
  // Set as plain text, so the quotes and line breaks appear as written and nothing is read as
  // markup.
  licenseText->setPlainText(LicenceNotice);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(licenseText);
}

TrafficWindow::TrafficWindow(QWidget* parent) : QDialog(parent) {
  setObjectName("FreeWnd");
  setWindowTitle("FreeWnd");
  // Rows and columns exist but hold no items, so item() returns null for a cell until one is set.
  grid = new QTableWidget(11, 5, this);
  grid->setObjectName("StringGrid1");
  grid->horizontalHeader()->hide();
  grid->verticalHeader()->hide();
  // The headers still set the cell sizes while hidden: five columns of 72 take 360 pixels.
  grid->horizontalHeader()->setDefaultSectionSize(72);
  grid->verticalHeader()->setDefaultSectionSize(16);
  auto* menuBar = new QMenuBar(this);
  QMenu* add = menuBar->addMenu("Add register");
  // These items have never done anything.
  add->addAction("Input register (ro)");
  add->addAction("Holding register (rw)");
  add->addAction("Input (ro)");
  add->addAction("Coil (ro)");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // A QDialog has no menu bar of its own, so the layout reserves the space for it above the grid.
  layout->setMenuBar(menuBar);
  layout->addWidget(grid);
}

LogWindow::LogWindow(QWidget* parent) : QDialog(parent) {
  setObjectName("LogWindowForm");
  setWindowTitle("LogWindowForm");
  auto* picture = new QLabel(this);
  // No member keeps this label, so its object name is the way to find it later. It shows nothing
  // until given a picture.
  picture->setObjectName("Image1");
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(picture);
}

}  // namespace quelby
