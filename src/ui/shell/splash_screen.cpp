#include "ui/shell/splash_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QTimer>
#include <QVBoxLayout>

#include "platform/version.h"
#include "ui/common/placement.h"

namespace quelby {

QString BuildDateText() { return QString::fromLatin1(__DATE__); }

namespace {

// The picture: a drawn bus of three devices, in the program's colours, drawn for the screen's
// density so that a scaled screen shows it sharp.
QPixmap SplashPicture(qreal scale) {
  QPixmap picture(QSize(320, 267) * scale);
  picture.setDevicePixelRatio(scale);
  picture.fill(Qt::black);
  QPainter p(&picture);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(0x30, 0xA0, 0xFF), 4));
  p.drawLine(30, 200, 290, 200);
  for (int i = 0; i < 3; ++i) {
    const int x = 50 + i * 90;
    p.drawLine(x + 20, 140, x + 20, 200);
    p.setBrush(QColor(0x20, 0x40, 0x70));
    p.drawRoundedRect(x, 90, 40, 50, 6, 6);
  }
  p.setBrush(QColor(0xFF, 0xA0, 0x20));
  p.setPen(Qt::NoPen);
  p.drawEllipse(QPoint(160, 45), 22, 22);
  return picture;
}

QLabel* WhiteLabel(const QString& text, int pixelSize, bool bold, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  QFont font("Tahoma");
  font.setPixelSize(pixelSize);
  font.setBold(bold);
  label->setFont(font);
  label->setStyleSheet("color: white;");
  return label;
}

}  // namespace

SplashScreen::SplashScreen(QWidget* mainWindow)
    : QDialog(mainWindow, Qt::FramelessWindowHint | Qt::Dialog), mainWindow_(mainWindow) {
  setObjectName("SplashScreenForm");
  setFixedSize(691, 275);
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, Qt::black);
  setPalette(palette);

  auto* picture = new QLabel(this);
  picture->setObjectName("Image1");
  picture->setPixmap(SplashPicture(devicePixelRatioF()));
  picture->setFixedSize(320, 267);

  auto* text = new QVBoxLayout;
  // Where Tahoma is missing the title is wider than the room beside the picture: it breaks
  // between words rather than being cut.
  auto* title = WhiteLabel("Quelby! Modbus Master Simulator", 21, true, this);
  title->setObjectName("lblTitle");
  title->setWordWrap(true);
  text->addWidget(title);
  text->addWidget(WhiteLabel("", 11, false, this));
  text->addWidget(WhiteLabel("", 11, false, this));
  text->addWidget(WhiteLabel("Supported Modbus modes : RTU, TCP", 11, false, this));
  text->addWidget(WhiteLabel(QString("Version %1").arg(ProgramVersion), 11, true, this));
  auto* dateRow = new QHBoxLayout;
  dateRow->addWidget(WhiteLabel("Build date : ", 11, false, this));
  buildDateLabel = WhiteLabel("", 11, false, this);
  buildDateLabel->setObjectName("lblBuildDate");
  dateRow->addWidget(buildDateLabel);
  dateRow->addStretch();
  text->addLayout(dateRow);
  // After the original's lines, which stay as they were: what the program does beyond them.
  auto* features = WhiteLabel(
      "Also Modbus ASCII, RTU over TCP, UDP and RTU over UDP, and a demo device. Traffic "
      "monitor, charts, CSV export, import and logs, device scanner and decode inspector.",
      11, false, this);
  features->setObjectName("lblFeatures");
  features->setWordWrap(true);
  text->addSpacing(12);
  text->addWidget(features);
  text->addStretch();

  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->addWidget(picture);
  layout->addLayout(text);

  closeTimer = new QTimer(this);
  closeTimer->setObjectName("Timer1");
  closeTimer->setInterval(3000);
  closeTimer->setSingleShot(true);
  closeTimer->setTimerType(Qt::PreciseTimer);  // a coarse timer may fire 5% early
  connect(closeTimer, &QTimer::timeout, this, &SplashScreen::OnClick);
  OnCreate();
}

void SplashScreen::OnCreate() {
  buildDateLabel->setText(BuildDateText());
  // Enabled from creation, so the start-up splash closes by itself.
  closeTimer->start();
}

void SplashScreen::OnClick() { accept(); }

void SplashScreen::ShowAtStart() {
  // Run out while hidden, the timer closed nothing: a splash shown now would stay until clicked.
  if (!closeTimer->isActive()) closeTimer->start();
  exec();
}

void SplashScreen::showEvent(QShowEvent* event) {
  CenterOver(this, mainWindow_);
  QDialog::showEvent(event);
}

void SplashScreen::mousePressEvent(QMouseEvent* event) {
  // A click on the picture lands here too: the label does not take mouse presses.
  OnClick();
  event->accept();
}

}  // namespace quelby
