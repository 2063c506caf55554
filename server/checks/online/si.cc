// The Slovenian e-government portal's page of personal documents.
#include "server/checks/online/internal.h"
#include "server/checks/online/online.h"

namespace kestova::server::online::si {

namespace {

// One slot serves all services made here; it is built on first use, so SetLogger may run during
// static initialisation.
internal::LoggerSlot& Slot() {
  static internal::LoggerSlot slot;
  return slot;
}

std::shared_ptr<logging::Logger> CurrentLogger() { return Slot().Get(); }

// In AcceptLanguage, sl-SI has the implied quality 1, ahead of sl at 0.9 and English at 0.8.
constexpr PageConstants kConstants{
    .ServiceName = kServiceName,
    .AcceptLanguage = "sl-SI,sl;q=0.9,en;q=0.8",
    .Details = "e-Uprava SI služba vyžaduje manuální kontrolu přes webové rozhraní",
};

}  // namespace

void SetLogger(std::shared_ptr<logging::Logger> logger) { Slot().Set(std::move(logger)); }

std::shared_ptr<PageService> NewService(ServiceConfig cfg, std::string pageURL, const lib::Clock* clock) {
  return std::make_shared<PageService>(kConstants, cfg, std::move(pageURL), &CurrentLogger, clock);
}

}  // namespace kestova::server::online::si
