/*
 * Connects the crash uploader to the App through a hook and a settings callback. The logger is
 * taken once, at construction, so app.log has to be the final one by then.
 */
#include "desktop/crash_upload.h"

#include "crashupload/crashupload.h"

namespace kestova::desktop {

CrashReportUpload::CrashReportUpload(App& app) : app_(app) {
  crashupload::Options opts;
  opts.Log = app.log;
  opts.GetSettings = [&app] {
    const clientconfig::tConfig cfg = app.config.Get();
    return crashupload::Settings{cfg.ServerURL, cfg.ValidateCert, app.deviceID()};
  };
  opts.CloseWarnings = true;
  opts.CrashUploadLock = &app.crashUploadLock;
  opts.FirstConnectDone = &app.firstConnectDone;
  uploader_ = std::make_unique<crashupload::Uploader>(std::move(opts));
  crashupload::Uploader* up = uploader_.get();
  app.hooks.checkAndUploadCrashReports = [up] { up->checkAndUploadCrashReports(); };
}

CrashReportUpload::~CrashReportUpload() {
  // The hook holds a plain pointer to the uploader, so it is cleared before the uploader goes.
  app_.hooks.checkAndUploadCrashReports = nullptr;
  uploader_.reset();  // waits for a running upload
}

void CrashReportUpload::Wait() { uploader_->Wait(); }

}  // namespace kestova::desktop
