// The write dialogs end to end: a double-click on a value cell opens the coil or the register
// dialog, "Update" hands the request to the polling engine, and the libmodbus test peer (read
// back with libmodbus's own client) and the next poll show the written value.

#include "ui/dialogs/write_dialogs.h"

#include <modbus.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>
#include <fstream>
#include <functional>
#include <vector>

#include "modal_catcher.h"
#include "peer_process.h"
#include "ui/shell/decode_inspector.h"
#include "ui/shell/main_window.h"
#include "ui/windows/data_window.h"
#include "ui/windows/data_window_file.h"

using namespace quelby;

namespace {

QString Cell(DataWindow* window, int column, int row) {
  return window->grid->model()->index(row, column).data().toString();
}

// Values on the peer, read with an independent client while our master stays connected.
class PeerReader {
 public:
  // Asks `unit`; libmodbus's own default otherwise.
  explicit PeerReader(uint16_t port, int unit = -1) : context_(modbus_new_tcp("127.0.0.1", port)) {
    if (context_ != nullptr && unit >= 0) modbus_set_slave(context_, unit);
    if (context_ != nullptr && modbus_connect(context_) != 0) {
      modbus_free(context_);
      context_ = nullptr;
    }
  }
  ~PeerReader() {
    if (context_ == nullptr) return;
    modbus_close(context_);
    modbus_free(context_);
  }
  bool Connected() const { return context_ != nullptr; }
  std::vector<uint16_t> Registers(int address, int count) {
    std::vector<uint16_t> words(count);
    if (modbus_read_registers(context_, address, count, words.data()) != count) return {};
    return words;
  }
  bool Write(int address, const std::vector<uint16_t>& words) {
    const auto count = static_cast<int>(words.size());
    return modbus_write_registers(context_, address, count, words.data()) == count;
  }
  int Coil(int address) {
    uint8_t bit = 0xFF;
    if (modbus_read_bits(context_, address, 1, &bit) != 1) return -1;
    return bit;
  }

 private:
  modbus_t* context_;
};

uint16_t InitialRegister(int address) { return quelby_peer_holding_register(address); }

}  // namespace

class WriteDialogsTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dir_;
  std::string settings_;
  std::unique_ptr<test::TestPeer> peer_;
  std::unique_ptr<MainWindow> form_;

  // The application with the settings of a TCP connection to a fresh peer; not yet connected.
  void MakeForm(const test::PeerOptions& peerOptions = {}) {
    peer_ = test::TestPeer::StartTcp(peerOptions);
    std::ofstream(settings_, std::ios::binary)
        << "[Protocol]\r\nProtocol=ModbusTCP\r\n[TCPPortSettings]\r\nIPAddress=127.0.0.1\r\n"
           "TCPPort="
        << peer_->Port() << "\r\n[General]\r\nTimeout=300\r\nScanRate=0\r\n";
    form_ = std::make_unique<MainWindow>(settings_);
    form_->showSplashAtStart = false;
    form_->show();
    QTRY_COMPARE(form_->PanelText(0), QString("Not connected"));
  }

  DataWindow* Window(int comboItem, uint16_t address, QRadioButton* DataWindow::*format = nullptr) {
    DataWindow* window = form_->Commands().NewWindow();
    window->functionCombo->setCurrentIndex(comboItem);
    window->addressEdit->setText(QString::number(address));
    if (format != nullptr) (window->*format)->setChecked(true);
    return window;
  }

  void Connect() {
    form_->Connection().Connect();
    QVERIFY(form_->Connection().Connected());
  }

  // Runs `open`; `act` runs if `dialog` is the one that opens modally; whatever opened is
  // cancelled afterwards if still open. Gives the dialog that opened, or null.
  static QWidget* Opened(const std::function<void()>& open, QDialog* dialog,
                         const std::function<void()>& act) {
    QWidget* opened = nullptr;
    QTimer watch;
    watch.setInterval(10);
    connect(&watch, &QTimer::timeout, [&] {
      auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (modal == nullptr) return;
      watch.stop();
      opened = modal;
      if (modal == dialog) act();
      if (modal->isVisible()) modal->reject();
    });
    watch.start();
    open();
    return opened;
  }

  // Double-clicks cell (column, row) of `window` as the grid reports it: the press selects the
  // cell, then the double-click.
  QWidget* DoubleClick(DataWindow* window, int column, int row, QDialog* dialog,
                       const std::function<void()>& act) {
    StringGrid* grid = window->grid;
    grid->setCurrentCell(row, column);
    emit grid->pressed(grid->model()->index(row, column));
    return Opened([&] { emit grid->doubleClicked(grid->model()->index(row, column)); }, dialog,
                  act);
  }

  // Selects the value cells of `rows` in the first block, then "Write selection…".
  bool WritesSelection(DataWindow* window, std::initializer_list<int> rows,
                       const std::function<void()>& act) {
    QItemSelectionModel* selection = window->grid->selectionModel();
    selection->clearSelection();
    for (const int row : rows)
      selection->select(window->grid->model()->index(row, 2), QItemSelectionModel::Select);
    emit window->gridMenu->aboutToShow();
    auto* action = window->gridMenu->findChild<QAction*>("WriteSelection1");
    if (action == nullptr || !action->isEnabled()) return false;
    return Opened([&] { action->trigger(); }, form_->writeSelectionDialog, act) ==
           form_->writeSelectionDialog;
  }

  bool Opens(DataWindow* window, int column, int row, QDialog* dialog,
             const std::function<void()>& act) {
    return DoubleClick(window, column, row, dialog, act) == dialog;
  }

  // Types `text` into the register dialog and presses "Update" (or Enter in the value field).
  void TypeAndUpdate(const QString& text, bool viaEnter = false) {
    WriteRegisterDialog* dialog = form_->writeRegisterDialog;
    dialog->valueEdit->setText(text);
    if (viaEnter) {
      QTest::keyClick(dialog->valueEdit, Qt::Key_Return);
    } else {
      dialog->updateButton->click();
    }
  }

 private slots:
  void init() {
    QVERIFY(dir_.isValid());
    QDir::setCurrent(dir_.path());  // Transmission.log goes to the current directory
    settings_ = dir_.filePath("QuPlovane.ini").toStdString();
  }

  void cleanup() {
    if (form_ && form_->Connection().Connected()) {
      QSignalSpy done(&form_->Connection(), &ConnectionController::Disconnected);
      form_->Connection().Disconnect();
      QVERIFY(done.wait(10000));
    }
    form_.reset();
    peer_.reset();
  }

  void coilWritesOnAndOff() {
    MakeForm();
    form_->addressingConvention.store(true);
    DataWindow* coils = Window(0, 1);  // coil number 1 is address 0
    QCOMPARE(coils->Document().Address, uint16_t{0});
    Connect();
    PeerReader peer(peer_->Port());
    QVERIFY(peer.Connected());
    QTRY_COMPARE_WITH_TIMEOUT(Cell(coils, 2, 1), QString("1"), 5000);  // coil 0 starts on
    QCOMPARE(Cell(coils, 2, 2), QString("0"));                         // coil 1 starts off

    WriteCoilDialog* dialog = form_->writeCoilDialog;
    QVERIFY(Opens(coils, 2, 2, dialog, [&] {
      QCOMPARE(dialog->windowTitle(), QString("Write coil"));
      QCOMPARE(dialog->deviceIdEdit->text(), QString("1"));
      QCOMPARE(dialog->addressLabel->text(), QString("Coil number :"));
      QCOMPARE(dialog->addressEdit->text(), QString("2"));
      QVERIFY(dialog->offButton->isChecked());
      QVERIFY(!dialog->onButton->isChecked());
      const QRect main = form_->frameGeometry(), own = dialog->frameGeometry();
      QCOMPARE(own.topLeft(), QPoint(main.left() + main.width() / 2 - own.width() / 2,
                                     main.top() + main.height() / 2 - own.height() / 2));
      dialog->onButton->setChecked(true);
      dialog->updateButton->click();
    }));
    QVERIFY(!dialog->isVisible());
    QTRY_COMPARE_WITH_TIMEOUT(peer.Coil(1), 1, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(Cell(coils, 2, 2), QString("1"), 5000);

    // The dialog keeps its controls between uses, but shows the cell's own value.
    form_->addressingConvention.store(false);
    QVERIFY(Opens(coils, 2, 1, dialog, [&] {
      QCOMPARE(dialog->addressLabel->text(), QString("Coil address :"));
      QCOMPARE(dialog->addressEdit->text(), QString("0"));
      QVERIFY(dialog->onButton->isChecked());
      dialog->offButton->setChecked(true);
      dialog->updateButton->click();
    }));
    QTRY_COMPARE_WITH_TIMEOUT(peer.Coil(0), 0, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(Cell(coils, 2, 1), QString("0"), 5000);
    QCOMPARE(peer.Coil(2), 0);  // the neighbour keeps its value
  }

  void registerWriteByFormat_data() {
    QTest::addColumn<int>("format");  // index into the window's display-format buttons
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("viaEnter");
    QTest::addColumn<QList<int>>("words");
    QTest::addColumn<QString>("shown");  // the cell after the next poll; floats compared as numbers
    // The value field starts from registers 104.. (731, 738, 745, 752 on the peer) as the format
    // shows them; the float texts are the shortest that Python's struct reads back to the same
    // bits.
    QTest::addColumn<QString>("prefilled");

    QTest::newRow("integer -2") << 1 << "-2" << false << QList<int>{0xFFFE} << "-2"
                                << "731";
    QTest::newRow("decimal by Enter") << 0 << "1234" << true << QList<int>{1234} << "1234"
                                      << "731";
    QTest::newRow("hexadecimal $1F") << 2 << "$1F" << false << QList<int>{31} << "001F"
                                     << "02DB";
    QTest::newRow("hexadecimal 1f, read as hex") << 2 << "1f" << false << QList<int>{31} << "001F"
                                                 << "02DB";
    QTest::newRow("binary 0b1010") << 3 << "0b1010" << false << QList<int>{10} << "0000000000001010"
                                   << "0b0000001011011011";
    QTest::newRow("binary hex 0x1b") << 3 << "0x1b" << false << QList<int>{27} << "0000000000011011"
                                     << "0b0000001011011011";
    QTest::newRow("binary decimal")
        << 3 << "65535" << false << QList<int>{0xFFFF} << "1111111111111111"
        << "0b0000001011011011";
    QTest::newRow("float 1.5") << 4 << "1.5" << false << QList<int>{0x0000, 0x3FC0} << "1.5"
                               << "3.3209354E-37";
    QTest::newRow("sw float 1.5") << 5 << "1.5" << false << QList<int>{0x3FC0, 0x0000} << "1.5"
                                  << "3.2180813E-37";
    QTest::newRow("double 1.5") << 6 << "1.5" << false << QList<int>{0, 0, 0, 0x3FF8} << "1.5"
                                << "1.56686899830567E-294";
    QTest::newRow("sw double -2.25 by Enter")
        << 7 << "-2.25" << true << QList<int>{0xC002, 0, 0, 0} << "-2.25"
        << "6.608290402879595E-295";
  }

  void registerWriteByFormat() {
    QFETCH(int, format);
    QFETCH(QString, typed);
    QFETCH(bool, viaEnter);
    QFETCH(QList<int>, words);
    QFETCH(QString, shown);
    QFETCH(QString, prefilled);

    MakeForm();
    QRadioButton* DataWindow::*formats[] = {
        &DataWindow::decimalButton,     &DataWindow::integerButton,
        &DataWindow::hexadecimalButton, &DataWindow::binaryButton,
        &DataWindow::floatButton,       &DataWindow::swappedFloatButton,
        &DataWindow::doubleButton,      &DataWindow::swappedDoubleButton};
    DataWindow* holding = Window(2, 100, formats[format]);
    Connect();
    PeerReader peer(peer_->Port());
    QVERIFY(peer.Connected());
    // Position 4 starts a pair and a group of four, so every format shows it in that cell.
    QTRY_VERIFY_WITH_TIMEOUT(!Cell(holding, 2, 5).isEmpty(), 5000);

    WriteRegisterDialog* dialog = form_->writeRegisterDialog;
    QVERIFY(Opens(holding, 2, 5, dialog, [&] {
      QCOMPARE(dialog->deviceIdEdit->text(), QString("1"));
      QCOMPARE(dialog->addressLabel->text(), QString("Address"));
      QCOMPARE(dialog->addressEdit->text(), QString("104"));
      // The value as the window shows it, ready to be typed over.
      QCOMPARE(dialog->valueEdit->text(), prefilled);
      QCOMPARE(dialog->valueEdit->selectedText(), dialog->valueEdit->text());
      TypeAndUpdate(typed, viaEnter);
      QVERIFY(!dialog->isVisible());
    }));

    const int count = static_cast<int>(words.size());
    std::vector<uint16_t> expected(words.begin(), words.end());
    expected.push_back(InitialRegister(104 + count));  // one past the request stays
    QTRY_COMPARE_WITH_TIMEOUT(peer.Registers(104, count + 1), expected, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(holding->Document().RegisterValues[4 + count - 1],
                              static_cast<uint16_t>(words.back()), 5000);
    if (format >= 4) {
      QTRY_COMPARE_WITH_TIMEOUT(QLocale().toDouble(Cell(holding, 2, 5)), shown.toDouble(), 5000);
    } else {
      QTRY_COMPARE_WITH_TIMEOUT(Cell(holding, 2, 5), shown, 5000);
    }
    QVERIFY(!holding->Document().WritePending);
  }

  // Without Connect the engine never takes a request, so what the dialogs leave is inspected.
  void badValueOrCancelLeavesNoRequest_data() {
    QTest::addColumn<int>("format");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("message");
    QTest::newRow("integer") << 0 << "abc"
                             << "'abc' is not a valid integer value";
    QTest::newRow("float") << 4 << "abc"
                           << "'abc' is not a valid floating point value";
    QTest::newRow("double, comma") << 6 << "1,5"
                                   << "'1,5' is not a valid floating point value";
    QTest::newRow("17 binary digits") << 3 << "0b10000000000000000"
                                      << "'0b10000000000000000' is not a valid integer value";
    QTest::newRow("binary digit 2") << 3 << "0b102"
                                    << "'0b102' is not a valid integer value";
    // Refused rather than wrapped to 4464.
    QTest::newRow("decimal 70000") << 0 << "70000"
                                   << "'70000' is out of range: a 16-bit register takes -32768 "
                                      "to 65535";
    QTest::newRow("decimal -70000") << 0 << "-70000"
                                    << "'-70000' is out of range: a 16-bit register takes -32768 "
                                       "to 65535";
    QTest::newRow("hexadecimal 12345")
        << 2 << "12345"
        << "'12345' is out of range: a 16-bit register takes 0 to FFFF";
    QTest::newRow("float 1e39") << 4 << "1e39"
                                << "'1e39' is out of range: a 32-bit float takes -3.4028235E+38 "
                                   "to 3.4028235E+38";
  }

  void badValueOrCancelLeavesNoRequest() {
    QFETCH(int, format);
    QFETCH(QString, typed);
    QFETCH(QString, message);

    MakeForm();
    QRadioButton* DataWindow::*formats[] = {
        &DataWindow::decimalButton,     &DataWindow::integerButton,
        &DataWindow::hexadecimalButton, &DataWindow::binaryButton,
        &DataWindow::floatButton,       &DataWindow::swappedFloatButton,
        &DataWindow::doubleButton,      &DataWindow::swappedDoubleButton};
    DataWindow* holding = Window(2, 0, formats[format]);
    WriteRegisterDialog* dialog = form_->writeRegisterDialog;
    test::ModalCatcher catcher;
    QVERIFY(Opens(holding, 2, 1, dialog, [&] {
      TypeAndUpdate(typed);
      QCOMPARE(catcher.Texts(), QStringList{message});
      QVERIFY(dialog->isVisible());  // open for a corrected value
      TypeAndUpdate(typed, true);    // Enter converts the same way
      QCOMPARE(catcher.Texts().size(), 2);
      QVERIFY(dialog->isVisible());
      dialog->valueEdit->setText("7");
      dialog->cancelButton->click();
    }));
    QVERIFY(!dialog->isVisible());
    QVERIFY(!holding->Document().WritePending);
    QCOMPARE(holding->Document().Write.WriteFunction, uint8_t{0});
    QCOMPARE(holding->Document().Write.WriteValues, (std::array<uint16_t, 4>{}));

    // Cancel on the coil dialog marks nothing either.
    DataWindow* coils = Window(0, 0);
    QVERIFY(Opens(coils, 2, 1, form_->writeCoilDialog, [&] {
      form_->writeCoilDialog->onButton->setChecked(true);
      form_->writeCoilDialog->cancelButton->click();
    }));
    QVERIFY(!coils->Document().WritePending);
    QCOMPARE(coils->Document().Write.WriteFunction, uint8_t{0});
  }

  // The request goes to the unit and address the dialog shows, typed over the cell's own: the
  // peer answers unit 17 only, so a write to the window's unit 1 would change nothing.
  void typedNodeAndAddressAreWritten() {
    MakeForm(test::PeerOptions{.answerUnits = {17}});
    DataWindow* holding = Window(2, 0);
    form_->addressingConvention.store(true);
    DataWindow* coils = Window(0, 1);  // coil number 1 is address 0
    Connect();
    PeerReader peer(peer_->Port(), 17);
    QVERIFY(peer.Connected());
    const int coil9 = peer.Coil(9);
    QVERIFY(coil9 == 0 || coil9 == 1);

    form_->addressingConvention.store(false);
    WriteRegisterDialog* registers = form_->writeRegisterDialog;
    QVERIFY(Opens(holding, 2, 9, registers, [&] {  // address 8 of unit 1
      QCOMPARE(registers->deviceIdEdit->text(), QString("1"));
      QCOMPARE(registers->addressEdit->text(), QString("8"));
      registers->deviceIdEdit->setText("17");
      registers->addressEdit->setText("9");
      TypeAndUpdate("4321");
      QVERIFY(!registers->isVisible());
    }));
    QTRY_COMPARE_WITH_TIMEOUT(peer.Registers(8, 2),
                              (std::vector<uint16_t>{InitialRegister(8), 4321}), 5000);

    // Coil number 10 is coil address 9, as the grid counts them.
    form_->addressingConvention.store(true);
    WriteCoilDialog* coil = form_->writeCoilDialog;
    QVERIFY(Opens(coils, 2, 1, coil, [&] {
      QCOMPARE(coil->addressEdit->text(), QString("1"));
      coil->deviceIdEdit->setText("17");
      coil->addressEdit->setText("10");
      (coil9 == 0 ? coil->onButton : coil->offButton)->setChecked(true);
      coil->updateButton->click();
    }));
    QTRY_COMPARE_WITH_TIMEOUT(peer.Coil(9), 1 - coil9, 5000);
  }

  // A unit or address out of range is refused with a word, the dialog stays open for a corrected
  // one and nothing is marked to write; unit 0 is a broadcast write.
  void typedNodeAndAddressAreChecked_data() {
    QTest::addColumn<bool>("coilDialog");
    QTest::addColumn<bool>("registerNumbers");
    QTest::addColumn<QString>("node");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<int>("writtenAddress");  // when taken
    QTest::newRow("register, node 300")
        << false << false << "300"
        << "5"
        << "Device ID '300' is out of range: it takes 0 to 255" << 0;
    QTest::newRow("register, node empty") << false << false << ""
                                          << "5"
                                          << "Device ID is empty: it takes 0 to 255" << 0;
    QTest::newRow("register, address 70000")
        << false << false << "1"
        << "70000"
        << "Address '70000' is out of range: it takes 0 to 65535" << 0;
    QTest::newRow("coil, number 0") << true << true << "1"
                                    << "0"
                                    << "Number '0' is out of range: it takes 1 to 65536" << 0;
    QTest::newRow("coil, number 65536, broadcast") << true << true << "0"
                                                   << "65536"
                                                   << "" << 65535;
    QTest::newRow("register, address 65535, broadcast") << false << false << "0"
                                                        << "65535"
                                                        << "" << 65535;
  }

  void typedNodeAndAddressAreChecked() {
    QFETCH(bool, coilDialog);
    QFETCH(bool, registerNumbers);
    QFETCH(QString, node);
    QFETCH(QString, address);
    QFETCH(QString, refusal);
    QFETCH(int, writtenAddress);
    MakeForm();
    form_->addressingConvention.store(registerNumbers);
    DataWindow* window = Window(coilDialog ? 0 : 2, 0);
    QDialog* dialog = coilDialog ? static_cast<QDialog*>(form_->writeCoilDialog)
                                 : static_cast<QDialog*>(form_->writeRegisterDialog);
    QLineEdit* nodeEdit = coilDialog ? form_->writeCoilDialog->deviceIdEdit
                                     : form_->writeRegisterDialog->deviceIdEdit;
    QLineEdit* addressEdit =
        coilDialog ? form_->writeCoilDialog->addressEdit : form_->writeRegisterDialog->addressEdit;
    QPushButton* update = coilDialog ? form_->writeCoilDialog->updateButton
                                     : form_->writeRegisterDialog->updateButton;
    test::ModalCatcher catcher;
    QVERIFY(Opens(window, 2, 1, dialog, [&] {
      if (!coilDialog) form_->writeRegisterDialog->valueEdit->setText("7");
      nodeEdit->setText(node);
      addressEdit->setText(address);
      update->click();
      QCOMPARE(dialog->isVisible(), !refusal.isEmpty());
      QCOMPARE(catcher.Texts(), refusal.isEmpty() ? QStringList{} : QStringList{refusal});
    }));
    QCOMPARE(window->Document().WritePending, refusal.isEmpty());
    if (refusal.isEmpty()) {
      QCOMPARE(window->Document().Write.WriteDeviceID, uint8_t{0});
      QCOMPARE(window->Document().Write.WriteAddress, writtenAddress);
    } else {
      QCOMPARE(window->Document().Write.WriteFunction, uint8_t{0});
    }
  }

  void noDialogWhereNothingIsWritable() {
    MakeForm();
    DataWindow* holding = Window(2, 0);
    DataWindow* inputRegisters = Window(3, 0);
    DataWindow* inputStatus = Window(1, 0);
    const auto opensAny = [&](DataWindow* window, int column, int row) {
      return DoubleClick(window, column, row, nullptr, [] {}) != nullptr;
    };
    QVERIFY(!opensAny(inputRegisters, 2, 1));
    QVERIFY(!opensAny(inputStatus, 2, 1));
    QVERIFY(!opensAny(holding, 1, 1));  // alias column
    QVERIFY(!opensAny(holding, 3, 4));  // alias column of the second block
    QVERIFY(!opensAny(holding, 4, 4));  // its value column, past Length 10
    holding->lengthEdit->setText("20");
    QVERIFY(Opens(holding, 4, 4, form_->writeRegisterDialog, [] {}));  // within Length it does
    // The row labels are never selected; a selection left on column 0 opens nothing.
    form_->selection.Column = 0;
    emit holding->grid->doubleClicked(holding->grid->model()->index(1, 0));
    QVERIFY(QApplication::activeModalWidget() == nullptr);
    for (DataWindow* window : {holding, inputRegisters, inputStatus})
      QVERIFY(!window->Document().WritePending);
  }

  void secondUpdateReplacesTheFirst() {
    MakeForm();
    DataWindow* holding = Window(2, 200);
    holding->lengthEdit->setText("20");
    WriteRegisterDialog* dialog = form_->writeRegisterDialog;
    QVERIFY(Opens(holding, 2, 1, dialog, [&] { TypeAndUpdate("5"); }));
    QVERIFY(holding->Document().WritePending);
    QCOMPARE(holding->Document().Write.WriteFunction, uint8_t{6});
    QCOMPARE(holding->Document().Write.WriteAddress, uint16_t{200});

    // A float pair on a cell of the second block replaces the whole request.
    holding->swappedFloatButton->setChecked(true);
    QVERIFY(Opens(holding, 4, 3, dialog, [&] {
      QCOMPARE(dialog->addressEdit->text(), QString("212"));
      const QRect main = form_->frameGeometry(), own = dialog->frameGeometry();
      QCOMPARE(own.topLeft(), QPoint(main.left() + main.width() / 2 - own.width() / 2,
                                     main.top() + main.height() / 2 - own.height() / 2));
      TypeAndUpdate("-1");
    }));
    QVERIFY(holding->Document().WritePending);
    QCOMPARE(holding->Document().Write.WriteFunction, uint8_t{16});
    QCOMPARE(holding->Document().Write.WriteDeviceID, uint8_t{1});
    QCOMPARE(holding->Document().Write.WriteAddress, uint16_t{212});
    QCOMPARE(holding->Document().Write.WriteCount, uint16_t{2});
    QCOMPARE(holding->Document().Write.WriteValues,
             (std::array<uint16_t, 4>{0xBF80, 0x0000, 0, 0}));

    Connect();
    PeerReader peer(peer_->Port());
    QVERIFY(peer.Connected());
    QTRY_COMPARE_WITH_TIMEOUT(peer.Registers(212, 2), (std::vector<uint16_t>{0xBF80, 0}), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(!Cell(holding, 2, 1).isEmpty(), 5000);
    QCOMPARE(peer.Registers(200, 1), std::vector<uint16_t>{InitialRegister(200)});
    QVERIFY(!holding->Document().WritePending);
  }

  // Update without typing writes back exactly what the window shows: for a float, the pair of
  // registers it was read from, not the first register as a 16-bit number.
  void updateWithoutTypingWritesTheValueShown() {
    MakeForm();
    DataWindow* holding = Window(2, 104, &DataWindow::floatButton);
    Connect();
    QTRY_VERIFY_WITH_TIMEOUT(!Cell(holding, 2, 1).isEmpty(), 5000);
    const QString shown = Cell(holding, 2, 1);
    QVERIFY(Opens(holding, 2, 1, form_->writeRegisterDialog,
                  [&] { form_->writeRegisterDialog->updateButton->click(); }));
    QCOMPARE(holding->Document().Write.WriteFunction, uint8_t{16});
    QCOMPARE(holding->Document().Write.WriteValues,
             (std::array<uint16_t, 4>{InitialRegister(104), InitialRegister(105), 0, 0}));
    QTRY_VERIFY_WITH_TIMEOUT(!holding->Document().WritePending, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(holding->Document().OkCount >= 3, 5000);
    QCOMPARE(Cell(holding, 2, 1), shown);
  }

  // A register the window has not polled yet starts the dialog empty; past Length there is none to
  // write.
  void noValueNoPrefill() {
    MakeForm();
    DataWindow* holding = Window(2, 0);
    holding->lengthEdit->setText("5");
    QVERIFY(Opens(holding, 2, 1, form_->writeRegisterDialog, [&] {  // before any poll
      QCOMPARE(form_->writeRegisterDialog->valueEdit->text(), QString());
    }));
    Connect();
    QTRY_VERIFY_WITH_TIMEOUT(!Cell(holding, 2, 1).isEmpty(), 5000);
    QVERIFY(Opens(holding, 2, 1, form_->writeRegisterDialog, [&] {
      QCOMPARE(form_->writeRegisterDialog->valueEdit->text(), QString::number(InitialRegister(0)));
    }));
    QVERIFY(DoubleClick(holding, 2, 8, nullptr, [] {}) == nullptr);  // beyond the length
  }

  // A write the slave refuses is reported in the window and counted; later good polls keep the
  // report, a good write clears it.
  void refusedWriteIsReported() {
    MakeForm();
    // One register at the top of the address space: polls succeed, a float pair written there
    // reaches past 65535.
    DataWindow* holding = Window(2, 65535, &DataWindow::floatButton);
    holding->lengthEdit->setText("1");
    Connect();
    QTRY_VERIFY_WITH_TIMEOUT(holding->Document().OkCount >= 1, 5000);
    QVERIFY(holding->errorLabel->text().isEmpty());
    QVERIFY(Opens(holding, 2, 1, form_->writeRegisterDialog, [&] { TypeAndUpdate("1.5"); }));
    QTRY_VERIFY_WITH_TIMEOUT(holding->errorLabel->text().startsWith("Write failed: "), 5000);
    QVERIFY(holding->errorLabel->text().size() > QString("Write failed: ").size());
    QCOMPARE(holding->Document().ErrorCount, 1);
    const int32_t polls = holding->Document().OkCount;
    QTRY_VERIFY_WITH_TIMEOUT(holding->Document().OkCount >= polls + 2, 5000);
    QVERIFY(holding->errorLabel->text().startsWith("Write failed: "));

    holding->decimalButton->setChecked(true);
    QVERIFY(Opens(holding, 2, 1, form_->writeRegisterDialog, [&] { TypeAndUpdate("42"); }));
    QTRY_VERIFY_WITH_TIMEOUT(holding->errorLabel->text().isEmpty(), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(Cell(holding, 2, 1), QString("42"), 5000);
    QCOMPARE(holding->Document().ErrorCount, 1);
  }

  // "More:" int32 CDAB shows the peer's pair, the decode inspector reads the selected registers
  // every way and puts the reading picked on the window, and the write dialog writes in it. The
  // words are Python struct's bytes of the values, placed by the order.
  void numberTypesShowInspectAndWrite() {
    MakeForm();
    DataWindow* holding = Window(2, 100);
    holding->lengthEdit->setText("9");
    // A choice in a list selects "More:".
    holding->numberTypeCombo->setCurrentIndex(holding->numberTypeCombo->findText("int32"));
    holding->wordOrderCombo->setCurrentIndex(holding->wordOrderCombo->findText("CDAB"));
    QVERIFY(holding->moreButton->isChecked());
    QVERIFY(!holding->decimalButton->isChecked());
    QCOMPARE(holding->Format(), (WindowFormat{DisplayFormat::Decimal,
                                              NumberFormat{NumberType::Int32, WordOrder::CDAB}}));
    Connect();
    PeerReader peer(peer_->Port());
    QVERIFY(peer.Connected());
    QVERIFY(peer.Write(100, {0x32EB, 0xF8A4}));                  // -123456789 as int32 CDAB
    QVERIFY(peer.Write(104, {0x0000, 0x0000, 0x0000, 0x0440}));  // 2.5 as float64 DCBA
    QTRY_COMPARE_WITH_TIMEOUT(Cell(holding, 2, 1), QString("-123456789"), 5000);
    QCOMPARE(Cell(holding, 2, 2), QString());  // the pair's second register
    QCOMPARE(Cell(holding, 2, 9), QString());  // the pair of 108 and 109 reaches past Length 9

    // The inspector follows the active window and the cell selected in it.
    DecodeInspector* inspector = form_->decodeInspector;
    QVERIFY(!inspector->isVisible());
    auto* show = form_->findChild<QAction*>("ShowDecodeInspector");
    QVERIFY(show != nullptr && show->isCheckable());
    show->trigger();
    QVERIFY(inspector->isVisible());
    QCOMPARE(inspector->Window(), holding);
    const auto rowOf = [&](const QString& label) {
      for (int row = 0; row < inspector->table->rowCount(); ++row) {
        if (inspector->table->item(row, 0)->text() == label) return row;
      }
      return -1;
    };
    const auto reading = [&](const QString& label) {
      const int row = rowOf(label);
      return row >= 0 ? inspector->table->item(row, 1)->text() : QString("no row");
    };
    const auto select = [&](int column, int row) {
      holding->grid->setCurrentCell(row, column);
      emit holding->grid->pressed(holding->grid->model()->index(row, column));
    };
    select(2, 1);
    QCOMPARE(inspector->sourceLabel->text(), QString("NONAME1: address 100"));
    QCOMPARE(reading("int32 CDAB"), QString("-123456789"));
    QCOMPARE(reading("int32 ABCD"), QString("854325412"));
    QCOMPARE(reading("hex"), QString("32EB"));
    QVERIFY(inspector->table->item(rowOf("int32 CDAB"), 0)->font().bold());
    select(2, 9);  // register 108, the last in Length
    QCOMPARE(reading("uint16"), QString::number(InitialRegister(108)));
    QCOMPARE(reading("int32 CDAB"), QString());  // register 109 is not polled

    select(2, 5);
    QCOMPARE(reading("float64 DCBA"), QString("2.5"));
    // One click puts a reading on the window: a display format where one reads the same.
    QVERIFY(inspector->ApplyRow(rowOf("float32 ABCD")));
    QVERIFY(holding->swappedFloatButton->isChecked());
    emit inspector->table->cellDoubleClicked(rowOf("float64 DCBA"), 0);
    QVERIFY(holding->moreButton->isChecked());
    QCOMPARE(holding->numberTypeCombo->currentText(), QString("float64"));
    QCOMPARE(holding->wordOrderCombo->currentText(), QString("DCBA"));
    QCOMPARE(Cell(holding, 2, 5), QString("2.5000"));
    QCOMPARE(Cell(holding, 2, 6), QString());

    // The write dialog starts from the value as the cell shows it and writes the typed one in
    // the window's format: function 16, four registers.
    WriteRegisterDialog* dialog = form_->writeRegisterDialog;
    QVERIFY(Opens(holding, 2, 5, dialog, [&] {
      QCOMPARE(dialog->valueEdit->text(), QString("2.5000"));
      TypeAndUpdate("-1234.5");
      QVERIFY(!dialog->isVisible());
    }));
    QTRY_COMPARE_WITH_TIMEOUT(
        peer.Registers(104, 5),
        (std::vector<uint16_t>{0x0000, 0x0000, 0x004A, 0x93C0, InitialRegister(108)}), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(Cell(holding, 2, 5), QString("-1234.5000"), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(reading("float64 DCBA"), QString("-1234.5"), 5000);

    // A value out of the type's range is refused with the range, the dialog stays open.
    holding->SetFormat({DisplayFormat::Decimal, NumberFormat{NumberType::Int32, WordOrder::CDAB}});
    test::ModalCatcher catcher;
    QVERIFY(Opens(holding, 2, 1, dialog, [&] {
      QCOMPARE(dialog->valueEdit->text(), QString("-123456789"));
      TypeAndUpdate("3000000000");
      QCOMPARE(
          catcher.Texts(),
          QStringList{"'3000000000' is out of range: an int32 takes -2147483648 to 2147483647"});
      QVERIFY(dialog->isVisible());
      dialog->cancelButton->click();
    }));
    QVERIFY(!holding->Document().WritePending);
    QCOMPARE(peer.Registers(100, 2), (std::vector<uint16_t>{0x32EB, 0xF8A4}));

    // It follows the window made active, and the one active after a window closes.
    DataWindow* coils = Window(0, 0);
    QCOMPARE(inspector->Window(), coils);
    QCOMPARE(inspector->sourceLabel->text(), QString("NONAME2: not a register window"));
    QCOMPARE(reading("hex"), QString());
    QVERIFY(!inspector->ApplyRow(rowOf("int32 ABCD")));
    coils->CloseWithoutAsking();
    QTRY_COMPARE(inspector->Window(), holding);
    holding->SetChanged(false);
    holding->CloseWithoutAsking();
    QTRY_COMPARE(inspector->sourceLabel->text(), QString("No data window"));
    QCOMPARE(reading("hex"), QString());
  }

  // From the last polls the inspector suggests a reading with its reasons, and only Apply puts
  // it on the window. pi as float32 low word first is Python's struct.pack('>f', math.pi),
  // 40 49 0F DB, placed as 0FDB 4049.
  void inspectorSuggestsAndApplies() {
    MakeForm();
    // Shown first: the window it follows becomes a register window after it is made.
    DecodeInspector* inspector = form_->decodeInspector;
    form_->findChild<QAction*>("ShowDecodeInspector")->trigger();
    QVERIFY(inspector->isVisible());
    DataWindow* holding = Window(2, 200);
    holding->lengthEdit->setText("4");
    Connect();
    PeerReader peer(peer_->Port());
    QVERIFY(peer.Connected());
    QVERIFY(peer.Write(200, {0x0FDB, 0x4049, 0x0000, 0x0000}));
    QTRY_COMPARE_WITH_TIMEOUT(Cell(holding, 2, 1), QString("4059"), 5000);

    holding->grid->setCurrentCell(1, 2);
    emit holding->grid->pressed(holding->grid->model()->index(1, 2));
    QCOMPARE(inspector->sourceLabel->text(), QString("NONAME1: address 200"));
    QTRY_VERIFY_WITH_TIMEOUT(inspector->suggestionLabel->text().contains("finite in all 20 polls"),
                             5000);
    QCOMPARE(inspector->Suggested(), std::string("float32 CDAB"));
    QVERIFY(inspector->suggestionLabel->text().startsWith("Suggested: float32 CDAB = 3.1415927 ("));
    QVERIFY(inspector->applySuggestionButton->isEnabled());
    QVERIFY(holding->decimalButton->isChecked());  // never applied by itself

    // What the device's display shows is one of the reasons.
    inspector->expectedEdit->setText("3.14");
    QVERIFY(inspector->suggestionLabel->text().contains("within 0.1 % of 3.14"));
    inspector->applySuggestionButton->click();
    QVERIFY(holding->floatButton->isChecked());
    QTRY_COMPARE_WITH_TIMEOUT(Cell(holding, 2, 1), QString("3.1415927"), 5000);
    QVERIFY(inspector->suggestionLabel->text().endsWith("The window shows it."));
    QVERIFY(!inspector->applySuggestionButton->isEnabled());

    // Other registers: the polls of the first no longer count. Zeros suggest nothing.
    holding->grid->setCurrentCell(3, 2);
    emit holding->grid->pressed(holding->grid->model()->index(3, 2));
    QCOMPARE(inspector->sourceLabel->text(), QString("NONAME1: address 202"));
    QTRY_COMPARE_WITH_TIMEOUT(inspector->suggestionLabel->text(),
                              QString("No suggestion: these registers are zero in every poll"),
                              5000);
    QVERIFY(!inspector->ApplySuggestion());
    QVERIFY(holding->floatButton->isChecked());
  }

  // A mask write changes the bits checked and the slave keeps the others, with no read between.
  void maskWriteChangesOneBitAndKeepsTheOthers() {
    MakeForm();
    DataWindow* holding = Window(2, 40);
    Connect();
    PeerReader peer(peer_->Port());
    QVERIFY(peer.Connected());
    QVERIFY(peer.Write(40, {0xA5A5}));
    QTRY_COMPARE_WITH_TIMEOUT(Cell(holding, 2, 1), QString("42405"), 5000);
    WriteRegisterDialog* dialog = form_->writeRegisterDialog;
    QVERIFY(Opens(holding, 2, 1, dialog, [&] {
      QCOMPARE(dialog->size(), QSize(191, 179));
      dialog->maskCheck->setChecked(true);
      QVERIFY(!dialog->valueEdit->isVisible());
      QVERIFY(dialog->maskPanel->isVisible());
      QCOMPARE(dialog->masksLabel->text(), QString("AND 0xFFFF  OR 0x0000   0xA5A5 → 0xA5A5"));
      dialog->findChild<QCheckBox*>("Bit1")->setCheckState(Qt::Checked);
      dialog->findChild<QCheckBox*>("Bit7")->setCheckState(Qt::Unchecked);
      QCOMPARE(dialog->masksLabel->text(), QString("AND 0xFF7D  OR 0x0002   0xA5A5 → 0xA527"));
      dialog->updateButton->click();
    }));
    QCOMPARE(holding->Document().Write.WriteFunction, uint8_t{22});
    QCOMPARE(holding->Document().Write.WriteAddress, uint16_t{40});
    QCOMPARE(holding->Document().Write.WriteValues[0], uint16_t{0xFF7D});
    QCOMPARE(holding->Document().Write.WriteValues[1], uint16_t{0x0002});
    QTRY_COMPARE_WITH_TIMEOUT(peer.Registers(40, 1), std::vector<uint16_t>{0xA527}, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(Cell(holding, 2, 1), QString("42279"), 5000);
    QVERIFY(holding->errorLabel->text().isEmpty());

    // Shown again, every bit is kept until checked; without the mask the dialog is as designed.
    QVERIFY(Opens(holding, 2, 1, dialog, [&] {
      QVERIFY(dialog->maskCheck->isChecked());
      for (QCheckBox* bit : dialog->bitChecks) QCOMPARE(bit->checkState(), Qt::PartiallyChecked);
      dialog->maskCheck->setChecked(false);
      QVERIFY(dialog->valueEdit->isVisible());
      QCOMPARE(dialog->size(), QSize(191, 179));
      dialog->cancelButton->click();
    }));
  }

  // The selected values, pre-filled as the window shows them, go as one request; a bad entry is
  // refused naming its row and the dialog stays open.
  void writeSelectionSendsTheRangeAsOneRequest() {
    MakeForm();
    DataWindow* holding = Window(2, 300, &DataWindow::floatButton);
    DataWindow* coils = Window(0, 30);
    Connect();
    PeerReader peer(peer_->Port());
    QVERIFY(peer.Connected());
    QTRY_VERIFY_WITH_TIMEOUT(!Cell(holding, 2, 3).isEmpty() && !Cell(coils, 2, 4).isEmpty(), 5000);
    WriteSelectionDialog* dialog = form_->writeSelectionDialog;
    test::ModalCatcher catcher;
    // Rows 1 and 3 hold the two floats of registers 300 to 303; row 2 continues the first.
    QVERIFY(WritesSelection(holding, {1, 3}, [&] {
      QCOMPARE(dialog->deviceIdEdit->text(), QString("1"));
      QCOMPARE(dialog->valueTable->rowCount(), 2);
      QCOMPARE(dialog->valueTable->item(0, 0)->text(), QString("300"));
      QCOMPARE(dialog->valueTable->item(1, 0)->text(), QString("302"));
      QCOMPARE(dialog->valueTable->item(0, 1)->text(), Cell(holding, 2, 1));
      QCOMPARE(dialog->valueTable->item(1, 1)->text(), Cell(holding, 2, 3));
      dialog->valueTable->item(0, 1)->setText("1.5");
      dialog->valueTable->item(1, 1)->setText("x");
      dialog->updateButton->click();
      QCOMPARE(catcher.Texts(), QStringList{"Row 2: 'x' is not a valid floating point value"});
      QVERIFY(dialog->isVisible());
      dialog->valueTable->item(1, 1)->setText("-2");
      dialog->updateButton->click();
    }));
    QVERIFY(!dialog->isVisible());
    const WriteRequest& write = holding->Document().Write;
    QCOMPARE(write.WriteFunction, uint8_t{16});
    QCOMPARE(write.WriteCount, uint16_t{4});
    QCOMPARE(write.WriteBlock, (std::vector<uint16_t>{0x0000, 0x3FC0, 0x0000, 0xC000}));
    QTRY_COMPARE_WITH_TIMEOUT(peer.Registers(300, 4),
                              (std::vector<uint16_t>{0x0000, 0x3FC0, 0x0000, 0xC000}), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(Cell(holding, 2, 3).toDouble(), -2.0, 5000);

    // Coils 30 to 33 start on, off, off, on; a selection with a gap writes the range across it.
    QVERIFY(WritesSelection(coils, {1, 4}, [&] {
      QCOMPARE(dialog->valueTable->rowCount(), 4);
      QStringList shown;
      for (int row = 0; row < 4; ++row) shown << dialog->valueTable->item(row, 1)->text();
      QCOMPARE(shown, (QStringList{"1", "0", "0", "1"}));
      dialog->valueTable->item(0, 1)->setText("0");
      dialog->valueTable->item(2, 1)->setText("1");
      dialog->updateButton->click();
    }));
    QCOMPARE(coils->Document().Write.WriteFunction, uint8_t{15});
    QTRY_COMPARE_WITH_TIMEOUT(peer.Coil(30), 0, 5000);
    QCOMPARE(peer.Coil(31), 0);
    QCOMPARE(peer.Coil(32), 1);
    QCOMPARE(peer.Coil(33), 1);

    // An input table is not written.
    DataWindow* inputs = Window(3, 0);
    QVERIFY(!WritesSelection(inputs, {1}, [] {}));
  }

  // A window set to write single registers with 16 sends 16 for one register, and keeps the
  // setting in its file.
  void singleRegistersByFunction16() {
    MakeForm();
    DataWindow* holding = Window(2, 50);
    auto* setting = holding->gridMenu->findChild<QAction*>("SingleRegister16");
    QVERIFY(setting != nullptr);
    emit holding->gridMenu->aboutToShow();
    QVERIFY(setting->isEnabled());
    QVERIFY(!setting->isChecked());
    setting->setChecked(true);
    QCOMPARE(holding->Document().SingleRegisterFunction, uint8_t{16});
    QVERIFY(holding->Changed());
    Connect();
    PeerReader peer(peer_->Port());
    QVERIFY(peer.Connected());
    QTRY_VERIFY_WITH_TIMEOUT(!Cell(holding, 2, 1).isEmpty(), 5000);
    QVERIFY(Opens(holding, 2, 1, form_->writeRegisterDialog, [&] { TypeAndUpdate("7"); }));
    QCOMPARE(holding->Document().Write.WriteFunction, uint8_t{16});
    QCOMPARE(holding->Document().Write.WriteCount, uint16_t{1});
    QTRY_COMPARE_WITH_TIMEOUT(peer.Registers(50, 1), std::vector<uint16_t>{7}, 5000);

    const QString path = dir_.filePath("sixteen.qpf");
    SaveWindowFile(*holding, path);
    QVERIFY(form_->Commands().OpenFile(path));
    WindowDocument* loaded = form_->dataWindows.At(form_->dataWindows.DataWindowCount() - 1);
    QVERIFY(loaded != nullptr && loaded != &holding->Document());
    QCOMPARE(loaded->SingleRegisterFunction, uint8_t{16});
  }
};

QTEST_MAIN(WriteDialogsTest)
#include "write_dialogs_test.moc"
