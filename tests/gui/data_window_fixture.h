// What the tests of data windows without a main window share: an MDI area on the offscreen
// screen, the table the windows register in, the state every window shares and a poll buffer to
// hand them results. Each test starts from a fresh set, the selection included.
#pragma once

#include <QLocale>
#include <QMdiArea>
#include <QString>
#include <atomic>
#include <memory>

#include "modbus/polling_engine.h"
#include "ui/windows/data_window.h"
#include "workspace/cell_selection.h"
#include "workspace/workspace.h"

namespace quelby {

class DataWindowFixture {
 protected:
  // For the test class's init().
  void SetUpWindows() {
    QLocale::setDefault(QLocale::c());
    area_ = std::make_unique<QMdiArea>();
    area_->resize(1000, 800);
    area_->show();
    table_ = std::make_unique<Workspace>();
    registerNumbers_ = false;
    selection_ = CellSelection{};
    buffer_ = PollBufferRecord{};
  }

  // For the test class's cleanup().
  void TearDownWindows() {
    area_.reset();  // the windows go with it, before the table they point into
    table_.reset();
  }

  // What the windows share; the dialogs and the close question are left to each test.
  DataWindow::Shared Shared() { return {*table_, registerNumbers_, selection_}; }

  // A window as File New makes one: created, stored, committed.
  DataWindow* NewWindow(const QString& caption = "NONAME1") { return AddWindow(caption, Shared()); }
  DataWindow* AddWindow(const QString& caption, const DataWindow::Shared& shared) {
    DataWindow* window = DataWindow::CreateDataWindow(area_.get(), caption, shared);
    table_->Commit(table_->Store(&window->Document()));
    return window;
  }

  // A holding-register window of `length` registers at address 0.
  DataWindow* HoldingWindow(int length, const DataWindow::Shared& shared) {
    DataWindow* window = AddWindow("NONAME1", shared);
    window->functionCombo->setCurrentIndex(2);
    window->lengthEdit->setText(QString::number(length));
    return window;
  }

  std::unique_ptr<QMdiArea> area_;
  std::unique_ptr<Workspace> table_;
  std::atomic<bool> registerNumbers_{false};
  CellSelection selection_;
  PollBufferRecord buffer_;
};

}  // namespace quelby
