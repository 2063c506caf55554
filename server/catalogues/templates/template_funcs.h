// The functions that output templates may call beside the engine's own:
// translation through the translation tables, text functions, date
// formatting, emptiness tests and integer arithmetic (23 names).
//
//   templateengine::Template t("output", server::getTemplateFuncMap(*srv.DB, srv.Logger.get()),
//                              templateengine::MissingKey::kZero);
//   if (auto st = t.Parse(stored.Content); !st.ok()) ...   // names known at parse time
//
// The map is built over the system database its translate functions read
// (the running server's, or a test's), which, like the logger and the clock,
// must outlive every template that holds the map. Tables are read anew on
// every call: nothing is cached. The functions never fail a rendering; a
// value of the wrong kind is the engine's execution error, and so is a
// result past the render's memory budget or a call past its run time
// (templateengine/budget.h), which the text functions check before and
// while they build.
#pragma once

#include <optional>
#include <string_view>

#include "lib/time.h"
#include "server/catalogues/templateengine/template.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

class tSystemDatabase;

// A new map on every call. `logger` may be null (nothing is logged); `now`
// reads `clock`.
templateengine::FuncMap getTemplateFuncMap(const tSystemDatabase& db, logging::Logger* logger,
                                           const lib::Clock& clock = lib::SystemClock());

// The point in time of a text in the first of the five forms that fits it
// whole: RFC 3339 with a zone (its offset kept), then, read as UTC,
// 2006-01-02, 2006-01-02T15:04:05 (fraction allowed), 02.01.2006 and
// 01/02/2006; none when no form fits or the date does not exist.
std::optional<lib::Time> parseDateText(std::string_view text);

}  // namespace kestova::server
