#include "ui/shell/icons.h"

#include <QFile>
#include <QGuiApplication>
#include <QIconEngine>
#include <QMap>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QPixmapCache>
#include <QSvgRenderer>
#include <utility>

// Outside any namespace, as Q_INIT_RESOURCE requires. The icons live in a static library, whose
// resource object the linker would otherwise leave out.
static void InitIconResources() { Q_INIT_RESOURCE(quelby_icons); }

namespace quelby {

namespace {

// The bundled line icons draw with "currentColor", like symbolic icons: each rendering puts in
// the palette's colour for the icon's mode, so they read on light and dark palettes alike and
// grey out with the text of a disabled command. A picture without "currentColor" keeps its own
// colours.
class PaletteSvgIconEngine final : public QIconEngine {
 public:
  // `drawnAt` holds pictures drawn again on the pixel grid of one size, as the fixed-size
  // folders of an icon theme do: taken for exactly that size, the scalable one for the rest.
  PaletteSvgIconEngine(QString name, QString path, QByteArray svg, QMap<int, QByteArray> drawnAt)
      : name_(std::move(name)),
        path_(std::move(path)),
        svg_(std::move(svg)),
        drawnAt_(std::move(drawnAt)) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    const qreal scale = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    QPixmap picture = pixmap(rect.size() * scale, mode, state);
    picture.setDevicePixelRatio(scale);
    painter->drawPixmap(rect, picture);
  }

  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return size; }

  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override {
    if (size.isEmpty()) return {};
    const QColor colour = ColourFor(mode);
    const QString key = QStringLiteral("quelby-icon:%1:%2x%3:%4")
                            .arg(path_)
                            .arg(size.width())
                            .arg(size.height())
                            .arg(colour.rgba(), 8, 16);
    QPixmap cached;
    if (QPixmapCache::find(key, &cached)) return cached;

    QByteArray svg = size.width() == size.height() ? drawnAt_.value(size.width(), svg_) : svg_;
    svg.replace("currentColor", colour.name(QColor::HexRgb).toLatin1());
    QSvgRenderer renderer(svg);
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    if (renderer.isValid()) {
      QPainter painter(&image);
      painter.setOpacity(colour.alphaF());
      // Centred and undistorted when asked for a size that is not square.
      QSizeF target = renderer.defaultSize().scaled(size, Qt::KeepAspectRatio);
      renderer.render(&painter, QRectF(QPointF((size.width() - target.width()) / 2,
                                               (size.height() - target.height()) / 2),
                                       target));
    }
    QPixmap result = QPixmap::fromImage(std::move(image));
    QPixmapCache::insert(key, result);
    return result;
  }

  QString key() const override { return QStringLiteral("QuelbyPaletteSvg"); }
  QIconEngine* clone() const override { return new PaletteSvgIconEngine(*this); }
  QString iconName() override { return name_; }
  bool isNull() override { return svg_.isEmpty(); }

 private:
  static QColor ColourFor(QIcon::Mode mode) {
    const QPalette palette = QGuiApplication::palette();
    switch (mode) {
      case QIcon::Disabled:
        return palette.color(QPalette::Disabled, QPalette::WindowText);
      case QIcon::Selected:
        return palette.color(QPalette::Active, QPalette::HighlightedText);
      case QIcon::Normal:
      case QIcon::Active:
        break;
    }
    return palette.color(QPalette::Active, QPalette::WindowText);
  }

  QString name_;
  QString path_;
  QByteArray svg_;
  QMap<int, QByteArray> drawnAt_;
};

QByteArray ReadResource(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The bundled icon ":/icons/<folder><name>.svg", with its drawings for small sizes
// ("<name>-16.svg", "-24", "-32") where there are any.
QIcon BundledIcon(const QString& name, const QString& folder = {}) {
  static const bool loaded = (InitIconResources(), true);
  Q_UNUSED(loaded);
  const QString path = QStringLiteral(":/icons/%1%2.svg").arg(folder, name);
  QByteArray svg = ReadResource(path);
  if (svg.isEmpty()) return {};
  QMap<int, QByteArray> drawnAt;
  for (const int size : {16, 24, 32}) {
    QByteArray small =
        ReadResource(QStringLiteral(":/icons/%1%2-%3.svg").arg(folder, name).arg(size));
    if (!small.isEmpty()) drawnAt.insert(size, std::move(small));
  }
  return QIcon(new PaletteSvgIconEngine(name, path, std::move(svg), std::move(drawnAt)));
}

}  // namespace

QString ApplicationId() { return QStringLiteral(QUELBY_APP_ID); }

QIcon CommandIcon(const QString& freedesktopName) {
  // Never the theme's: a toolbar of the theme's pictures beside our own for what the theme
  // lacks reads as two sets, and a theme drawn for a light panel vanishes on a dark palette.
  if (freedesktopName.isEmpty()) return {};
  return BundledIcon(freedesktopName);
}

QIcon ApplicationIcon() {
  const QString id = ApplicationId();
  if (QIcon::hasThemeIcon(id)) return QIcon::fromTheme(id);
  return BundledIcon(id, QStringLiteral("apps/"));
}

}  // namespace quelby
