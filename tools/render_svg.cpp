// Build-time tool: renders an SVG into PNG files of given square sizes, for the desktop's
// fixed-size icon folders.
//   quelby-render-svg <input.svg> <size> <output.png> [<size> <output.png> ...]

#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>

int main(int argc, char* argv[]) {
  if (argc < 4 || argc % 2 != 0) {
    std::fprintf(stderr, "usage: %s <input.svg> <size> <output.png> [<size> <output.png> ...]\n",
                 argv[0]);
    return 2;
  }
  // Painting into a QImage needs no application object nor platform plugin: the build needs
  // no display.
  QSvgRenderer renderer(QString::fromLocal8Bit(argv[1]));
  if (!renderer.isValid()) {
    std::fprintf(stderr, "%s: cannot read the SVG image %s\n", argv[0], argv[1]);
    return 1;
  }
  for (int i = 2; i + 1 < argc; i += 2) {
    bool ok = false;
    const int size = QString::fromLocal8Bit(argv[i]).toInt(&ok);
    if (!ok || size < 1 || size > 4096) {
      std::fprintf(stderr, "%s: bad size %s\n", argv[0], argv[i]);
      return 2;
    }
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter);
    painter.end();
    if (!image.save(QString::fromLocal8Bit(argv[i + 1]), "PNG")) {
      std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[i + 1]);
      return 1;
    }
  }
  return 0;
}
