#pragma once

// The pictures of commands and of the application. The desktop's icon theme wins where it has
// a name; the program carries its own line icons for the rest, so the toolbar never shows an
// empty button on a bare desktop. Main thread only (icons paint with the application palette).

#include <QIcon>
#include <QString>

namespace quelby {

// The reverse-DNS id the desktop knows the program by: its desktop entry, metainfo and icon.
QString ApplicationId();

// The theme's icon for a freedesktop icon name (or a "quelby-" name of our own), else the
// bundled line icon of that name, drawn in the palette's text colour; a null icon when neither
// exists.
QIcon CommandIcon(const QString& freedesktopName);

// The program's own icon: the theme's (an installed or themed copy) when it has one, else the
// bundled picture.
QIcon ApplicationIcon();

}  // namespace quelby
