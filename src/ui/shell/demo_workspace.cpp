#include "ui/shell/demo_workspace.h"

#include <QAction>
#include <QCheckBox>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QRadioButton>

#include "files/settings_store.h"
#include "transport/connection_settings.h"
#include "ui/shell/main_window.h"
#include "ui/windows/data_window.h"

namespace quelby {

bool WriteDemoSettings(const std::string& settingsPath) {
  try {
    SettingsStore settings(settingsPath);
    ConnectionKeys keys = settings.Connection(0);
    keys.Protocol = DemoLinkId;
    keys.Name = "Demo device";
    keys.DelayBetweenPolls = "0";
    settings.SaveConnection(0, keys);
    // Live values: a poll every 250 ms of each window.
    settings.SaveScanRate("250");
    return true;
  } catch (const IniWriteError&) {
    return false;
  }
}

void OpenDemoWorkspace(MainWindow& window) {
  // The quantities the device computes, as the floats it also keeps them as.
  if (DataWindow* floats = window.OpenWindowFor(0, 1, 4, 10, 10)) {
    floats->floatButton->setChecked(true);
    const char* names[] = {"seconds", "polls", "sine", "ramp", "random walk"};
    for (int i = 0; i < 5; ++i) floats->SetAliasText(2 * i, names[i]);
    floats->setWindowTitle("Demo: measurements (32bit float)");
  }
  if (DataWindow* coils = window.OpenWindowFor(0, 1, 1, 0, 10)) {
    coils->SetAliasText(0, "1 Hz");
    coils->SetAliasText(1, "inverse");
    coils->SetAliasText(2, "0.2 Hz");
    coils->setWindowTitle("Demo: coils");
  }
  if (DataWindow* text = window.OpenWindowFor(0, 1, 4, 60, 10)) {
    text->asciiCheck->setChecked(true);
    text->twoCharSwappedButton->setChecked(true);
    text->setWindowTitle("Demo: text");
  }
  const QList<DataWindow*> windows = window.OpenDataWindows();
  for (DataWindow* demo : windows) {
    demo->SetChanged(false);
    if (QMdiSubWindow* frame = demo->Frame()) frame->setWindowTitle(demo->windowTitle());
  }
  // In cascade, as new windows are placed, with the measurements in front.
  if (!windows.isEmpty() && windows.front()->Frame() != nullptr) {
    window.mdiArea->setActiveSubWindow(windows.front()->Frame());
  }
  window.Connections().ConnectAll();
}

}  // namespace quelby
