/*
 * Checks the web page handler from the outside: requests go through a router whose only configured
 * route is the no-route handler, and the replies are compared by status, body and headers. The
 * fixtures write a small archive into a temporary folder, load it and install the handler before
 * each test body runs. One archive holds plain files, the other also holds precompressed forms.
 * Separate tests cover archives that lack an index page or cannot be loaded, and call the
 * Accept-Encoding and HTTP date functions directly.
 */
#include "server/core/http/router/web_pages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "server/core/http/router/router_test_util.h"

namespace kestova::server {
namespace {

using ::testing::HasSubstr;
using testing::ArchiveEntry;
using testing::Reply;
using testing::Serve;

constexpr char kIndex[] = "<!doctype html><title>Kestova</title>";
// Exactly 23 bytes long. The range tests use offsets into it: 0-6 is "console", 8-10 is "log", and
// the last two bytes are ");", so a change here moves those expectations too.
constexpr char kAppJS[] = "console.log('kestova');";
// The entries given to Load carry no time of their own, yet replies must show this one as
// Last-Modified. It therefore has to agree with the time WriteArchive stamps on entries, and with
// the 2024-05-06 07:08:09 UTC value in the date test.
constexpr char kModified[] = "Mon, 06 May 2024 07:08:09 GMT";

// The no-route handler over an archive of the given entries.
class ArchivePagesTest : public ::testing::Test {
 protected:
  // Must return void, because ASSERT_NE leaves the function with a bare return. Called from SetUp,
  // a failed load is a fatal failure, so GoogleTest skips the test body and no request is made
  // without an archive.
  void Load(const std::vector<ArchiveEntry>& entries) {
    testing::WriteArchive(dir_.Path("admin.tgz"), entries);
    archive_ = LoadWebArchive(dir_.Path("admin.tgz"), logs_.app.get());
    ASSERT_NE(archive_, nullptr);
    router_.NoRoute(NoRouteHandler(archive_));
  }

  // Members are destroyed in reverse order, so the router and the handler it holds go before the
  // archive pointer, the logs and the folder. Keep the router last.
  testutil::TempDir dir_;
  testing::FileLogs logs_;
  WebArchivePtr archive_;
  HTTPRouter router_{RequestEnv{}};
};

class WebPagesTest : public ArchivePagesTest {
 protected:
  // An archive packed the usual way ("tar czf admin.tgz -C dist ."), so its
  // root folder is an entry too.
  void SetUp() override {
    // The entries cover different lookups: "sub" has an index page and "docs" has none, so one
    // folder answers with a page and the other with a listing. The upper-case ".CSS" and the bare
    // "LICENSE" exercise the choice of content type.
    Load({
        {"./", ""},
        {"./index.html", kIndex},
        {"./assets/", ""},
        {"./assets/app.js", kAppJS},
        {"./assets/style.CSS", "body{}"},
        {"./docs/", ""},
        {"./docs/read me.txt", "hello"},
        {"./sub/", ""},
        {"./sub/index.html", "<p>sub</p>"},
        {"./LICENSE", "plain words\n"},
    });
  }
};

TEST_F(WebPagesTest, FilesFoldersAndTheSinglePageFallBack) {
  Reply root = Serve(router_, "GET", "/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, kIndex);
  EXPECT_EQ(root.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(root.header("Last-Modified"), kModified);
  EXPECT_EQ(root.header("Cache-Control"), "no-cache");  // the page itself is always asked again

  // No entry has this path, so the index page is sent with status 200 and the browser's own code
  // can handle the route. Its Cache-Control is stricter than that of "/", although the body is the
  // same.
  Reply spa = Serve(router_, "GET", "/devices/overview");
  EXPECT_EQ(spa.status, 200);
  EXPECT_EQ(spa.body, kIndex);
  EXPECT_EQ(spa.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(spa.header("Cache-Control"), "no-cache, no-store, must-revalidate");

  Reply js = Serve(router_, "GET", "/assets/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body, kAppJS);
  EXPECT_EQ(js.header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js.header("Last-Modified"), kModified);
  EXPECT_EQ(js.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(js.header("Cache-Control"), "public, max-age=86400");  // no hash in its name

  EXPECT_EQ(Serve(router_, "GET", "/assets/style.CSS").header("Content-Type"), "text/css; charset=utf-8");
  // Without an extension the name gives no content type, so the reply's type has to come from
  // somewhere other than ContentTypeByExtension.
  EXPECT_EQ(Serve(router_, "GET", "/LICENSE").header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Serve(router_, "GET", "/sub/").body, "<p>sub</p>");
  // In a listing the link target is percent-encoded while the visible text keeps the space. The
  // next request follows that encoded link back to the entry.
  EXPECT_THAT(Serve(router_, "GET", "/docs/").body, HasSubstr("<a href=\"read%20me.txt\">read me.txt</a>"));
  EXPECT_EQ(Serve(router_, "GET", "/docs/read%20me.txt").body, "hello");
  EXPECT_EQ(Serve(router_, "HEAD", "/assets/app.js").status, 200);

  // The locations are relative, so the client resolves them against the requested path:
  // "../app.js" from "/assets/app.js/" leads to "/assets/app.js", and "./" from "/index.html"
  // leads to "/". A folder gains its slash ahead of the query, which is kept.
  struct Redirect {
    std::string target, location;
  } redirects[] = {
      {"/assets", "assets/"},
      {"/sub?tab=1", "sub/?tab=1"},
      {"/assets/app.js/", "../app.js"},
      {"/index.html", "./"},
  };
  for (const auto& r : redirects) {
    Reply reply = Serve(router_, "GET", r.target);
    EXPECT_EQ(reply.status, 301) << r.target;
    EXPECT_EQ(reply.header("Location"), r.location) << r.target;
  }
}

TEST_F(WebPagesTest, UnknownAPIPathsGetTheBareNotFoundObject) {
  // The match is on the bare prefix "/api", so "/apidocs" gets the JSON object too instead of the
  // index page. DELETE shows that the answer is not limited to GET.
  for (std::string target : {"/api", "/api/v1/unknown", "/apidocs", "/api/nothing?x=1"}) {
    Reply r = Serve(router_, "DELETE", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, R"({"error":"endpoint not found"})") << target;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  }
}

TEST_F(WebPagesTest, ConditionalRequests) {
  // Dates compare in whole seconds: an If-Modified-Since equal to the file's time or later gives
  // 304, one second earlier gives 200, and an unreadable date is ignored. If-Unmodified-Since
  // works the other way round, with 412 when the file is newer. For the tag headers "*" matches
  // the existing file, while "abc" does not.
  struct Case {
    std::string header, value;
    int status;
  } cases[] = {
      {"If-Modified-Since", kModified, 304},
      {"If-Modified-Since", "Tue, 07 May 2024 00:00:00 GMT", 304},
      {"If-Modified-Since", "Mon, 06 May 2024 07:08:08 GMT", 200},
      {"If-Modified-Since", "Monday, 06-May-24 07:08:09 GMT", 304},
      {"If-Modified-Since", "Mon May  6 07:08:09 2024", 304},
      {"If-Modified-Since", "not a date", 200},
      {"If-Unmodified-Since", "Mon, 06 May 2024 07:08:08 GMT", 412},
      {"If-Unmodified-Since", kModified, 200},
      {"If-None-Match", "*", 304},
      {"If-None-Match", "\"abc\"", 200},
      {"If-Match", "\"abc\"", 412},
      {"If-Match", "*", 200},
  };
  for (const auto& c : cases) {
    Reply r = Serve(router_, "GET", "/assets/app.js", {{c.header, c.value}});
    EXPECT_EQ(r.status, c.status) << c.header << ": " << c.value;
    // A 304 has no body and so no Content-Type, but it keeps Last-Modified so that the client can
    // go on validating its copy.
    if (c.status == 304) {
      EXPECT_EQ(r.body, "");
      EXPECT_FALSE(r.has("Content-Type"));
      EXPECT_EQ(r.header("Last-Modified"), kModified);
    }
  }
}

TEST_F(WebPagesTest, RangeRequests) {
  const std::string js = kAppJS;
  const std::string size = std::to_string(js.size());

  Reply first = Serve(router_, "GET", "/assets/app.js", {{"Range", "bytes=0-6"}});
  EXPECT_EQ(first.status, 206);
  EXPECT_EQ(first.body, "console");
  EXPECT_EQ(first.header("Content-Range"), "bytes 0-6/" + size);

  // A suffix range counts from the end, so "-2" covers bytes 21-22 of 23. In the next request the
  // end 1000 is cut back to the last byte, which gives everything from offset 8.
  Reply tail = Serve(router_, "GET", "/assets/app.js", {{"Range", "bytes=-2"}});
  EXPECT_EQ(tail.body, ");");
  EXPECT_EQ(Serve(router_, "GET", "/assets/app.js", {{"Range", "bytes=8-1000"}}).body, js.substr(8));

  Reply multi = Serve(router_, "GET", "/assets/app.js", {{"Range", "bytes=0-0, 8-10"}});
  EXPECT_EQ(multi.status, 206);
  const std::string ct = multi.header("Content-Type");
  ASSERT_THAT(ct, ::testing::StartsWith("multipart/byteranges; boundary="));
  // The boundary is read from the reply's own header, so the expected body below can be built
  // without knowing it beforehand. Each part repeats the file's content type and its own
  // Content-Range, and the closing boundary ends with two dashes.
  const std::string boundary = ct.substr(ct.find('=') + 1);
  EXPECT_EQ(multi.body, "--" + boundary + "\r\nContent-Range: bytes 0-0/" + size +
                            "\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\nc\r\n--" + boundary +
                            "\r\nContent-Range: bytes 8-10/" + size +
                            "\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\nlog\r\n--" + boundary + "--\r\n");

  Reply beyond = Serve(router_, "GET", "/assets/app.js", {{"Range", "bytes=500-"}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.header("Content-Range"), "bytes */" + size);
  EXPECT_EQ(Serve(router_, "GET", "/assets/app.js", {{"Range", "lines=1-2"}}).status, 416);
  EXPECT_EQ(Serve(router_, "GET", "/assets/app.js", {{"Range", "bytes=5-2"}}).status, 416);

  // A range whose validator no longer matches gets the whole file.
  Reply stale = Serve(router_, "GET", "/assets/app.js",
                      {{"Range", "bytes=0-6"}, {"If-Range", "Sun, 05 May 2024 00:00:00 GMT"}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, js);
  EXPECT_EQ(Serve(router_, "GET", "/assets/app.js", {{"Range", "bytes=0-6"}, {"If-Range", kModified}}).status, 206);
}

// A build's output: hashed assets with their compressed forms beside them.
class CompressedWebPagesTest : public ArchivePagesTest {
 protected:
  void SetUp() override {
    // The compressed entries hold short marker texts, not real brotli or gzip data, so a body
    // shows at once which form was sent. This also relies on the server passing the bytes on
    // without decoding them.
    Load({
        {"./", ""},
        {"./index.html", kIndex},
        {"./index.html.br", "BR-INDEX"},
        {"./index.html.gz", "GZ-INDEX"},
        {"./favicon.ico", "ICON"},
        {"./assets/", ""},
        {"./assets/index-BXk3a9_Z.js", kAppJS},
        {"./assets/index-BXk3a9_Z.js.br", "BR-JS"},
        {"./assets/index-BXk3a9_Z.js.gz", "GZ-JS"},
        {"./assets/only-gzip-Ab12Cd34.css", "body{}"},
        {"./assets/only-gzip-Ab12Cd34.css.gz", "GZ-CSS"},
        {"./assets/settings.js", "plain"},
    });
  }
};

TEST_F(CompressedWebPagesTest, TheAcceptedFormIsServedWithVaryAndCacheHeaders) {
  constexpr char kImmutable[] = "public, max-age=31536000, immutable";
  struct Case {
    std::string path, acceptEncoding, body, encoding, cacheControl;
    // Vary depends on whether the archive holds a compressed form, not on which form was sent. The
    // gzip-only stylesheet asked for with "br" goes out as it is and still carries Vary, since
    // another Accept-Encoding would change the answer.
    bool vary = true;
  } cases[] = {
      {"/assets/index-BXk3a9_Z.js", "gzip, deflate, br, zstd", "BR-JS", "br", kImmutable},
      {"/assets/index-BXk3a9_Z.js", "gzip", "GZ-JS", "gzip", kImmutable},
      {"/assets/index-BXk3a9_Z.js", "br;q=0.5, gzip;q=0.8", "GZ-JS", "gzip", kImmutable},
      {"/assets/index-BXk3a9_Z.js", "BR", "BR-JS", "br", kImmutable},
      {"/assets/index-BXk3a9_Z.js", "*", "BR-JS", "br", kImmutable},
      {"/assets/index-BXk3a9_Z.js", "br;q=0, gzip;q=0", kAppJS, "", kImmutable},
      {"/assets/index-BXk3a9_Z.js", "identity", kAppJS, "", kImmutable},
      {"/assets/index-BXk3a9_Z.js", "", kAppJS, "", kImmutable},
      {"/assets/only-gzip-Ab12Cd34.css", "br", "body{}", "", kImmutable},
      {"/assets/only-gzip-Ab12Cd34.css", "br, gzip", "GZ-CSS", "gzip", kImmutable},
      {"/", "gzip, br", "BR-INDEX", "br", "no-cache"},
      {"/", "", kIndex, "", "no-cache"},
      // No compressed form, no hash in the name: as the archive holds it, kept a day.
      {"/favicon.ico", "gzip, br", "ICON", "", "public, max-age=86400", false},
      {"/assets/settings.js", "gzip, br", "plain", "", "public, max-age=86400", false},
  };
  for (const Case& c : cases) {
    testing::Headers headers;
    // An empty value in the table means the header is not sent at all, which differs from sending
    // it empty.
    if (!c.acceptEncoding.empty()) headers.emplace_back("Accept-Encoding", c.acceptEncoding);
    Reply r = Serve(router_, "GET", c.path, headers);
    SCOPED_TRACE(c.path + " with \"" + c.acceptEncoding + "\"");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Encoding"), c.encoding);
    EXPECT_EQ(r.header("Cache-Control"), c.cacheControl);
    EXPECT_EQ(r.header("Vary"), c.vary ? "Accept-Encoding" : "");
    // The type is the file's, whatever form carries it.
    EXPECT_EQ(r.header("Content-Type"), ContentTypeByExtension(c.path == "/" ? "index.html" : c.path));
  }
}

TEST_F(CompressedWebPagesTest, RangesAndRevalidationsCountInTheFilesOwnBytes) {
  // "BR-JS" is only five bytes long, so a body of "console" proves that the range was taken from
  // the uncompressed file although the client accepts brotli.
  Reply part = Serve(router_, "GET", "/assets/index-BXk3a9_Z.js", {{"Accept-Encoding", "br"}, {"Range", "bytes=0-6"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "console");
  EXPECT_FALSE(part.has("Content-Encoding"));
  EXPECT_EQ(part.header("Vary"), "Accept-Encoding");

  Reply same = Serve(router_, "GET", "/", {{"Accept-Encoding", "br"}, {"If-Modified-Since", kModified}});
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  EXPECT_FALSE(same.has("Content-Encoding"));
  EXPECT_EQ(same.header("Cache-Control"), "no-cache");
  EXPECT_EQ(same.header("Vary"), "Accept-Encoding");
}

TEST(AcceptEncodingTest, QualitiesOfACoding) {
  // A coding's own entry beats "*" in either order, so "*, br;q=0" gives 0 for br. Names match
  // whole and without regard to case, and empty list items are skipped. A weight above 1, with
  // more than three decimals or not numeric counts as 0, while an unrelated parameter such as
  // "level" leaves the quality at 1.
  struct Case {
    std::string header, coding;
    double q;
  } cases[] = {
      {"gzip, deflate, br", "br", 1},        {"gzip, deflate, br", "gzip", 1},
      {"gzip;q=0.8, br;q=0.9", "gzip", 0.8}, {"gzip;q=0.8, br;q=0.9", "br", 0.9},
      {"gzip;q=0", "gzip", 0},               {"*;q=0.3", "br", 0.3},
      {"br;q=0, *", "br", 0},                {"*, br;q=0", "br", 0},
      {"deflate", "gzip", 0},                {"", "gzip", 0},
      {" GZip ; Q=0.5 ", "gzip", 0.5},       {"gzip;q=1.000", "gzip", 1},
      {"gzip;q=2", "gzip", 0},               {"gzip;q=0.1234", "gzip", 0},
      {"gzip;q=abc", "gzip", 0},             {"gzip;level=1", "gzip", 1},
      {"xgzip, gzipx", "gzip", 0},           {",,;,gzip", "gzip", 1},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(AcceptedQuality(c.header, c.coding), c.q) << c.header << " / " << c.coding;
  }
}

TEST(WebPagesArchiveTest, ArchiveWithoutIndexPage) {
  testutil::TempDir dir;
  // This entry has no "./" prefix, unlike those of the fixtures, and is still found as "/app.js".
  // Loading succeeds without an index page; its absence shows only when a path needs the
  // fall-back.
  testing::WriteArchive(dir.Path("admin.tgz"), {{"app.js", kAppJS}});
  auto archive = LoadWebArchive(dir.Path("admin.tgz"), nullptr);
  ASSERT_NE(archive, nullptr);
  HTTPRouter r{RequestEnv{}};
  r.NoRoute(NoRouteHandler(archive));
  Reply missing = Serve(r, "GET", "/devices/overview");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, "index.html not found");
  EXPECT_EQ(Serve(r, "GET", "/app.js").body, kAppJS);
}

TEST(WebPagesArchiveTest, WithoutArchiveOnlyTheAPIAnswers) {
  testutil::TempDir dir;
  testing::FileLogs logs;
  // The two paths fail at different points: one file does not exist, the other opens but is not
  // gzip. Both must give null, with the attempt logged first.
  testutil::WriteFile(dir.Path("broken.tgz"), "not gzip at all");
  for (const std::string& path : {dir.Path("missing.tgz"), dir.Path("broken.tgz")}) {
    EXPECT_EQ(LoadWebArchive(path, logs.app.get()), nullptr);
    EXPECT_THAT(logs.appText(), HasSubstr("[INFO] Loading admin interface from archive: " + path));
  }
  EXPECT_THAT(logs.appText(), HasSubstr("[WARNING] Failed to load admin interface from archive: "));
  EXPECT_THAT(logs.appText(), HasSubstr("[WARNING] Web interface will not be available, API interface will work normally"));

  HTTPRouter r{RequestEnv{}};
  // A null archive is a valid argument. The API check still comes first, so "/api/nothing" gets
  // its 404 object and only the other paths get 503.
  r.NoRoute(NoRouteHandler(nullptr));
  Reply page = Serve(r, "GET", "/");
  EXPECT_EQ(page.status, 503);
  EXPECT_EQ(page.body, "Web interface is not available. API endpoints are still accessible at /api/*");
  EXPECT_EQ(page.header("Content-Type"), "text/plain; charset=utf-8");
  Reply api = Serve(r, "GET", "/api/nothing");
  EXPECT_EQ(api.status, 404);
  EXPECT_EQ(api.body, R"({"error":"endpoint not found"})");
}

TEST(WebPagesArchiveTest, ArchiveBesideTheProgram) {
  char exe[4096] = {};
  // readlink does not write a terminating null. The zeroed buffer and the length one short of its
  // size keep the path terminated for the string built from it.
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  std::string dir(exe);
  dir = dir.substr(0, dir.rfind('/'));
  EXPECT_EQ(ArchivePathBesideProgram(nullptr), dir + "/admin.tgz");
}

TEST(HTTPDateTest, FormatsAndParses) {
  const lib::Time t = lib::Time::DateUTC(2024, 5, 6, 7, 8, 9);
  EXPECT_EQ(FormatHTTPDate(t), kModified);
  // 09:08:09 local time equals 07:08:09 UTC only in a zone two hours ahead in May, so the result
  // depends on the time zone the test process runs in.
  EXPECT_EQ(FormatHTTPDate(lib::Time::DateLocal(2024, 5, 6, 9, 8, 9)), kModified);  // CEST
  // All three forms name the same instant: the two-digit year 24 is read as 2024, and the last
  // form, which names no zone, is taken as UTC.
  for (std::string_view text : {"Mon, 06 May 2024 07:08:09 GMT", "Monday, 06-May-24 07:08:09 GMT",
                                "Mon May  6 07:08:09 2024"}) {
    auto p = ParseHTTPDate(text);
    ASSERT_TRUE(p.ok()) << text;
    EXPECT_EQ(*p, t) << text;
  }
  // Refused are an empty text, an unknown month name, a zone other than GMT and an ISO date.
  for (std::string_view bad : {"", "Mon, 06 Foo 2024 07:08:09 GMT", "Mon, 06 May 2024 07:08:09 CET", "2024-05-06"}) {
    EXPECT_FALSE(ParseHTTPDate(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace kestova::server
