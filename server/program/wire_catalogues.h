// Wiring of the catalogues (output templates, translation tables) into the
// server program.
#pragma once

namespace kestova::server {

class HandlerRegistry;
class Server;

// The handlers of the template, template-helper and translation routes.
void CatalogueHandlers(HandlerRegistry& handlers, Server& srv);

}  // namespace kestova::server
