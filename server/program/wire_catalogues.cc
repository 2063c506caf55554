/*
 * Builds the template and translation handlers from the server's database, logger and clock and
 * registers them by name. Only the template routes also get the configuration and a way to notify
 * the hub.
 */
#include "server/program/wire_catalogues.h"

#include "server/catalogues/templates/template_routes.h"
#include "server/catalogues/translations/translation_routes.h"
#include "server/core/http/router/routes.h"
#include "server/core/lifecycle/server.h"
#include "server/program/wire_notify.h"

namespace kestova::server {

void CatalogueHandlers(HandlerRegistry& handlers, Server& srv) {
  TemplateRoutesOptions t;
  // The options hold plain pointers that own nothing, so `srv` must outlive the handlers.
  t.db = srv.DB.get();
  t.config = &srv.Config;
  t.logger = srv.Logger.get();
  t.clock = &srv.clock();
  t.notify = [](const std::string& type) { NotifyHub(type); };
  for (auto& [name, handler] : TemplateHandlers(std::move(t))) handlers.Register(name, std::move(handler));

  TranslationRoutesOptions tr;
  tr.db = srv.DB.get();
  tr.logger = srv.Logger.get();
  tr.clock = &srv.clock();
  for (auto& [name, handler] : TranslationHandlers(std::move(tr))) handlers.Register(name, std::move(handler));
}

}  // namespace kestova::server
