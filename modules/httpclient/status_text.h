// The standard reason phrase of an HTTP status code, for messages that name
// a status whatever the answer's own status line said (HTTP/2 has none).
//
//   httpclient::StatusText(404) == "Not Found"
//   httpclient::StatusCodeText(404) == "404 Not Found"
#pragma once

#include <string>
#include <string_view>

namespace kestova::httpclient {

// "" for a code without a standard phrase.
std::string_view StatusText(int code);
// The code, a blank and its phrase: "404 Not Found"; the code alone when it
// has no phrase.
std::string StatusCodeText(int code);

}  // namespace kestova::httpclient
