// The splash screen: shown at start-up, closing by itself after 3 s, and as the About box,
// which stays until clicked.
#pragma once

#include <QDialog>

class QLabel;
class QTimer;

namespace quelby {

// The build date in the compiler's date form: "Feb  9 2017".
QString BuildDateText();

class SplashScreen : public QDialog {
  Q_OBJECT

 public:
  explicit SplashScreen(QWidget* mainWindow);

  QLabel* buildDateLabel = nullptr;
  QTimer* closeTimer = nullptr;

  void OnCreate();
  void OnClick();
  // The start-up view: closes by itself three seconds after it was created, or after it shows
  // when something else held the screen until then (an error box about a file given to open).
  void ShowAtStart();

 protected:
  void showEvent(QShowEvent* event) override;  // OnShow
  void mousePressEvent(QMouseEvent* event) override;

 private:
  QWidget* mainWindow_;
};

}  // namespace quelby
