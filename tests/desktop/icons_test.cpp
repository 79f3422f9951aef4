// The bundled icons: every line icon of the source folder is in the program, renders, and takes
// the palette's text colour; the desktop theme never replaces one; the sources ask
// only for icons that exist.

#include "ui/shell/icons.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QGuiApplication>
#include <QPainter>
#include <QPalette>
#include <QRegularExpression>
#include <QSvgRenderer>
#include <QTemporaryDir>
#include <QtTest>

using namespace quelby;

namespace {

const QString IconSources = QStringLiteral(QUELBY_SOURCE_DIR "/data/icons/actions");

QStringList SourceIconNames() {
  QStringList names;
  for (const QFileInfo& file : QDir(IconSources).entryInfoList({"*.svg"}, QDir::Files))
    names << file.completeBaseName();
  return names;
}

// How many pixels an image covers (alpha of at least half), and how many of those stray from
// the expected colour by more than anti-aliasing rounding explains.
struct Ink {
  int covered = 0;
  int strayed = 0;
};

Ink Inspect(const QImage& picture, const QColor& expected) {
  const QImage image = picture.convertToFormat(QImage::Format_ARGB32);
  Ink ink;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QRgb pixel = image.pixel(x, y);
      if (qAlpha(pixel) < 128) continue;
      ++ink.covered;
      if (std::abs(qRed(pixel) - expected.red()) > 8 ||
          std::abs(qGreen(pixel) - expected.green()) > 8 ||
          std::abs(qBlue(pixel) - expected.blue()) > 8)
        ++ink.strayed;
    }
  }
  return ink;
}

// An SVG resource drawn straight by Qt Svg, with "currentColor" as `colour`.
QImage RenderDirectly(const QString& resource, int size, const QColor& colour) {
  QFile file(resource);
  if (!file.open(QIODevice::ReadOnly)) return {};
  QSvgRenderer renderer(file.readAll().replace("currentColor", colour.name().toLatin1()));
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  renderer.render(&painter);
  return image;
}

void SetTextColours(const QColor& normal, const QColor& disabled) {
  QPalette palette = QGuiApplication::palette();
  palette.setColor(QPalette::Active, QPalette::WindowText, normal);
  palette.setColor(QPalette::Inactive, QPalette::WindowText, normal);
  palette.setColor(QPalette::Disabled, QPalette::WindowText, disabled);
  QGuiApplication::setPalette(palette);
}

}  // namespace

class IconsTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir themes_;

  // An icon theme that has "document-new" (solid green) and "network" but not
  // "network-connect".
  void UseTestTheme() {
    const QString root = themes_.path() + "/quelby-test";
    QVERIFY(QDir().mkpath(root + "/24x24/actions"));
    QFile index(root + "/index.theme");
    QVERIFY(index.open(QIODevice::WriteOnly));
    index.write(
        "[Icon Theme]\nName=quelby-test\nDirectories=24x24/actions\n\n"
        "[24x24/actions]\nSize=24\nType=Fixed\n");
    index.close();
    QImage green(24, 24, QImage::Format_ARGB32);
    green.fill(Qt::green);
    QVERIFY(green.save(root + "/24x24/actions/document-new.png"));
    QVERIFY(green.save(root + "/24x24/actions/network.png"));
    QIcon::setThemeSearchPaths({themes_.path()});
    QIcon::setThemeName("quelby-test");
  }

  // No theme at all, so what the machine has installed cannot answer for the bundle.
  void UseNoTheme() {
    QIcon::setThemeSearchPaths({themes_.path() + "/none"});
    QIcon::setThemeName("none");
    QIcon::setFallbackThemeName("none");
    QIcon::setFallbackSearchPaths({});
  }

 private slots:
  void init() {
    QVERIFY(themes_.isValid());
    UseNoTheme();
    SetTextColours(QColor("#1e2a36"), QColor("#a0a4a8"));
  }

  void everySourceIconIsBundledAndDrawsInTheTextColour_data() {
    QTest::addColumn<QString>("name");
    const QStringList names = SourceIconNames();
    QVERIFY2(names.size() >= 20, qPrintable(IconSources));
    for (const QString& name : names) QTest::newRow(qPrintable(name)) << name;
  }

  void everySourceIconIsBundledAndDrawsInTheTextColour() {
    QFETCH(QString, name);
    const QString resource = QString(":/icons/%1.svg").arg(name);
    QVERIFY2(QFile::exists(resource), "the icon is missing from the resource file");
    QSvgRenderer renderer(resource);
    QVERIFY(renderer.isValid());
    QCOMPARE(renderer.defaultSize(), QSize(24, 24));

    const QIcon icon = CommandIcon(name);
    QVERIFY(!icon.isNull());
    // A dark text colour for a light palette, then a light one for a dark palette.
    for (const QColor colour : {QColor("#1e2a36"), QColor("#eeeeec")}) {
      SetTextColours(colour, QColor("#808080"));
      const Ink ink = Inspect(icon.pixmap(24, 24).toImage(), colour);
      QVERIFY2(ink.covered >= 24, qPrintable(QString("%1 pixels drawn").arg(ink.covered)));
      QCOMPARE(ink.strayed, 0);
    }
  }

  void disabledIconsTakeTheDisabledTextColour() {
    const QColor disabled("#b07030");
    SetTextColours(QColor("#000000"), disabled);
    const QIcon icon = CommandIcon("edit-cut");
    const Ink ink = Inspect(icon.pixmap(QSize(24, 24), QIcon::Disabled).toImage(), disabled);
    QVERIFY(ink.covered > 0);
    QCOMPARE(ink.strayed, 0);
  }

  // At 200 % the icon is drawn from the SVG at 48 device pixels, not a 24 pixel picture enlarged.
  void doubleScaleRendersAtDeviceResolution() {
    const QColor text("#1e2a36");
    SetTextColours(text, QColor("#808080"));
    const QPixmap pixmap = CommandIcon("preferences-system").pixmap(QSize(24, 24), 2.0);
    QCOMPARE(pixmap.deviceIndependentSize(), QSizeF(24, 24));
    QCOMPARE(pixmap.size(), QSize(48, 48));

    QImage expected = RenderDirectly(":/icons/preferences-system.svg", 48, text);
    QVERIFY(!expected.isNull());
    expected.setDevicePixelRatio(2.0);
    QCOMPARE(pixmap.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied), expected);
  }

  // One set: a theme that has the name, or one near it, never puts its picture among ours.
  void theThemeNeverReplacesTheBundle() {
    UseTestTheme();
    const QColor text("#e8eaed");  // a dark palette's
    SetTextColours(text, QColor("#808080"));
    for (const char* name : {"document-new", "network-connect"}) {
      const Ink ink = Inspect(CommandIcon(name).pixmap(24, 24).toImage(), text);
      QVERIFY2(ink.covered > 0 && ink.covered < 24 * 24, name);
      QVERIFY2(ink.strayed == 0, name);
    }
  }

  void unknownNamesGiveANullIcon() {
    QVERIFY(CommandIcon("no-such-command-icon").isNull());
    QVERIFY(CommandIcon("").isNull());
    UseTestTheme();
    QVERIFY(CommandIcon("network-no-such-thing").isNull());
  }

  void applicationIconIsBundled() {
    QCOMPARE(ApplicationId(), QString(QUELBY_APP_ID));
    const QIcon icon = ApplicationIcon();
    QVERIFY(!icon.isNull());
    const QColor text("#1e2a36");
    SetTextColours(text, QColor("#808080"));
    for (const int size : {16, 24, 256}) {
      const QImage image = icon.pixmap(size, size).toImage();
      QCOMPARE(image.size(), QSize(size, size));
      // A full picture in its own colours, not a line drawing in the palette's.
      const Ink ink = Inspect(image, text);
      QVERIFY2(ink.covered > size * size / 2, qPrintable(QString::number(ink.covered)));
      QVERIFY(ink.strayed > ink.covered * 9 / 10);
    }
    // The small sizes come from the pictures drawn on their pixel grids.
    for (const int size : {16, 24, 32}) {
      const QString drawing = QString(":/icons/apps/%1-%2.svg").arg(QUELBY_APP_ID).arg(size);
      const QImage expected = RenderDirectly(drawing, size, text);
      QVERIFY2(!expected.isNull(), qPrintable(drawing));
      QCOMPARE(icon.pixmap(size, size).toImage().convertToFormat(expected.format()), expected);
    }
  }

  // A CommandIcon("name") in the program whose name has no bundled icon would show an empty
  // button on a desktop whose theme lacks it.
  void theProgramAsksOnlyForBundledIcons() {
    const QRegularExpression call("CommandIcon\\(\\s*(?:QStringLiteral\\(\\s*)?\"([^\"]*)\"");
    const QStringList bundled = SourceIconNames();
    int calls = 0;
    QDirIterator sources(QUELBY_SOURCE_DIR "/src", {"*.cpp", "*.h"}, QDir::Files,
                         QDirIterator::Subdirectories);
    while (sources.hasNext()) {
      QFile file(sources.next());
      QVERIFY(file.open(QIODevice::ReadOnly));
      const QString text = QString::fromUtf8(file.readAll());
      for (auto match = call.globalMatch(text); match.hasNext();) {
        const QString name = match.next().captured(1);
        ++calls;
        QVERIFY2(bundled.contains(name),
                 qPrintable(QString("%1 asks for \"%2\"").arg(file.fileName(), name)));
      }
    }
    if (calls == 0) QSKIP("no CommandIcon call with a literal name in the program yet");
  }
};

QTEST_MAIN(IconsTest)
#include "icons_test.moc"
