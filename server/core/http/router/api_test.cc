/*
 * Sends requests through in-process routers and compares status, body and log text with exact
 * expected strings; helpers such as the UUID check, the origin check and the rate limiter are also
 * called directly. APITest::Run builds a fresh router for each request, while the fixture's logs
 * collect over the whole test, so log checks search for a substring. The limiter tests move a fake
 * clock instead of waiting. MiddlewareTest keeps one router with request log, recovery and
 * statistics stacked in that order. The multipart tests feed one body whole and in small pieces
 * and expect the same form from both.
 */
#include "server/core/http/router/api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "lib/record_builder.h"
#include "server/core/transport/listener/network_stats.h"
#include "server/core/http/router/guards.h"
#include "server/core/http/router/multipart.h"
#include "server/core/http/router/request_origin.h"
#include "server/core/http/router/router_test_util.h"

namespace kestova::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Headers;
using testing::Reply;
using testing::Serve;

// Upper case, so a guard that changed the letter case on the way would show in the echoed reply.
constexpr std::string_view kUUID = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";

// A router whose one route runs `steps` (guards, then a handler that
// answers "reached" unless a step replied).
class APITest : public ::testing::Test {
 protected:
  Reply Run(HandlerChain steps, const std::string& method = "POST", const std::string& target = "/r",
            const Headers& headers = {}, const std::string& body = "") {
    // A new router per call means that no route of an earlier Run is left over; it still writes to
    // the shared logs_.
    HTTPRouter r(logs_.env());
    // Ends the chain. The Written() test keeps the reply of a step that has already answered, so a
    // body starting with "reached" shows that the steps before it let the request pass.
    steps.push_back([](Request& req, Response& res) {
      if (!res.Written()) res.Write(200, "text/plain", "reached " + req.Param("uuid"));
    });
    // Routes are registered without the query: "/r?q=1" gives "/r". With no "?" find returns npos
    // and the whole target is kept.
    std::string pattern = target.substr(0, target.find('?'));
    // "/r/x" is registered as "/r/:uuid", which makes "x" the value of the parameter uuid.
    if (pattern.rfind("/r/", 0) == 0) pattern = "/r/:uuid";
    EXPECT_TRUE(r.Handle(method, pattern, std::move(steps)).ok());
    return Serve(r, method, target, headers, body);
  }

  // Shared by the Run calls of one test. GoogleTest builds a new fixture for each test, so lines
  // do not carry over from one test to another.
  testing::FileLogs logs_;
};

TEST_F(APITest, RespondersReplyAndLogOnce) {
  struct Case {
    HandlerFunc respond;
    int status;
    std::string body;
    std::string log;
  } cases[] = {
      {[](Request& q, Response& s) { respondError(q, s, 502, lib::Error("upstream <down>"), "proxy & more"); }, 502,
       R"({"status":"error","error":"proxy \u0026 more"})", "[ERROR] API Error [POST /r]: upstream <down>"},
      {[](Request& q, Response& s) { respondError(q, s, 500, lib::Error("cause only"), ""); }, 500,
       R"({"status":"error","error":"cause only"})", "[ERROR] API Error [POST /r]: cause only"},
      {[](Request& q, Response& s) { respondError(q, s, 500, std::nullopt, ""); }, 500,
       R"({"status":"error","error":"unknown error"})", "[ERROR] API Error [POST /r]: unknown error"},
      // A refusal of what the client sent is a warning.
      {[](Request& q, Response& s) { respondError(q, s, 413, lib::Error("body of 2048 bytes"), "too large"); }, 413,
       R"({"status":"error","error":"too large"})", "[WARNING] API Error [POST /r]: body of 2048 bytes"},
      {[](Request& q, Response& s) { respondBadRequest(q, s, "Zpráva <b>"); }, 400,
       R"({"status":"error","error":"Zpráva \u003cb\u003e"})", "[WARNING] Bad Request [POST /r]: Zpráva <b>"},
      {[](Request& q, Response& s) { respondNotFound(q, s, "stoplist"); }, 404,
       R"({"status":"error","error":"stoplist not found"})", "[INFO] Not Found [POST /r]: stoplist not found"},
      {[](Request& q, Response& s) { respondInternalError(q, s, lib::Error("disk full")); }, 500,
       R"({"status":"error","error":"Internal server error"})", "[ERROR] Internal Error [POST /r]: disk full"},
  };
  for (auto& c : cases) {
    // The target has a query but the expected lines say "[POST /r]": the responders log the path
    // alone.
    Reply r = Run({c.respond}, "POST", "/r?q=1");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    // Searches the log collected so far. The expected texts of the rows all differ, so a line from
    // an earlier row cannot satisfy a later one.
    EXPECT_THAT(logs_.appText(), HasSubstr(c.log));
  }
  // Error is left empty here and its key is missing from the text; the array shows numbers and
  // strings side by side in Data.
  EXPECT_EQ(APIResponse({.Status = "success", .Message = "ok", .Data = json::Value(json::Value::Array{1, "a"})}).ToJSON(),
            R"({"status":"success","message":"ok","data":[1,"a"]})");
}

// A described record with field rules: Describe() ties the members to their JSON keys, and having
// Validate() makes it a ValidatedRecord, so bindJSON runs the rule after decoding.
struct LoginBody {
  std::string User;
  std::string Password;
  static const lib::RecordInfo& Describe();
  // A missing key and an empty string end alike: {"password":"x"} leaves User empty and gives
  // "user is required".
  lib::Status Validate() const { return User.empty() ? lib::Error("user is required") : lib::Status(); }
};

const lib::RecordInfo& LoginBody::Describe() {
  using Self = LoginBody;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; C++ makes this initialization thread-safe.
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("LoginBody")
                                          .KESTOVA_FIELD(User, "user", kAlways)
                                          .KESTOVA_FIELD(Password, "password", kAlways)
                                          .Build();
  return info;
}

TEST_F(APITest, BindJSONDecodesValidatesAndRefuses) {
  // The LoginBody target selects the template overload of bindJSON, which parses through the
  // json::Value one first. On false nothing is written here, since the 400 is already there.
  HandlerFunc bind = [](Request& q, Response& s) {
    LoginBody got;
    if (bindJSON(q, s, got)) s.Write(200, "text/plain", "bound " + got.User);
  };
  // The key "extra" has no field in the record and is ignored.
  EXPECT_EQ(Run({bind}, "POST", "/r", {}, R"({"user":"admin","password":"x","extra":1})").body, "bound admin");

  // The rows fail one stage later each time: empty body, cut-off JSON, a number where text is
  // wanted, and last the record's own rule. An empty logged text checks the prefix of the line and
  // leaves the wording after it open.
  struct Case {
    std::string body, logged;
  } failures[] = {
      {"", "EOF"},
      {"{\"user\":", ""},
      {R"({"user":5})", ""},
      {R"({"password":"x"})", "user is required"},
  };
  for (const auto& c : failures) {
    Reply r = Run({bind}, "POST", "/r", {}, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    // One body for all four causes: the client is not told which stage failed, the log is.
    EXPECT_EQ(r.body, R"({"status":"error","error":"invalid request format"})") << c.body;
    EXPECT_THAT(logs_.appText(), HasSubstr("[WARNING] JSON binding failed [POST /r]: " + c.logged));
  }
  // The second line of the pair: bindJSONFailed logs the cause, then respondBadRequest logs what
  // the client was told.
  EXPECT_THAT(logs_.appText(), HasSubstr("[WARNING] Bad Request [POST /r]: invalid request format"));
}

TEST_F(APITest, UUIDChecks) {
  EXPECT_TRUE(ValidateUUID(kUUID));
  EXPECT_TRUE(ValidateUUID("3f2504e0-4f89-11d3-9a0c-0305e82c3301"));
  // Five of these fail on length alone, with 38, 35, 32, 37 and 41 characters. The one that ends
  // in "G" has the right 36 and gets as far as the digit test.
  for (std::string_view bad : {"{3F2504E0-4F89-11D3-9A0C-0305E82C3301}", "3F2504E0-4F89-11D3-9A0C-0305E82C330",
                               "3F2504E04F8911D39A0C0305E82C3301", " 3F2504E0-4F89-11D3-9A0C-0305E82C3301",
                               "3F2504E0-4F89-11D3-9A0C-0305E82C330G", "urn:uuid:3F2504E0-4F89-11D3-9A0C-0305E82C"}) {
    EXPECT_FALSE(ValidateUUID(bad)) << bad;
  }

  // The guard passes the text on unchanged.
  EXPECT_EQ(Run({ValidateUUIDParam("uuid")}, "GET", "/r/" + std::string(kUUID)).body,
            "reached " + std::string(kUUID));
  // %7B and %7D are the escaped braces. ValidateUUIDParam, the guard, has texts of its own; it is
  // not the validateUUIDParam helper checked further down, which differs in the first letter.
  Reply braces = Run({ValidateUUIDParam("uuid")}, "GET", "/r/%7B" + std::string(kUUID) + "%7D");
  EXPECT_EQ(braces.status, 400);
  EXPECT_EQ(braces.body, R"({"status":"error","error":"invalid format uuid"})");
  // The route "/r" declares no parameter, so the guard answers with its text for a missing value
  // instead of the one for a bad format.
  Reply missing = Run({ValidateUUIDParam("uuid")}, "GET", "/r");
  EXPECT_EQ(missing.body, R"({"status":"error","error":"uuid is a required parameter"})");

  HandlerFunc handler_check = [](Request& q, Response& s) {
    std::string id;
    if (validateUUIDParam(q, s, "id", id)) s.Write(200, "", "id " + id);
  };
  // The route names its parameter uuid while the handler asks for id. The helper has one text for
  // a missing and a malformed value, so the reply names id either way.
  EXPECT_EQ(Run({handler_check}, "GET", "/r/x").body,
            R"({"status":"error","error":"id is required and must be a valid UUID"})");
}

TEST_F(APITest, ContentTypeGuards) {
  // json and multipart say which of the two guards lets the header pass. Blanks around the type
  // and well-formed parameters do no harm; a parameter without a value, an unclosed quote, a comma
  // list or a longer subtype is refused. "Application/JSON" fails and "Multipart/Form-Data"
  // passes, so letter case counts for the first guard and not for the second.
  struct Case {
    std::string contentType;
    bool json, multipart;
  } cases[] = {
      {"application/json", true, false},
      {"application/json; charset=utf-8", true, false},
      {"application/json;charset=\"utf-8\"", true, false},
      {"  application/json ; charset=utf-8 ; profile=x ", true, false},
      {"text/plain; x=application/json", false, false},
      {"text/plain; charset=application/json", false, false},
      {"application/json-patch+json", false, false},
      {"application/jsonx", false, false},
      {"xapplication/json", false, false},
      {"application/json, text/plain", false, false},
      {"application/json; charset", false, false},
      {"application/json; charset=\"utf-8", false, false},
      {"application/json text/plain", false, false},
      {"application/", false, false},
      {"Application/JSON", false, false},
      {"text/json", false, false},
      {"", false, false},
      {"multipart/form-data; boundary=x", false, true},
      {"Multipart/Form-Data; boundary=x", false, true},
      {"multipart/mixed; boundary=x", false, false},
  };
  for (const auto& c : cases) {
    Headers h;
    // The empty row sends no Content-Type header at all, rather than one with an empty value.
    if (!c.contentType.empty()) h.push_back({"Content-Type", c.contentType});
    Reply j = Run({ValidateJSONContentType()}, "POST", "/r", h);
    // A header that passes reaches the closing handler of Run and gives 200; any other status
    // counts as refused, and the body check below then pins the reason.
    EXPECT_EQ(j.status == 200, c.json) << c.contentType;
    if (!c.json) {
      EXPECT_EQ(j.body, R"({"status":"error","error":"Content-Type must be application/json"})");
    }
    Reply m = Run({ValidateMultipartFormContentType()}, "POST", "/r", h);
    EXPECT_EQ(m.status == 200, c.multipart) << c.contentType;
    if (!c.multipart) {
      EXPECT_EQ(m.body, R"({"status":"error","error":"Content-Type must be multipart/form-data"})");
    }
  }
}

TEST(MediaTypeTest, ParametersAreReadAndMalformedTextsRefused) {
  // Inside the quotes the backslash escapes the hyphen, so the value read is utf-8. The name
  // "Charset" comes out in lower case, and the blank before the first semicolon is dropped.
  auto mt = ParseMediaType("application/json ; Charset=\"utf\\-8\"; q=1");
  ASSERT_TRUE(mt.has_value());
  EXPECT_EQ(mt->type, "application");
  EXPECT_EQ(mt->subtype, "json");
  ASSERT_EQ(mt->params.size(), 2u);
  // Parameters keep the order of the text, so they can be checked by index.
  EXPECT_EQ(mt->params[0], (std::pair<std::string, std::string>("charset", "utf-8")));
  EXPECT_EQ(mt->params[1], (std::pair<std::string, std::string>("q", "1")));
  // Missing type or subtype, a second slash, an empty parameter name or value, an unclosed quote,
  // a control character inside quotes, and text left over after a complete token.
  for (const char* bad : {"", "/", "json", "application/", "/json", "a/b/c", "a/b;=x", "a/b;c=", "a/b;c=\"x",
                          "a/b;c=\"\x01\"", "a/b c", "a/b,c/d", "a/b;c=d e"}) {
    EXPECT_FALSE(ParseMediaType(bad).has_value()) << bad;
  }
}

TEST(OriginTest, OwnOriginIsSchemeHostAndPort) {
  struct Case {
    const char* origin;
    const char* host;
    bool tls;
    bool own;
  } cases[] = {
      {"http://127.0.0.1:51201", "127.0.0.1:51201", false, true},
      {"HTTP://Admin.Example:51201", "admin.example:51201", false, true},
      {"https://admin.example", "admin.example:443", true, true},
      {"https://admin.example:443", "admin.example", true, true},
      {"http://admin.example", "admin.example", false, true},
      {"http://[::1]:51201", "[::1]:51201", false, true},
      {"http://[::1]:51201", "[::1]:51202", false, false},
      {"http://127.0.0.1:51202", "127.0.0.1:51201", false, false},
      {"https://127.0.0.1:51201", "127.0.0.1:51201", false, false},
      {"http://127.0.0.1:51201", "127.0.0.1:51201", true, false},
      {"http://admin.example.evil:51201", "admin.example:51201", false, false},
      {"http://admin.example:51201/", "admin.example:51201", false, false},
      {"http://user@admin.example:51201", "admin.example:51201", false, false},
      {"http://admin.example:051201", "admin.example:51201", false, false},
      {"http://admin.example:0", "admin.example:0", false, false},
      {"null", "admin.example", false, false},
      {"file://", "admin.example", false, false},
      {"ftp://admin.example", "admin.example", false, false},
      {"http://", "", false, false},
      {"http://admin.example", "", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsOwnOrigin(c.origin, c.host, c.tls), c.own) << c.origin << " for " << c.host << (c.tls ? " (tls)" : "");
  }
  // The parsed host keeps its brackets and has its hex digits in lower case; the port, absent from
  // the text, is filled in from the scheme.
  auto o = ParseOrigin("https://[2001:DB8::1]");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->host, "[2001:db8::1]");
  EXPECT_EQ(o->port, 443);
}

TEST_F(APITest, RequestSizeGuard) {
  // The limit is inclusive: 1024 bytes pass a limit of 1024, and one byte more gives 413 below.
  const std::string exact(1024, 'x');
  EXPECT_EQ(Run({ValidateRequestSize(1024)}, "POST", "/r", {}, exact).status, 200);

  Reply over = Run({ValidateRequestSize(1024)}, "POST", "/api/login", {}, exact + "x");
  EXPECT_EQ(over.status, 413);
  // The client sees the limit as a rounded text, 1024 as "1 KB", while the log line has the exact
  // number of bytes.
  EXPECT_EQ(over.body, R"j({"status":"error","error":"request is too large (max 1 KB)"})j");
  EXPECT_THAT(logs_.appText(), HasSubstr("[WARNING] API Error [POST /api/login]: request body exceeds 1024 bytes"));

  // A body without a declared length gets past the guard and fails where it is read.
  HandlerFunc bind = [](Request& q, Response& s) {
    json::Value v;
    if (bindJSON(q, s, v)) s.Write(200, "", "bound");
  };
  // 2000 letters and 8 bytes of JSON around them make 2008 bytes, well over the limit of 1024.
  const std::string big = "{\"a\":\"" + std::string(2000, 'x') + "\"}";
  Reply chunked = Run({ValidateRequestSize(1024), bind}, "POST", "/r", {{"Transfer-Encoding", "chunked"}}, big);
  // 400 and not 413: the failure comes out of reading the body within bindJSON, which answers in
  // its usual way and leaves the real cause to the log.
  EXPECT_EQ(chunked.status, 400);
  EXPECT_THAT(logs_.appText(), HasSubstr("JSON binding failed [POST /r]: http: request body too large"));
  // A limit of 0 switches the check off: the same 2008 bytes now bind.
  EXPECT_EQ(Run({ValidateRequestSize(0), bind}, "POST", "/r", {{"Transfer-Encoding", "chunked"}}, big).body, "bound");
}

TEST(FormatByteLimitTest, BinaryMultiplesTruncated) {
  // The values sit on both sides of the unit borders: 1023 and 1024, 1048575 and 1048576. 11010048
  // is 10.5 times 1048576 and gives "10 MB", which shows that the rest is cut and not rounded.
  struct Case {
    std::int64_t n;
    std::string text;
  } cases[] = {{0, "0 B"},          {1023, "1023 B"},        {1024, "1 KB"},         {65536, "64 KB"},
               {1048575, "1023 KB"}, {1048576, "1 MB"},      {11010048, "10 MB"},    {53477376, "51 MB"},
               {526385152, "502 MB"}, {1073741824, "1 GB"}, {3221225472, "3 GB"}};
  for (const auto& c : cases) EXPECT_EQ(formatByteLimit(c.n), c.text) << c.n;
}

TEST_F(APITest, AttachmentFilenameHeader) {
  // header is the whole expected value, used the name handed back to the caller. In the first row
  // "á" is two bytes in UTF-8 and becomes %C3%A1, and the blank becomes %20. The path
  // "logs/app.log" is cut to its last part, and "con.txt" is refused, so its fallback is taken.
  struct Case {
    std::string name, fallback, header, used;
  } cases[] = {
      {"zpráva 1.txt", "x.bin", "attachment; filename=\"zpráva 1.txt\"; filename*=UTF-8''zpr%C3%A1va%201.txt",
       "zpráva 1.txt"},
      {"report.zip", "x.bin", "attachment; filename=\"report.zip\"", "report.zip"},
      {"logs/app.log", "x.bin", "attachment; filename=\"app.log\"", "app.log"},
      {"a$&+=@~_-.b", "x.bin", "attachment; filename=\"a$&+=@~_-.b\"", "a$&+=@~_-.b"},
      {"a;b,c", "x.bin", "attachment; filename=\"a;b,c\"; filename*=UTF-8''a%3Bb%2Cc", "a;b,c"},
      {"con.txt", "backup.zip", "attachment; filename=\"backup.zip\"", "backup.zip"},
      {"bad\r\nname", "a\"b", "attachment; filename=\"a\"b\"; filename*=UTF-8''a%22b", "a\"b"},
  };
  for (const auto& c : cases) {
    std::string used;
    // The handler sets the header and writes no reply; the closing handler of Run then sends the
    // 200 that carries it. The captured references hold because the request is served before Run
    // returns.
    Reply r = Run({[&](Request& q, Response& s) { used = setAttachmentFilenameHeader(q, s, c.name, c.fallback); }});
    EXPECT_EQ(r.header("Content-Disposition"), c.header) << c.name;
    EXPECT_EQ(used, c.used) << c.name;
  }
  // The rejected name is logged quoted and with the reason, so the log tells why a download got
  // another name.
  EXPECT_THAT(logs_.appText(), HasSubstr("[WARNING] Attachment filename rejected: \"con.txt\" "
                                         "(filename is a Windows reserved name: con), using fallback"));
  EXPECT_THAT(logs_.appText(), HasSubstr("[ERROR] Fallback filename also invalid: \"a\\\"b\" "
                                         "(filename contains invalid characters)"));
}

TEST(EscapePathSegmentTest, TheKeptSetAndUpperCaseEscapes) {
  // The complete kept set with the ends of each letter and digit range, unchanged.
  EXPECT_EQ(EscapePathSegment("AZaz09-_.~$&+:=@"), "AZaz09-_.~$&+:=@");
  // Eleven bytes in, eleven escapes out. "%" is escaped as well, so text that already looks
  // escaped is encoded once more instead of passing as it is.
  EXPECT_EQ(EscapePathSegment(" /;,?#%\"'\\\x7f"), "%20%2F%3B%2C%3F%23%25%22%27%5C%7F");
  // Works byte by byte: this letter is C5 BE in UTF-8 and gives two escapes.
  EXPECT_EQ(EscapePathSegment("ž"), "%C5%BE");
}

TEST(ResponseHeaderTest, LineBreaksInValuesBecomeBlanks) {
  HTTPRouter r{RequestEnv{}};
  ASSERT_TRUE(r.Handle("GET", "/h", {[](Request&, Response& res) {
                 // The carriage return and the line feed each become one blank, hence the two
                 // blanks expected below. The rest stays part of the X-Name value and starts no
                 // header of its own.
                 res.SetHeader("X-Name", "a\r\nSet-Cookie: evil=1");
               }}).ok());
  Reply reply = Serve(r, "GET", "/h");
  EXPECT_EQ(reply.header("X-Name"), "a  Set-Cookie: evil=1");
  EXPECT_FALSE(reply.has("Set-Cookie"));
}

// ---------------------------------------------------------------------------
// The login rate limiter

class RateLimiterTest : public ::testing::Test {
 protected:
  // Members are initialized in the order of declaration: clock_ starts from start_, and limiter_
  // gets the address of clock_. Keep this order.
  lib::Time start_ = lib::Time::DateLocal(2025, 3, 1, 10, 0, 0);
  lib::FakeClock clock_{start_};
  ipRateLimiter limiter_{kLoginRateWindow, &clock_};
};

TEST_F(RateLimiterTest, FixedWindowFromTheFirstCountedAttempt) {
  // Attempts fall at 0, 100, 200, 300 and 400 ms; the last Advance leaves the clock at 500 ms.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(limiter_.Check("192.0.2.1", 5).allowed) << i;
    clock_.Advance(std::chrono::milliseconds(100));
  }
  auto sixth = limiter_.Check("192.0.2.1", 5);  // 0.5 s after the first
  EXPECT_FALSE(sixth.allowed);
  // The window is 900 s long and runs from the first attempt: 900 - 0.5 = 899.5, cut to 899.
  EXPECT_EQ(sixth.retryAfterSeconds, 899);
  EXPECT_TRUE(limiter_.Check("192.0.2.2", 5).allowed);  // other addresses have their own window

  clock_.Set(start_.Add(std::chrono::minutes(10)));
  // Ten minutes in, 300 s of the 900 are left, so the refused sixth attempt has not restarted the
  // window.
  EXPECT_EQ(limiter_.Check("192.0.2.1", 5).retryAfterSeconds, 300);
  clock_.Set(start_.Add(std::chrono::milliseconds(14 * 60 * 1000 + 59500)));
  // At 14 min 59.5 s half a second remains and is cut to 0. A wait of 0 therefore does not mean
  // that the window is over.
  EXPECT_EQ(limiter_.Check("192.0.2.1", 5).retryAfterSeconds, 0);
  // Exactly one window after the first attempt still belongs to the old window.
  clock_.Set(start_.Add(kLoginRateWindow));
  EXPECT_FALSE(limiter_.Check("192.0.2.1", 5).allowed);
  // One nanosecond past the window is enough to start a new one.
  clock_.Set(start_.Add(kLoginRateWindow + std::chrono::nanoseconds(1)));
  EXPECT_TRUE(limiter_.Check("192.0.2.1", 5).allowed);
}

TEST_F(RateLimiterTest, LimitsShareOneCountAndResetClears) {
  // Three login attempts use up the support-login-id route's three.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter_.Check("198.51.100.7", 5).allowed);
  // The limit comes with the call and is compared with the count kept for the address: three
  // attempts counted under a limit of 5 leave nothing under a limit of 3, yet the next call with 5
  // passes.
  EXPECT_FALSE(limiter_.Check("198.51.100.7", 3).allowed);
  EXPECT_TRUE(limiter_.Check("198.51.100.7", 5).allowed);
  // After a reset the address has its full three attempts again without the clock having moved.
  limiter_.Reset("198.51.100.7");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter_.Check("198.51.100.7", 3).allowed);
}

TEST_F(RateLimiterTest, CleanupDropsOnlyPassedWindows) {
  limiter_.Check("a", 5);
  clock_.Advance(std::chrono::minutes(10));
  limiter_.Check("b", 5);
  // Now at 16 minutes: the window of "a" ended at 15, while that of "b", opened at 10, runs until
  // 25.
  clock_.Advance(std::chrono::minutes(6));
  // CleanupExpired returns how many entries it dropped; the second call finds nothing left to
  // drop.
  EXPECT_EQ(limiter_.CleanupExpired(), 1);
  EXPECT_EQ(limiter_.CleanupExpired(), 0);
  // "b" keeps its count.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(limiter_.Check("b", 5).allowed);
  // The sixth attempt of "b": one before the cleanup and four after it have used up its five.
  EXPECT_FALSE(limiter_.Check("b", 5).allowed);
}

TEST_F(RateLimiterTest, ParallelAttemptsNeverPassTheLimit) {
  // Atomic because eight threads add to it at the same time.
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // 8 threads with 50 tries each make 400 attempts. The clock stands still, so they share one
      // window and exactly 5 may pass, whatever the order of the threads.
      for (int i = 0; i < 50; ++i) {
        if (limiter_.Check("203.0.113.5", 5).allowed) ++passed;
      }
    });
  }
  // Joined before the count is read, and before the locals the threads hold by reference go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 5);
}

TEST(RateLimitTextTest, WaitTexts) {
  // 899 = 14 * 60 + 59. The text drops the seconds when they are zero, as with 120, and drops the
  // minutes below one minute; a wait of 0 still names the seconds.
  EXPECT_EQ(RateLimitText(899), "Příliš mnoho pokusů o přihlášení. Zkuste to prosím znovu za 14 minut a 59 sekund.");
  EXPECT_EQ(RateLimitText(120), "Příliš mnoho pokusů o přihlášení. Zkuste to prosím znovu za 2 minut.");
  EXPECT_EQ(RateLimitText(42), "Příliš mnoho pokusů o přihlášení. Zkuste to prosím znovu za 42 sekund.");
  EXPECT_EQ(RateLimitText(0), "Příliš mnoho pokusů o přihlášení. Zkuste to prosím znovu za 0 sekund.");
}

TEST_F(APITest, RateLimitGuardReplies429AndLogsNothing) {
  lib::FakeClock clock(lib::Time::DateLocal(2025, 3, 1, 10, 0, 0));
  ipRateLimiter limiter(kLoginRateWindow, &clock);
  // The limiter lives outside Run, so its count goes on although each call builds a new router.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Run({RateLimitByIP(3, limiter)}).status, 200);
  // One second into the window leaves 899 of its 900 s, the 14 minutes and 59 seconds of the text.
  clock.Advance(std::chrono::seconds(1));
  Reply r = Run({RateLimitByIP(3, limiter)});
  EXPECT_EQ(r.status, 429);
  // A bare error object without the "status" key. The wait is given twice, as text for people and
  // as a number in retryAfter.
  EXPECT_EQ(r.body,
            "{\"error\":\"Příliš mnoho pokusů o přihlášení. Zkuste to prosím znovu za 14 minut a 59 sekund.\","
            "\"retryAfter\":899}");
  // The wait is in the body alone; no header repeats it.
  EXPECT_FALSE(r.has("Retry-After"));
  // Covers the whole test, the three passed requests as well as the refused one.
  EXPECT_EQ(logs_.appText(), "");
}

TEST_F(APITest, ManagerGuards) {
  // The guard takes a function that tells whether the manager is there, and false gives a 500. The
  // client gets the general text, and the name of the missing manager goes to the log.
  Reply missing = Run({RequireManualStoplistManager([] { return false; })});
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, R"({"status":"error","error":"Internal server error"})");
  EXPECT_THAT(logs_.appText(), HasSubstr("Internal Error [POST /r]: manual stoplist manager not initialized"));
  // An empty function counts as a missing manager instead of being called.
  EXPECT_EQ(Run({RequireAddressDBManager(nullptr)}).status, 500);
  EXPECT_THAT(logs_.appText(), HasSubstr("Internal Error [POST /r]: address database manager not initialized"));
  EXPECT_EQ(Run({RequireAddressDBManager([] { return true; })}).status, 200);
}

// ---------------------------------------------------------------------------
// Request log, recovery and statistics

class MiddlewareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The request log comes ahead of recovery, so it still sees the 500 that a fault is turned
    // into; the fault test expects that line.
    router_.Use(RequestLogMiddleware());
    router_.Use(RecoveryMiddleware());
    router_.Use(StatisticsMiddleware(&stats_));
    auto status = [](int code) {
      // Captures the code by copy, because the handler outlives this call.
      return [code](Request&, Response& res) { res.Write(code, "text/plain", "x"); };
    };
    for (int code : {101, 204, 302, 404, 503}) {
      // A fatal assertion in SetUp keeps the test body from running, so a route that failed to
      // register is reported here and not as a wrong status later.
      ASSERT_TRUE(router_.Handle("GET", "/s/" + std::to_string(code), {status(code)}).ok());
    }
    ASSERT_TRUE(router_.Handle("GET", "/ws", {status(401)}).ok());
    // Writes a complete 200 reply before it throws, so the test can tell whether anything of it
    // survives.
    ASSERT_TRUE(router_.Handle("GET", "/fault", {[](Request&, Response& res) {
                   res.Write(200, "text/plain", "half");
                   throw std::runtime_error("boom");
                 }}).ok());
    ASSERT_TRUE(router_.Handle("GET", "/errors", {[](Request& req, Response& res) {
                   req.AddError(lib::Error("first"));
                   req.AddError(lib::Error("second"));
                   res.Write(500, "text/plain", "x");
                 }}).ok());
  }

  testing::FileLogs logs_;
  // logs_ and stats_ are declared before router_, which is built from the one and given a pointer
  // to the other; members are destroyed in reverse order, so the router goes first.
  NetworkStats stats_;
  HTTPRouter router_{logs_.env()};
};

TEST_F(MiddlewareTest, RequestLogLineAndLevelByStatus) {
  Serve(router_, "GET", "/s/101");
  Serve(router_, "GET", "/s/204");
  // The forwarded address must not show up in the log: the line names the peer of the connection.
  Serve(router_, "GET", "/s/302?a=1&b=%20", {{"X-Forwarded-For", "203.0.113.1"}});
  Serve(router_, "GET", "/s/404", {}, "", "[::1]:4000");
  Serve(router_, "GET", "/s/503");
  Serve(router_, "GET", "/ws");
  const std::string log = logs_.httpText();
  // The level follows the status: 101 at DEBUG, 204 at INFO, 404 at WARNING, 503 at ERROR. The
  // time taken varies from run to run, so the pattern accepts a number with one of four units.
  EXPECT_THAT(log, ::testing::ContainsRegex(R"(\[DEBUG\] GET /s/101 - 101 - [0-9.]+(ns|µs|ms|s) - 127\.0\.0\.1)"));
  EXPECT_THAT(log, ::testing::ContainsRegex(R"(\[INFO\] GET /s/204 - 204 - [0-9.]+(ns|µs|ms|s) - 127\.0\.0\.1)"));
  // The query is logged as it was sent, with "%20" left undecoded.
  EXPECT_THAT(log, HasSubstr("] GET /s/302?a=1&b=%20 - 302 - "));
  // The peer "[::1]:4000" is logged without brackets and port.
  EXPECT_THAT(log, ::testing::ContainsRegex(R"(\[WARNING\] GET /s/404 - 404 - \S+ - ::1)"));
  EXPECT_THAT(log, ::testing::ContainsRegex(R"(\[ERROR\] GET /s/503 - 503 - )"));
  // "/ws" answered 401 and would otherwise be a warning; its path is left out of the request log.
  EXPECT_THAT(log, Not(HasSubstr("/ws")));
  EXPECT_THAT(log, Not(HasSubstr("203.0.113.1")));
  // Every request is counted, "/ws" too.
  auto snap = stats_.GetSnapshot();
  EXPECT_EQ(snap.TotalHTTPRequests, 6);
  EXPECT_EQ(snap.TotalRequests, 6);
}

TEST_F(MiddlewareTest, RequestLogHidesPasswordParameters) {
  // "password" occurs twice, once with an escape in its value, next to "passwords", which is
  // another name and stays readable.
  Serve(router_, "GET", "/s/204?content=cert-key&password=s%20ecret&format=pem&password=two&passwords=x");
  const std::string log = logs_.httpText();
  EXPECT_THAT(log, HasSubstr("] GET /s/204?content=cert-key&password=***&format=pem&password=***&passwords=x - 204 - "));
  // Looks for "ecret" because that part would be there whether the value was logged raw as
  // "s%20ecret" or decoded.
  EXPECT_THAT(log, Not(HasSubstr("ecret")));
  EXPECT_THAT(log, Not(HasSubstr("two")));
}

TEST(MaskQueryPasswordsTest, OnlyParametersNamedPassword) {
  // The name must match in full and in letter case, and "password" as a value is left alone. A
  // bare "password" gains "=***", and empty pieces between "&" signs are kept, so the rest of the
  // query reads as it was sent.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"password=x", "password=***"},
      {"password", "password=***"},
      {"password=", "password=***"},
      {"a=1&password=x&b=2", "a=1&password=***&b=2"},
      {"oldpassword=x&Password=y", "oldpassword=x&Password=y"},
      {"a=password", "a=password"},
      {"&&password=x&", "&&password=***&"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MaskQueryPasswords(in), want) << in;
}

TEST_F(MiddlewareTest, ErrorsAttachedToA5xxReplyAreLogged) {
  Serve(router_, "GET", "/errors");
  // The line breaks between the errors are logged as a backslash and an "n", which keeps the entry
  // on one line.
  EXPECT_THAT(logs_.httpText(), HasSubstr(" - errors: Error #01: first\\nError #02: second\\n"));
}

TEST_F(MiddlewareTest, FaultGives500AndTheServerGoesOn) {
  Reply r = Serve(router_, "GET", "/fault");
  // The handler had already written 200 with "half"; both the status and the body are replaced by
  // the bare error object.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"Internal server error"})");
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  const std::string log = logs_.httpText();
  // The exception's text goes to the log and not to the client.
  EXPECT_THAT(log, HasSubstr("[ERROR] Panic recovered: boom - path=/fault method=GET client=127.0.0.1"));
  EXPECT_THAT(log, ::testing::ContainsRegex(R"(\[ERROR\] GET /fault - 500 - )"));
  // The same router answers the next request normally after the fault.
  EXPECT_EQ(Serve(router_, "GET", "/s/204").status, 204);
}

// ---------------------------------------------------------------------------
// Multipart bodies

TEST(MultipartTest, FilesBeyondTheMemoryBudgetGoToTemporaryFiles) {
  testutil::TempDir tmp;
  // Two files under one field name and one plain value. The second file's content starts with the
  // delimiter's text but goes on differently, and its name has a semicolon and escaped quotes.
  const std::string body =
      "preamble\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"deviceId\"\r\n\r\n"
      "PC1\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"report\"; filename=\"a.zip\"\r\n"
      "Content-Type: application/zip\r\n\r\n"
      "0123456789\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"report\"; filename=\"b;\\\"q\\\".zip\"\r\n\r\n"
      "--XyZ-not-a-boundary\r\nabcdefghijklmnop\r\n"
      "--XyZ--\r\n";
  // Declared outside the block, so the path can be checked after the form is gone.
  std::string spilled;
  {
    // 16 bytes may stay in memory. The first file takes 10 and leaves 6; the three bytes of
    // deviceId are not counted against them.
    auto form = ParseMultipartForm("multipart/form-data; boundary=\"XyZ\"", body, 16, tmp.path());
    ASSERT_TRUE(form.ok()) << form.error().message();
    ASSERT_NE((*form)->Value("deviceId"), nullptr);
    EXPECT_EQ(*(*form)->Value("deviceId"), "PC1");
    const auto& files = (*form)->files.at("report");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].filename, "a.zip");
    EXPECT_EQ(files[0].contentType, "application/zip");
    EXPECT_EQ(files[0].content, "0123456789");
    EXPECT_TRUE(files[0].tempPath.empty());
    // The escaped quotes are read as plain ones, and the semicolon inside the quoted name does not
    // end it.
    EXPECT_EQ(files[1].filename, "b;\"q\".zip");
    ASSERT_FALSE(files[1].tempPath.empty());  // 38 bytes do not fit the 6 left
    spilled = files[1].tempPath;
    auto content = files[1].ReadAll();
    ASSERT_TRUE(content.ok());
    // A line counts as a delimiter when nothing foreign follows the boundary. The line break ahead
    // of the real delimiter belongs to the delimiter: 20 + 2 + 16 = 38 bytes remain.
    EXPECT_EQ(*content, "--XyZ-not-a-boundary\r\nabcdefghijklmnop");
    EXPECT_EQ(files[1].size, 38);
  }
  EXPECT_EQ(testutil::FileMode(spilled), -1);  // removed with the form
}

TEST(MultipartTest, MalformedBodies) {
  EXPECT_EQ(ParseMultipartForm("application/json", "{}").error().message(),
            "request Content-Type isn't multipart/form-data");
  EXPECT_EQ(ParseMultipartForm("multipart/form-data", "x").error().message(),
            "no multipart boundary param in Content-Type");
  // The part never reaches a closing delimiter, so the form fails instead of giving a shortened
  // value.
  EXPECT_FALSE(ParseMultipartForm("multipart/form-data; boundary=b", "--b\r\nX: y\r\n\r\nno end").ok());
  EXPECT_FALSE(ParseMultipartForm("multipart/form-data; boundary=b", "nothing here").ok());
}

// A form as text: values, then files with where they are held.
std::string Describe(const MultipartForm& form) {
  std::string out;
  // Values are listed first and files after them, wherever they stood in the body.
  for (const auto& [name, list] : form.values) {
    for (const auto& v : list) out += name + "=" + v + ";";
  }
  for (const auto& [name, list] : form.files) {
    for (const auto& f : list) {
      // ReadAll serves both kinds of file, so the text differs in "mem" or "disk" and not in how
      // the content was fetched.
      auto content = f.ReadAll();
      out += name + ":" + f.filename + "(" + f.contentType + ")" + (f.tempPath.empty() ? "mem" : "disk") + "=" +
             (content.ok() ? *content : "unreadable") + ";";
    }
  }
  return out;
}

// The form read from `body` fed in pieces of `piece` bytes, or its error.
std::string ReadInPieces(std::string_view body, std::size_t piece, std::int64_t memory, const std::string& dir) {
  // The boundary is fixed to "b", so bodies passed in must use "--b" as their delimiter.
  auto reader = MultipartReader::Start("multipart/form-data; boundary=b", memory, dir);
  if (!reader.ok()) return reader.error().message();
  // piece must be above zero or the loop would not end. substr shortens the last piece by itself,
  // and an empty body feeds nothing and goes straight to Finish.
  for (std::size_t i = 0; i < body.size(); i += piece) {
    // Prefixed with "error: " like a failure in Finish, so a case expects one text wherever in the
    // body the reader notices the fault.
    if (auto st = (*reader)->Feed(body.substr(i, piece)); !st.ok()) return "error: " + st.error().message();
  }
  auto form = (*reader)->Finish();
  return form.ok() ? Describe(**form) : "error: " + form.error().message();
}

TEST(MultipartTest, APieceAtATimeReadsAsTheWholeBody) {
  testutil::TempDir tmp;
  const std::string file_part = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.bin\"\r\n"
                                "Content-Type: application/octet-stream\r\n\r\n";
  struct Case {
    std::string body, want;
  };
  const Case cases[] = {
      {"--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b--\r\n", "a=1;"},
      // Preamble, bare line feeds, blanks after a delimiter, an epilogue.
      {"junk\r\n--b-x\r\nmore\n--b \t\nContent-Disposition: form-data; name=\"a\"\n\n1\n--b--\nepilogue --b",
       "a=1;"},
      // Content that only looks like delimiters, and a carriage return of its own.
      {file_part + "\r\n--bb\r\n--b-\r\r\n\r\n--b--", "f:x.bin(application/octet-stream)disk=\r\n--bb\r\n--b-\r\r\n;"},
      // The delimiter right after the header lines: an empty part.
      {"--b\r\nContent-Disposition: form-data; name=\"e\"\r\n\r\n--b\r\n"
       "Content-Disposition: form-data; name=\"v\"\r\n\r\nx\r\n--b--",
       "e=;v=x;"},
      // Parts that are no form field are skipped.
      {"--b\r\nContent-Disposition: attachment; name=\"z\"\r\n\r\nskip\r\n--b\r\n\r\nnone\r\n--b\r\n"
       "Content-Disposition: form-data; name=\"k\"\r\n\r\nkept\r\n--b--",
       "k=kept;"},
      // Past the 8-byte budget the second file goes to disk.
      {file_part + "12345678\r\n" + file_part + "abc\r\n--b--", "f:x.bin(application/octet-stream)mem=12345678;"
                                                             "f:x.bin(application/octet-stream)disk=abc;"},
      {"--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end", "error: multipart: NextPart: EOF"},
      {"--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b", "error: multipart: NextPart: EOF"},
      {"--b\r\nbroken header\r\n\r\nx\r\n--b--", "error: multipart: malformed MIME header line: broken header"},
      {"no delimiter at all", "error: multipart: NextPart: EOF"},
      {"", "error: multipart: NextPart: EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The first size takes the whole body at once, and the 1 added keeps it above zero for the
    // empty body. Pieces of one byte split the delimiters, line breaks and headers at every
    // possible place.
    for (std::size_t piece : {c.body.size() + 1, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5},
                              std::size_t{16}}) {
      // The memory budget is 8: "12345678" fills it exactly and stays in memory, so the three
      // bytes "abc" after it go to disk. The content that looks like delimiters has 15 bytes and
      // goes to disk by itself.
      EXPECT_EQ(ReadInPieces(c.body, piece, 8, tmp.path()), c.want) << "pieces of " << piece;
    }
  }
}

TEST(MultipartTest, BudgetsHoldWhileTheBodyArrives) {
  testutil::TempDir tmp;
  // 3 MiB, more than the file budget of either call below, yet within the 10 MiB that values may
  // have on top.
  const std::string big(3 << 20, 'v');
  const std::string value = "--b\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\n" + big + "\r\n--b--";
  // Values may have the file budget and 10 MiB more.
  EXPECT_EQ(ReadInPieces(value, 64 << 10, 1 << 20, tmp.path()).size(), big.size() + 3);
  EXPECT_EQ(ReadInPieces(value, 64 << 10, 0, tmp.path()), "v=" + big + ";");
  // 11 MiB against a file budget of 0 leaves values just the 10 MiB, so this one is refused.
  const std::string huge(11 << 20, 'v');
  EXPECT_EQ(ReadInPieces("--b\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\n" + huge + "\r\n--b--",
                         64 << 10, 0, tmp.path()),
            "error: multipart: message too large");
  // A header line without end is refused once it passes 10 MiB, not held.
  EXPECT_EQ(ReadInPieces("--b\r\nX-Long: " + huge, 64 << 10, 0, tmp.path()), "error: multipart: message too large");
  // A file that cannot go to disk fails the form.
  const std::string file = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n0123456789\r\n--b--";
  // Ten bytes do not fit a budget of 4, so a temporary file is needed, and the directory named
  // here does not exist.
  EXPECT_EQ(ReadInPieces(file, 4, 4, tmp.Path("missing")),
            "error: failed to store uploaded file: create temporary file in " + tmp.Path("missing") +
                ": no such file or directory");
}

TEST_F(APITest, RequestMultipartFormRespectsTheBodyLimit) {
  const std::string body = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n" +
                           std::string(100, 'z') + "\r\n--b--\r\n";
  HandlerFunc read_form = [](Request& q, Response& s) {
    auto form = q.MultipartFormData();
    // The handler puts the error's text in a 200 reply, so the cause can be read straight from the
    // body.
    s.Write(200, "", form.ok() ? std::to_string((*form)->File("f")->size) : form.error().message());
  };
  // Chunked, so no length is declared and the size guard cannot refuse the request up front; with
  // the limit of 64 the failure comes while the form is read.
  Headers h = {{"Content-Type", "multipart/form-data; boundary=b"}, {"Transfer-Encoding", "chunked"}};
  EXPECT_EQ(Run({read_form}, "POST", "/r", h, body).body, "100");
  EXPECT_EQ(Run({ValidateRequestSize(64), read_form}, "POST", "/r", h, body).body, "http: request body too large");
}

}  // namespace
}  // namespace kestova::server
