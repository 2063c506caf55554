/*
 * Serves publishers that offer a single file at a fixed address, and gives importers common tools.
 * NewPublished splits a Publication into what the base needs and what PublishedSource keeps for
 * downloads and update checks. On the import side, LoadParts drives a caller's parts through one
 * loader and commits them together, while WalkXML pulls tokens from a byte source and hands them
 * to a visitor.
 */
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

// Reads the host through host() because the parameter has already been moved into the base.
// FileName and Message stay views and are read at each download, so their text must outlive the
// source.
PublishedSource::PublishedSource(std::shared_ptr<BaseSource> base, std::string host, Publication pub)
    : HostedSource(std::move(base), std::move(host)), pub_(std::move(pub)), url_(this->host() + std::string(pub_.Path)) {}

lib::Result<Downloaded> PublishedSource::download(const lib::ContextPtr& ctx, const std::string& cacheDir,
                                                  const ProgressFunc& progress) const {
  Report(progress, 0, std::string(pub_.Message));
  const std::string dest = (std::filesystem::path(cacheDir) / pub_.FileName).string();
  if (lib::Status st = DownloadPublisherFile(
          ctx, {.URL = url_, .Dest = dest, .Timeout = pub_.Timeout, .Headers = pub_.Headers}, progress, clock());
      !st.ok()) {
    return st.error();
  }
  // The date is taken after the transfer, so a download that runs past midnight carries the later
  // day.
  return Downloaded{dest, Today(clock().Now())};
}

lib::Result<UpdateInfo> PublishedSource::checkUpdates(const lib::ContextPtr& ctx, lib::Time current) const {
  if (pub_.AlwaysAvailable) {
    return UpdateInfo{.Available = true, .CurrentDate = current, .LatestDate = clock().Now(), .DownloadURL = url_};
  }
  auto info = ProbeUpdate(ctx, url_, current, clock());
  // A failed probe keeps its own error; only a completed probe that reports nothing available is
  // turned into this one.
  if (info.ok() && !info->Available && pub_.UnavailableFails) return lib::Error("download URL not available");
  return info;
}

std::shared_ptr<PublishedSource> NewPublished(Publication pub, const PublisherOptions& opts) {
  SourceConfig config = pub.Config;
  ImportFunc import = pub.Import;
  const std::string_view defaultHost = pub.DefaultHost;
  return NewHostedSource<PublishedSource>(std::move(config), opts, defaultHost, std::move(import), std::move(pub));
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

// With a text of 7 bytes and a chunk of 3, reads into a larger buffer give 3, 3, 1 and then 0 for
// the end.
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
    // The count moves only on success: if the third insert fails, the message says record 2.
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
  // Passed by reference, since the std::function would otherwise hold a copy and a failure
  // recorded there would not reach the check in the loop.
  const InsertFunc insert = std::ref(numbered);
  std::int64_t total = 0;
  for (std::size_t i = 0; i < parts; ++i) {
    if (ctx->Done()) {
      (void)ins->Rollback();
      return ctx->Err().error();
    }
    // Parts that return 2, 0 and 3 are given the totals 0, 2 and 2, and make 5 in all.
    const std::int64_t got = part(i, insert, total);
    if (numbered.failure()) {
      (void)ins->Rollback();
      return *numbered.failure();
    }
    total += got;
  }
  // A cancellation while the last part was read would otherwise commit what
  // that part had written so far as the whole import.
  if (ctx->Done()) {
    (void)ins->Rollback();
    return ctx->Err().error();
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
