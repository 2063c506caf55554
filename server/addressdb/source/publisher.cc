#include "server/addressdb/source/publisher.h"

#include <algorithm>
#include <filesystem>

#include "lib/format.h"
#include "lib/text.h"
#include "server/addressdb/source/country.h"
#include "server/addressdb/source/download.h"

namespace kestova::addressdb::source {

std::string PublisherURL(std::string_view host, std::string_view defaultHost, std::string_view path) {
  return NormalizeHost(host, defaultHost) + std::string(path);
}

lib::Result<Downloaded> DownloadPublished(const lib::ContextPtr& ctx, const std::string& cacheDir,
                                          const ProgressFunc& progress, const PublishedFile& file) {
  const lib::Clock& clock = file.Clock != nullptr ? *file.Clock : lib::SystemClock();
  Report(progress, 0, file.Message);
  const std::string dest = (std::filesystem::path(cacheDir) / file.FileName).string();
  if (auto st = DownloadPublisherFile(ctx, {.URL = file.URL, .Dest = dest, .Timeout = file.Timeout}, progress, clock);
      !st.ok()) {
    return st.error();
  }
  return Downloaded{dest, Today(clock.Now())};
}

lib::Result<UpdateInfo> CheckPublished(const lib::ContextPtr& ctx, const std::string& url, lib::Time current,
                                       const lib::Clock* clock) {
  return ProbeUpdate(ctx, url, current, clock != nullptr ? *clock : lib::SystemClock());
}

std::shared_ptr<BaseSource> NewPublishedSource(SourceConfig config, PublishedFile file, ImportFunc import,
                                               bool unavailableFails) {
  auto base = NewBaseSource(std::move(config), file.Clock != nullptr ? *file.Clock : lib::SystemClock());
  base->SetCheckUpdatesFunc([url = file.URL, clock = file.Clock, unavailableFails](
                                const lib::ContextPtr& ctx, lib::Time current) -> lib::Result<UpdateInfo> {
    auto info = CheckPublished(ctx, url, current, clock);
    if (info.ok() && !info->Available && unavailableFails) return lib::Error("download URL not available");
    return info;
  });
  base->SetDownloadFunc([file = std::move(file)](const lib::ContextPtr& ctx, const std::string& dir,
                                                 const ProgressFunc& p) {
    return DownloadPublished(ctx, dir, p, file);
  });
  base->SetImportFunc(std::move(import));
  return base;
}

void WalkXML(XMLByteSource in, XMLOptions opts, const XMLVisitor& visit) {
  XMLReader reader(std::move(in), opts);
  XMLToken tok;
  for (;;) {
    auto more = reader.Next(tok);
    if (!more.ok() || !*more) return;
    if (!visit(tok, reader.CurrentElement())) return;
  }
}

XMLByteSource XMLStringSource(std::string text, std::size_t chunk) {
  return [text = std::move(text), chunk, off = std::size_t{0}](char* buf, std::size_t n) mutable
         -> lib::Result<std::size_t> {
    const std::size_t k = std::min({n, chunk, text.size() - off});
    std::copy_n(text.data() + off, k, buf);
    off += k;
    return k;
  };
}

lib::Status NumberedInserter::operator()(const Address& a) {
  if (lib::Status st = ins_.Insert(a); !st.ok()) {
    failure_ = lib::Errorf("insert failed at record %d: %w", written_, st.error());
    return *failure_;
  }
  ++written_;
  return {};
}

lib::Result<std::int64_t> LoadParts(const lib::ContextPtr& ctx, Database& db, int batchSize, std::size_t parts,
                                    const PartFunc& part,
                                    const std::function<lib::Status(std::int64_t total)>& beforeFinish) {
  auto ins = NewBatchInserter(db, batchSize);
  if (!ins.ok()) return lib::Errorf("failed to create batch inserter: %w", ins.error());
  NumberedInserter numbered(*ins);
  const InsertFunc insert = std::ref(numbered);
  std::int64_t total = 0;
  for (std::size_t i = 0; i < parts; ++i) {
    if (ctx->Done()) {
      (void)ins->Rollback();
      return ctx->Err().error();
    }
    const std::int64_t got = part(i, insert, total);
    if (numbered.failure()) {
      (void)ins->Rollback();
      return *numbered.failure();
    }
    total += got;
  }
  if (beforeFinish) {
    if (lib::Status st = beforeFinish(total); !st.ok()) {
      (void)ins->Rollback();
      return st.error();
    }
  }
  if (lib::Status st = ins->CloseWithMaintenance(); !st.ok()) {
    return lib::Errorf("failed to finalize insert: %w", st.error());
  }
  return total;
}

std::string_view TrimmedText(const XMLToken& tok) { return lib::TrimSpace(tok.Data); }

}  // namespace kestova::addressdb::source
