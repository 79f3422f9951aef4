#pragma once

// The pictures of commands and of the application. Commands show the program's own line icons
// only, one set drawn in the palette's text colour, so they read on light and dark palettes
// and on a bare desktop alike. Main thread only (icons paint with the application palette).

#include <QIcon>
#include <QString>

namespace quelby {

// The reverse-DNS id the desktop knows the program by: its desktop entry, metainfo and icon.
QString ApplicationId();

// The bundled line icon of a freedesktop icon name (or a "quelby-" name of our own), drawn in
// the palette's text colour; a null icon when there is none.
QIcon CommandIcon(const QString& freedesktopName);

// The program's own icon: the theme's (an installed or themed copy) when it has one, else the
// bundled picture.
QIcon ApplicationIcon();

}  // namespace quelby
