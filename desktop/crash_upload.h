// The desktop program's crash-report upload: the hook that its server link
// calls after the first set-up (`checkAndUploadCrashReports`), on the App's
// `crashUploadLock` and `firstConnectDone`. Each upload takes "serverUrl",
// "validateCert" and the effective device id as they are at that moment.
//
//   desktop::CrashReportUpload upload(app);   // installs the hook
//   appInit(app, shell, stopSignals);          // the link uses it
//   // the destructor removes the hook and waits for a running upload
#pragma once

#include <memory>

#include "desktop/app.h"

namespace kestova::crashupload {
class Uploader;
}

namespace kestova::desktop {

class CrashReportUpload {
 public:
  explicit CrashReportUpload(App& app);
  ~CrashReportUpload();
  CrashReportUpload(const CrashReportUpload&) = delete;
  CrashReportUpload& operator=(const CrashReportUpload&) = delete;

  // Waits for a started upload to end.
  void Wait();

 private:
  App& app_;
  std::unique_ptr<crashupload::Uploader> uploader_;
};

}  // namespace kestova::desktop
