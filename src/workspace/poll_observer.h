// How the outcomes of polls and writes reach whoever shows or keeps them (a data window, a chart,
// a CSV logger): observers subscribed to one window or to all (workspace/poll_result_hub.h).
// Called on the main thread once the outcomes that came since the last drain have been applied
// to the window's document; a call should not keep it long, but keeps no polling thread waiting.
#pragma once

#include "workspace/window_document.h"

namespace quelby {

class PollObserver {
 public:
  // `batch` has been applied to `window`; `changes` says what changed (DocumentChanges).
  virtual void OnOutcomes(const WindowDocument& window, const OutcomeBatch& batch,
                          unsigned changes) = 0;

 protected:
  ~PollObserver() = default;
};

}  // namespace quelby
