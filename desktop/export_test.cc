// The export of a finished transaction: the export record over gRPC from a
// loopback server, the page events, the data file with photo and
// signature, the post-write command, the HTTP push against a loopback
// endpoint (plain and TLS) and the export cache.
#include "desktop/export.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "desktop/testing/fake_server.h"
#include "desktop/testing/fixture.h"
#include "lib/base64.h"
#include "lib/format.h"
#include "lib/record.h"
#include "lib/text.h"
#include "testutil/httpfake.h"
#include "testutil/testutil.h"
#include "x509/test_certs.h"

namespace kestova::desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::FakeDesktopServer;

std::string B64(std::string_view s) { return lib::Base64Encode(s); }

// Joins each event's name and data, with one blank between events, as in: export["fileStart"]
// export["DONE"]. One comparison then checks the events, their number and their order.
std::string Events(const std::vector<testing::RecordingShell::PageEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    if (!out.empty()) out += " ";
    out += e.name + e.data;
  }
  return out;
}

// Joins a fake server, a connected link and an open window to an exporter that runs on the
// fixture's clock, so five-minute spans and retry pauses take no real time.
class ExportTest : public testing::DesktopFixture {
 protected:
  ExportTest() {
    SetIDs("WS-1", "WS-1");
    shell_.SetWindow(true);
    app_.config.Replace(WithServer(server_.URL()));
    // The default fetch goes through this link, so without a connection the tests built on fetched
    // records would mean nothing; the log is printed to show why it failed.
    EXPECT_TRUE(NewLink().grpcConnect().ok()) << log_.text();
    app_.link->markFrontendReady();
  }
  // A command's task may still write to diag_ through SplitQuoted, so the wait comes before the
  // file is closed. exporter_ itself is destroyed after this body.
  ~ExportTest() override {
    exporter_.WaitCommands();
    std::fclose(diag_);
  }

  // A record with both outputs off.
  static document::DocumentExport Record(std::string id = "8632881") {
    document::DocumentExport d;
    d.Transaction.ID = std::move(id);
    return d;
  }
  // Sets what the server gives from now on, so a test can call it again between two exports.
  void Serve(const document::DocumentExport& d, ExportFiles files = {}) {
    server_.SetExport(*lib::ToJSON(d), std::move(files));
  }

  // Runs the export, moving the clock on over its pauses.
  lib::Status RunExport() {
    // The handler sleeps on the test's clock and would block this thread for good if called here.
    // It runs on a thread of its own while this one moves the clock on by 500 ms, the length of
    // the handler's pauses, until the result is there.
    auto done = std::async(std::launch::async, [&] { return exporter_.exportHandler(); });
    EXPECT_TRUE(AdvanceUntil([&] { return done.wait_for(0s) == std::future_status::ready; }, 500ms));
    return done.get();
  }

  std::string events() const { return Events(shell_.events()); }
  // The log without its colours.
  std::string Log() const {
    std::string out, all = log_.text();
    for (std::size_t i = 0; i < all.size(); ++i) {
      // Skips from the escape character to the "m" that ends a colour sequence; the loop's own
      // step then passes the "m". An escape, "[31m" and "ERR" leave "ERR".
      if (all[i] == '\x1B') {
        while (i < all.size() && all[i] != 'm') ++i;
        continue;
      }
      out += all[i];
    }
    return out;
  }

  FakeDesktopServer server_;
  // Declared before exporter_, whose initialiser reads it: members are set up in the order of
  // their declaration.
  std::FILE* diag_ = std::tmpfile();
  TransactionExport exporter_{app_, {.splitDiagnostics = diag_}};
};

TEST_F(ExportTest, WithBothOutputsOffTheRecordIsCachedAndDoneFollowsHalfASecondLater) {
  document::DocumentExport d = Record();
  d.Output.APIServer = B64("{\"reply\":1}");
  Serve(d, {{"portrait", "JPG"}});
  EXPECT_TRUE(app_.hooks.exportHandler);  // installed
  // Called through the hook rather than on the exporter, which also shows that the hook leads to
  // it.
  auto done = std::async(std::launch::async, [&] { return app_.hooks.exportHandler(); });
  // The handler's first sleep comes right after it fills the cache. Once a sleeper is there, the
  // cache can be read without a race, and no event has been sent yet.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  auto [cached, ok] = exporter_.Get();
  ASSERT_TRUE(ok);
  EXPECT_EQ(cached.ExportData.Transaction.ID, "8632881");
  EXPECT_EQ(cached.ExportFiles.at("portrait"), "JPG");
  EXPECT_EQ(cached.APIOutput, "{\"reply\":1}");
  EXPECT_THAT(Log(), HasSubstr("API Server: Export data cached"));
  EXPECT_THAT(Log(), HasSubstr("hasApiOutput=true"));
  EXPECT_EQ(events(), "");
  // 499 ms leave the handler asleep and one more lets it finish, which fixes the pause at 500 ms.
  clock_.Advance(499ms);
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  clock_.Advance(1ms);
  EXPECT_TRUE(done.get().ok());
  EXPECT_EQ(events(), R"(export["DONE"])");
  EXPECT_EQ(server_.exportFetches(), 1);
}

TEST_F(ExportTest, AFailedFileOutputDoesNotStopThePushAndIsReturnedAlone) {
  testutil::HTTPFake endpoint;
  endpoint.Answer("/in", {.Status = 200});
  document::DocumentExport d = Record();
  d.Output.File = B64("data");
  // No folder can be made below /proc, not even by root, so MakeFolder fails whoever runs the
  // test.
  d.Output.FileConfig = {.Enabled = true, .Path = "/proc/kestova-missing/out/data.txt"};
  d.Output.APIClient = B64("{}");
  d.Output.APIClientConfig = {.Enabled = true, .URL = endpoint.URL("/in")};
  Serve(d);
  lib::Status st = RunExport();
  EXPECT_EQ(st.message(), "fileExportPathNotExists");
  // After APIStart there is neither an APIError nor a DONE: the push went through, but the failed
  // file stage keeps the export from counting as done.
  EXPECT_EQ(events(), R"(export["fileStart"] export["fileError","fileExportPathNotExists"] export["APIStart"])");
  EXPECT_EQ(endpoint.Requests().size(), 1u);
  EXPECT_THAT(Log(), HasSubstr("File export failed"));

  // With the URL gone the second stage fails as well, which brings out the joined message. The
  // same transaction runs again because the first, failed run left no mark.
  d.Output.APIClientConfig.URL = "";
  Serve(d);
  EXPECT_EQ(RunExport().message(), "file: fileExportPathNotExists; api: apiClientUrlNotDefined");
}

TEST_F(ExportTest, AFailedFetchGoesToTheOpenViewOrElseToANotification) {
  server_.SetExport("", {}, "No completed transaction found for this device");
  const std::string want = "server error: No completed transaction found for this device";
  // Called directly, without RunExport: a failed fetch returns before the first pause, so the
  // clock need not move.
  EXPECT_EQ(exporter_.exportHandler().message(), want);
  EXPECT_EQ(events(), R"(export["fileError",")" + want + "\"]");
  EXPECT_THAT(shell_.notifications(), ElementsAre());

  for (bool closing : {false, true}) {
    // The first pass has no window at all, the second has one that is closing. Either way the page
    // cannot show the error, and a notification takes its place.
    shell_.SetWindow(closing, closing);
    EXPECT_EQ(exporter_.exportHandler().message(), want);
  }
  EXPECT_THAT(shell_.notifications(), ElementsAre("Export failed | Transaction export failed: " + want,
                                                  "Export failed | Transaction export failed: " + want));
  // One failure with the open window and two from the loop; the log line is written in each case.
  EXPECT_EQ(Count("Failed to get transaction export data"), 3);
  EXPECT_FALSE(exporter_.Get().second);  // nothing cached
}

TEST_F(ExportTest, ATransactionIsExportedOncePerFiveMinutesUnlessItsExportFailed) {
  const std::string path = tmp_.Path("out/records.txt");
  document::DocumentExport d = Record("T-1");
  d.Output.File = B64("T-1;");
  // Append mode makes the number of exports visible, since each one that runs adds another "T-1;".
  d.Output.FileConfig = {.Enabled = true, .Path = path, .WriteMode = "append"};
  Serve(d);
  ASSERT_TRUE(RunExport().ok()) << log_.text();
  // Shows that the mark against a repeat does not hang on the cache: it is emptied here, and the
  // next run still writes nothing.
  exporter_.clearExportCache();  // as the loopback API does
  ASSERT_TRUE(RunExport().ok());
  EXPECT_EQ(testutil::ReadFile(path), "T-1;");
  // The second run adds only the last DONE, with no file event before it.
  EXPECT_EQ(events(), R"(export["fileStart"] export["fileDone"] export["DONE"] export["DONE"])");
  EXPECT_FALSE(exporter_.Get().second);  // the repeat leaves the cache alone
  EXPECT_THAT(Log(), HasSubstr("API Server: Export cache cleared"));

  // The mark is now at least five minutes old, so it no longer holds the export back, and the
  // third run writes the file and fills the cache again.
  clock_.Advance(5min);
  ASSERT_TRUE(RunExport().ok());
  EXPECT_EQ(testutil::ReadFile(path), "T-1;T-1;");
  EXPECT_TRUE(exporter_.Get().second);

  // Another transaction runs; a failed export is repeated.
  document::DocumentExport bad = Record("T-2");
  bad.Output.FileConfig = {.Enabled = true, .Path = path, .WriteMode = "append"};  // no template output
  Serve(bad);
  // The failure comes before the file is opened and sets no mark for T-2, so the next run with the
  // same id is carried out and its text appears once.
  EXPECT_THAT(RunExport().message(), StartsWith("fileExportTemplateEmpty"));
  bad.Output.File = B64("T-2;");
  Serve(bad);
  ASSERT_TRUE(RunExport().ok());
  EXPECT_EQ(testutil::ReadFile(path), "T-1;T-1;T-2;");
}

// One row gives the write mode and the Base64 text, and expects the start of the error message and
// the content of the file.
struct FileCase {
  std::string name;
  std::string writeMode;
  std::string file;  // the "file" text
  std::string want;  // the error, "" for success
  std::string content;  // the data file afterwards (it held "old;")
};

TEST_F(ExportTest, TheDataFileFollowsItsWriteModeAndTemplate) {
  // In the rows with an error the old text has to survive, in replace mode too, because the output
  // is checked and decoded before the file is opened.
  const std::vector<FileCase> cases = {
      {"replace", "", B64("new;"), "", "new;"},
      {"capital Append replaces", "Append", B64("new;"), "", "new;"},
      {"append", "append", B64("new;"), "", "old;new;"},
      {"empty", "", "", "fileExportTemplateEmpty: no template output from server (check TemplateID configuration)",
       "old;"},
      {"not base64", "append", "***", "fileExportAppendBase64DecodeError: illegal base64 data at input byte 0",
       "old;"},
      {"not base64 replace", "", "a", "fileExportAppendBase64DecodeError: ", "old;"},
      {"crlf kept", "", B64("a\r\nb\n\xc3\xa9"), "", "a\r\nb\n\xc3\xa9"},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp_.Path("files/" + c.name + "/data.txt");
    // The case names hold blanks, hence the quotes around the folder.
    ASSERT_EQ(::system(("mkdir -p '" + tmp_.Path("files/" + c.name) + "'").c_str()), 0);
    testutil::WriteFile(path, "old;");
    document::DocumentExport d = Record();
    d.Output.File = c.file;
    d.Output.FileConfig = {.Enabled = true, .Path = path, .WriteMode = c.writeMode};
    // exportFile is called alone: it has no pauses, so neither the server nor the clock is needed.
    lib::Status st = exporter_.exportFile({}, d);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << st.message();
    } else {
      EXPECT_THAT(st.message(), StartsWith(c.want));
    }
    EXPECT_EQ(testutil::ReadFile(path), c.content);
  }
  // Records are appended with nothing between them.
  const std::string path = tmp_.Path("two/new/records.jsonl");
  // The folders are missing in the first pass and found in the second, so both ways through the
  // folder check are taken.
  for (const char* rec : {"{\"id\":1}", "{\"id\":2}"}) {
    document::DocumentExport d = Record();
    d.Output.File = B64(rec);
    d.Output.FileConfig = {.Enabled = true, .Path = path, .WriteMode = "append"};
    ASSERT_TRUE(exporter_.exportFile({}, d).ok());
  }
  EXPECT_EQ(testutil::ReadFile(path), "{\"id\":1}{\"id\":2}");
  // The modes passed to open and mkdir are cut by the umask, so these values hold under one such
  // as 022, which takes nothing from 0644 or 0755.
  EXPECT_EQ(testutil::FileMode(path), 0644);
  EXPECT_EQ(testutil::FileMode(tmp_.Path("two/new")), 0755);
  EXPECT_EQ(testutil::FileMode(tmp_.Path("two")), 0755);

  document::DocumentExport off = Record();
  // The empty path is an error only once the output is enabled, because that setting is tested
  // first.
  off.Output.FileConfig = {.Enabled = false, .Path = ""};
  EXPECT_TRUE(exporter_.exportFile({}, off).ok());
  off.Output.FileConfig.Enabled = true;
  EXPECT_EQ(exporter_.exportFile({}, off).message(), "export path not defined");
}

TEST_F(ExportTest, PhotoAndSignatureAreWrittenAsTheyCome) {
  // The length is given because the bytes include a zero, at which a plain C string would end; the
  // photo must pass it unharmed.
  const std::string photo = std::string("\x89PNG\r\n\x1a\n\0\xff", 10);
  document::DocumentExport d = Record();
  d.Output.File = B64("data");
  d.Output.FileConfig = {.Enabled = true,
                         .Path = tmp_.Path("data.txt"),
                         .PhotoPath = tmp_.Path("img/photo/face.png"),
                         .SignaturePath = tmp_.Path("img/sig.png")};
  ASSERT_TRUE(exporter_.exportFile({{"portrait", photo}, {"signature", "SIG"}}, d).ok()) << log_.text();
  EXPECT_EQ(testutil::ReadFile(tmp_.Path("img/photo/face.png")), photo);
  EXPECT_EQ(testutil::ReadFile(tmp_.Path("img/sig.png")), "SIG");
  EXPECT_EQ(testutil::FileMode(tmp_.Path("img/photo/face.png")), 0644);
  EXPECT_EQ(testutil::FileMode(tmp_.Path("img/photo")), 0755);

  // No bytes: skipped; a photo path that is a folder fails and keeps the data file.
  ASSERT_EQ(::mkdir(tmp_.Path("taken").c_str(), 0755), 0);
  d.Output.File = B64("data 2");
  d.Output.FileConfig.PhotoPath = tmp_.Path("taken");
  // The photo path names a folder, but with no portrait the step is skipped before the path is
  // looked at, so the export succeeds and goes on to the signature.
  EXPECT_TRUE(exporter_.exportFile({{"signature", "SIG2"}}, d).ok());
  EXPECT_THAT(Log(), HasSubstr("exportBinaryFile: skipping export, no data available"));
  EXPECT_EQ(testutil::ReadFile(tmp_.Path("img/sig.png")), "SIG2");
  // With a portrait the same path is opened for writing and fails. The data file is written by
  // then, and the signature, whose turn comes later, keeps its earlier bytes.
  lib::Status st = exporter_.exportFile({{"portrait", photo}, {"signature", "SIG3"}}, d);
  EXPECT_THAT(st.message(), StartsWith("fileExportPhotoWriteError: "));
  EXPECT_EQ(testutil::ReadFile(tmp_.Path("data.txt")), "data 2");
  EXPECT_EQ(testutil::ReadFile(tmp_.Path("img/sig.png")), "SIG2");  // not reached

  // A plain file stands where the folder should be. MakeFolder reports that, so the error carries
  // the path key and not the write key.
  d.Output.FileConfig.PhotoPath = tmp_.Path("data.txt/face.png");  // its folder is a file
  EXPECT_THAT(exporter_.exportFile({{"portrait", photo}}, d).message(), StartsWith("fileExportPhotoPathError: "));
  d.Output.FileConfig.PhotoPath = "";
  // The same two failures for the signature; the empty photo path takes the photo out of the way.
  d.Output.FileConfig.SignaturePath = tmp_.Path("taken");
  EXPECT_THAT(exporter_.exportFile({{"signature", "S"}}, d).message(), StartsWith("fileExportSignatureWriteError: "));
  d.Output.FileConfig.SignaturePath = tmp_.Path("data.txt/s.png");
  EXPECT_THAT(exporter_.exportFile({{"signature", "S"}}, d).message(),
              StartsWith("fileExportSignaturePathError: "));
}

// ---- The post-write command

class CommandTest : public ExportTest {
 protected:
  // Writes the data file and runs `command` after it; waits for the command.
  void Run(const std::string& command, ExportFiles files = {}, std::string photoPath = "") {
    document::DocumentExport d = Record();
    d.Output.File = B64("data");
    d.Output.FileConfig = {.Enabled = true, .Path = tmp_.Path("data.txt"), .PhotoPath = std::move(photoPath),
                           .PostWriteCommand = command};
    (void)exporter_.exportFile(files, d);
    // exportFile only starts the command, so its log lines can be relied on after this wait. The
    // status above is ignored because one test lets the photo fail on purpose.
    exporter_.WaitCommands();
  }
  // The first line names the interpreter and the mode makes the file executable; the spawn needs
  // both to start a script by its path.
  void Script(const std::string& path, const std::string& body) {
    testutil::WriteFile(path, "#!/bin/sh\n" + body);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
};

TEST_F(CommandTest, ArgumentsArriveUnchangedWithoutAShell) {
  // Double quotes hold "c d" together, while the semicolon, $HOME and the single-quoted star
  // arrive as written because no shell reads them. printf repeats its format for each argument, so
  // every bar in the log ends one argument.
  Run(R"(printf "%s|" a;b "c d" $HOME '*')");
  EXPECT_THAT(Log(), HasSubstr(R"(externalApp: stdout output stdout="a;b|c d|$HOME|'*'|")")) << log_.text();
}

TEST_F(CommandTest, TheProgramsFolderIsItsWorkingFolder) {
  // The blank in the folder name tests the quotes in the command as well as the working folder.
  ASSERT_EQ(::mkdir(tmp_.Path("my tools").c_str(), 0755), 0);
  Script(tmp_.Path("my tools/where.sh"), "pwd\necho oops >&2\n");
  Run("\"" + tmp_.Path("my tools/where.sh") + "\"");
  // The script exits with 0 but wrote to both streams, so the warning carries both texts and a
  // second line carries stdout alone.
  EXPECT_THAT(Log(), HasSubstr("externalApp: stderr output stderr=\"oops\\n\" stdout=\"" +
                                     tmp_.Path("my tools") + "\\n\""))
      << log_.text();
  EXPECT_THAT(Log(), HasSubstr("externalApp: stdout output stdout=\"" + tmp_.Path("my tools") + "\\n\""));
}

TEST_F(CommandTest, ItStartsAfterThePhotoIsWritten) {
  Script(tmp_.Path("show.sh"), "cat \"$1\"\n");
  // The photo does not exist before this call, so cat can print FACE only if the command starts
  // after the photo is written.
  Run("\"" + tmp_.Path("show.sh") + "\" \"" + tmp_.Path("pics/face.jpg") + "\"", {{"portrait", "FACE"}},
      tmp_.Path("pics/face.jpg"));
  EXPECT_THAT(Log(), HasSubstr("externalApp: stdout output stdout=FACE")) << log_.text();
}

TEST_F(CommandTest, FailuresReachTheLog) {
  Script(tmp_.Path("fail.sh"), "echo half; echo broken >&2; exit 3\n");
  Run(tmp_.Path("fail.sh"));
  EXPECT_THAT(Log(), HasSubstr("externalApp: command failed error=\"exit status 3\" stderr=\"broken\\n\" "
                                     "stdout=\"half\\n\""))
      << log_.text();
  // A quoted empty string is still one token. It gets as far as the spawn, fails there and is
  // counted as a failed command.
  Run(R"("")");
  EXPECT_EQ(Count("externalApp: command failed"), 2) << log_.text();
  Run("no-such-program-kestova");
  EXPECT_EQ(Count("externalApp: command failed"), 3);
  Run(" \t ");
  // Counts every line of the command's log, not just the failures. The number stays at 3, so the
  // blank command was dropped before a task was started.
  EXPECT_EQ(Count("externalApp"), 3);  // a blank command starts nothing
  // The data file was written each time; a failed photo still starts the command.
  ASSERT_EQ(::mkdir(tmp_.Path("dir").c_str(), 0755), 0);
  // The photo path is a folder, so exportFile returns an error, yet the command runs.
  Run("printf ran", {{"portrait", "P"}}, tmp_.Path("dir"));
  EXPECT_THAT(Log(), HasSubstr("externalApp: stdout output stdout=ran"));
}

TEST_F(CommandTest, ACommandPastItsDeadlineIsKilled) {
  // The shell starts sleep as a process of its own. A kill of the shell alone would leave sleep
  // holding the pipes, and WaitCommands would not return; the test ends because the whole group is
  // killed.
  Script(tmp_.Path("hang.sh"), "echo started\nsleep 1000\n");
  document::DocumentExport d = Record();
  d.Output.File = B64("data");
  d.Output.FileConfig = {.Enabled = true, .Path = tmp_.Path("data.txt"), .PostWriteCommand = tmp_.Path("hang.sh")};
  ASSERT_TRUE(exporter_.exportFile({}, d).ok());  // does not wait for the command
  // The sleeper is the command's watcher, whose deadline was fixed before it went to sleep.
  // Waiting for it keeps the clock from moving before the deadline is set.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(30s - 1ms);
  clock_.Advance(1ms);
  exporter_.WaitCommands();
  EXPECT_THAT(Log(), HasSubstr("externalApp: command timeout exceeded timeout=30s command=" + tmp_.Path("hang.sh")))
      << log_.text();
  // The kill is reported as a timeout only, not a second time as a program ended by a signal.
  EXPECT_EQ(Count("externalApp: command failed"), 0);
}

// ---- The HTTP push

struct PushCase {
  std::string name;
  std::string method;
  std::string headers;
  std::string payload;
  // What the endpoint would answer. In rows that are refused before sending it plays no part.
  int status;
  std::string error;  // "" for success
  // Empty when the export has to fail without any request.
  std::string sentMethod;
  std::vector<std::pair<std::string, std::string>> sentHeaders;  // must be among those received
};

TEST_F(ExportTest, ThePushSendsTheMethodHeadersAndPayload) {
  // The rows cover the spelling of the method, the parsing of headers, the guessed content type
  // and the status. In the long row, 70000 letters pass the limit of 65536 bytes; in the one with
  // an inner carriage return, the second header must not get through as part of the first one's
  // value.
  const std::vector<PushCase> cases = {
      {"patch", " patch ", "", "[1]", 200, "", "PATCH", {{"Content-Type", "application/json"}}},
      {"default post", "", "", "{\"a\":1}", 204, "", "POST", {{"Content-Type", "application/json"}}},
      {"put", "Put", "", "plain", 201, "", "PUT", {{"Content-Type", "application/octet-stream"}}},
      {"get", "GET", "", "", 200, "apiClientUnsupportedMethod: GET", "", {}},
      {"delete", " delete", "", "", 200, "apiClientUnsupportedMethod: DELETE", "", {}},
      {"canonical name", "", "x-api-key: a:b\r\n\n  accept : text/plain  \n", "", 200, "", "POST",
       {{"X-Api-Key", "a:b"}, {"Accept", "text/plain"}, {"Content-Type", "application/octet-stream"}}},
      {"own content type", "", "content-TYPE: text/csv", "[1]", 200, "", "POST", {{"Content-Type", "text/csv"}}},
      {"twice", "", "X-Tag: 1\nx-tag: 2", "", 200, "", "POST", {{"X-Tag", "1"}, {"X-Tag", "2"}}},
      {"no colon", "", "X-Ok: 1\nnovalue", "", 200, "apiClientHeaderInvalidFormat: novalue", "", {}},
      {"empty name", "", " : v", "", 200, "apiClientHeaderInvalidKey", "", {}},
      {"carriage return inside", "", "X-A: 1\rX-B: 2", "", 200, "apiClientHeaderInvalidFormat: X-A: 1\rX-B: 2", "", {}},
      {"long line", "", "X-Long: " + std::string(70000, 'a'), "", 200, "apiClientHeaderParseError: ", "", {}},
      {"not found", "", "", "", 404, "apiClientUnexpectedStatus: 404", "POST", {}},
      {"server error", "", "", "", 500, "apiClientUnexpectedStatus: 500", "POST", {}},
  };
  for (const PushCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new endpoint for each row, so the requests counted below belong to this row alone.
    testutil::HTTPFake endpoint;
    endpoint.Answer("/in", {.Status = c.status});
    document::DocumentExport d = Record();
    d.Output.APIClient = B64(c.payload);
    d.Output.APIClientConfig = {.Enabled = true, .URL = endpoint.URL("/in"), .Method = c.method, .Headers = c.headers};
    lib::Status st = exporter_.exportAPIClient(d);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.message();
    } else {
      EXPECT_THAT(st.message(), StartsWith(c.error));
    }
    auto reqs = endpoint.Requests();
    if (c.sentMethod.empty()) {
      // A refused method or header must be found before anything is sent, not after a first
      // request.
      EXPECT_TRUE(reqs.empty());
      continue;
    }
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Method, c.sentMethod);
    EXPECT_EQ(reqs[0].Body, c.payload);
    for (const auto& h : c.sentHeaders) {
      EXPECT_THAT(reqs[0].Header, ::testing::Contains(h));
    }
    // Counts the header in any spelling. Exactly one shows that a configured type replaces the
    // guessed one instead of joining it.
    int types = 0;
    for (const auto& [k, v] : reqs[0].Header) types += lib::EqualFoldAscii(k, "Content-Type");
    EXPECT_EQ(types, 1);
  }
  document::DocumentExport d = Record();
  d.Output.APIClientConfig = {.Enabled = true, .URL = "http://127.0.0.1/x"};
  // Not Base64, so the export fails at decoding and the address above is not contacted.
  d.Output.APIClient = "%%";
  EXPECT_THAT(exporter_.exportAPIClient(d).message(), StartsWith("apiClientPayloadDecodeError: "));
  // An empty payload decodes without error, which lets the check go on to the URL, where the blank
  // in the host is refused.
  d.Output.APIClient = "";
  d.Output.APIClientConfig.URL = "http://bad host/";
  EXPECT_THAT(exporter_.exportAPIClient(d).message(), StartsWith("apiClientRequestCreateError: "));
  // The URL is empty here as well, but a disabled output returns success before that is looked at.
  d.Output.APIClientConfig = {.Enabled = false};
  EXPECT_TRUE(exporter_.exportAPIClient(d).ok());
}

TEST_F(ExportTest, RedirectsAreFollowedAndTheFinalStatusCounts) {
  testutil::HTTPFake endpoint;
  // Status 307 asks the client to repeat the same method at the new place, hence the POST expected
  // for the second request.
  endpoint.Answer("/old", {.Status = 307, .Header = {{"Location", "/new"}}});
  endpoint.Answer("/new", {.Status = 404});
  document::DocumentExport d = Record();
  d.Output.APIClient = B64("{}");
  d.Output.APIClientConfig = {.Enabled = true, .URL = endpoint.URL("/old")};
  // The 404 of the new place is reported, not the 307, so the redirect is no attempt or result of
  // its own.
  EXPECT_EQ(exporter_.exportAPIClient(d).message(), "apiClientUnexpectedStatus: 404");
  ASSERT_EQ(endpoint.Requests().size(), 2u);
  EXPECT_EQ(endpoint.Requests()[1].Target, "/new");
  EXPECT_EQ(endpoint.Requests()[1].Method, "POST");
}

TEST_F(ExportTest, FailedAttemptsAreRepeatedAfterTheirPause) {
  // Nothing listens on this port, so each attempt fails on connecting and not by a status.
  const int port = testing::FreePort();
  document::DocumentExport d = Record();
  d.Output.APIClient = B64("{}");
  d.Output.APIClientConfig = {.Enabled = true, .URL = lib::Sprintf("http://127.0.0.1:%d/in", port),
                              .RetryOnFailure = true, .RetryCount = 2, .RetryDelay = 0};
  auto done = std::async(std::launch::async, [&] { return exporter_.exportAPIClient(d); });
  // Each repetition waits five seconds on the clock.
  for (int next = 2; next <= 3; ++next) {
    // The failure is logged before the pause begins, so the test waits for the line and then for
    // the sleeper. Moving the clock earlier would leave the handler asleep past the time the test
    // gives it.
    ASSERT_TRUE(WaitForLog(lib::Sprintf("API client request attempt %d failed: ", next - 1)));
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(5s - 1ms);
    // One millisecond before the five seconds the next attempt must not have been made. The zero
    // RetryDelay of the settings stands for this default.
    EXPECT_EQ(Count(lib::Sprintf("API client request attempt %d failed", next)), 0);
    clock_.Advance(1ms);
  }
  lib::Status st = done.get();
  EXPECT_THAT(st.message(), StartsWith("apiClientRequestError: request to http://127.0.0.1:"));
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(Count(lib::Sprintf("API client request attempt %d failed: ", i)), 1);
  // A RetryCount of 2 allows three attempts in all, so there is no fourth.
  EXPECT_EQ(Count("API client request attempt 4"), 0);
  EXPECT_THAT(Log(), HasSubstr("API client export failed: " + st.message()));

  // Statuses are repeated too; without retryOnFailure there is one attempt.
  testutil::HTTPFake endpoint;
  endpoint.Answer("/in", {.Status = 404});
  d.Output.APIClientConfig.URL = endpoint.URL("/in");
  d.Output.APIClientConfig.RetryDelay = 2;
  done = std::async(std::launch::async, [&] { return exporter_.exportAPIClient(d); });
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(2s);
  // Waits for the second request first, so that the sleeper found next belongs to the second pause
  // and not to the one just ended.
  ASSERT_TRUE(testutil::WaitUntil([&] { return endpoint.Requests().size() == 2; }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(2s);
  EXPECT_EQ(done.get().message(), "apiClientUnexpectedStatus: 404");
  EXPECT_EQ(endpoint.Requests().size(), 3u);
  EXPECT_EQ(Count("API client request attempt 3 failed with status 404"), 1);
  d.Output.APIClientConfig.RetryOnFailure = false;
  EXPECT_EQ(exporter_.exportAPIClient(d).message(), "apiClientUnexpectedStatus: 404");
  // The three requests from before and a single new one, as the RetryCount of 2 has no effect once
  // RetryOnFailure is off.
  EXPECT_EQ(endpoint.Requests().size(), 4u);
}

TEST_F(ExportTest, TheEndpointIsReachedDirectlyDespiteAProxySetting) {
  testutil::HTTPFake endpoint;
  endpoint.Answer("/in", {.Status = 200});
  // The proxy address has no listener, so a request sent through it would fail.
  const std::string proxy = lib::Sprintf("http://127.0.0.1:%d", testing::FreePort());
  ::setenv("http_proxy", proxy.c_str(), 1);
  ::setenv("HTTPS_PROXY", proxy.c_str(), 1);
  document::DocumentExport d = Record();
  d.Output.APIClientConfig = {.Enabled = true, .URL = endpoint.URL("/in")};
  // exportAPIClient builds its client on each call, so the variables set above are in place when
  // it does. They are removed before the checks, so that a failing one does not leave them to
  // later tests.
  lib::Status st = exporter_.exportAPIClient(d);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTPS_PROXY");
  EXPECT_TRUE(st.ok()) << st.message();
  ASSERT_EQ(endpoint.Requests().size(), 1u);
  // A request through a proxy would name the full URL here; the bare path shows a direct one.
  EXPECT_EQ(endpoint.Requests()[0].Target, "/in");
  EXPECT_THAT(Log(), HasSubstr("API client export successful statusCode=200"));
}

TEST_F(ExportTest, CertificateCheckingFollowsTheSetting) {
  namespace tc = server::testcerts;
  auto key = tc::NewKey(tc::KeyType::kEC);
  auto ca = tc::SelfSigned(key, {.common_name = "Kestova Test CA",
                                 .basic_constraints = "critical,CA:TRUE",
                                 .key_usage = "critical,digitalSignature,keyCertSign",
                                 .subject_alt_name = "DNS:localhost,IP:127.0.0.1"});
  testutil::HTTPFake endpoint(testutil::HTTPFakeTLS{.CertPEM = tc::CertificatePEM(ca), .KeyPEM = tc::PKCS8PEM(key)});
  endpoint.Answer("/in", {.Status = 200});
  document::DocumentExport d = Record();
  d.Output.APIClient = B64("{}");
  d.Output.APIClientConfig = {.Enabled = true, .URL = endpoint.URL("/in"), .ValidateServerCert = false};
  ASSERT_THAT(d.Output.APIClientConfig.URL, StartsWith("https://"));
  lib::Status st = exporter_.exportAPIClient(d);
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(endpoint.Requests().size(), 1u);
  d.Output.APIClientConfig.ValidateServerCert = true;
  EXPECT_THAT(exporter_.exportAPIClient(d).message(), StartsWith("apiClientRequestError: "));
  // Still the one request from before: with checking on, the connection ends in the handshake and
  // the payload is not sent.
  EXPECT_EQ(endpoint.Requests().size(), 1u);
}

// ---- The export cache

TEST_F(ExportTest, TheCacheTakesARecordWhoseReplyIsNoBase64AndForgetsItAfterFiveMinutes) {
  document::DocumentExport d = Record();
  d.Output.APIServer = "not base64!";
  // Fills the cache directly, so no fetch, pause or event takes part.
  exporter_.setExportCache({{"signature", "S"}}, d);
  auto [cached, ok] = exporter_.Get();
  ASSERT_TRUE(ok);
  // The reply that could not be decoded is empty here, while its original text stays in the cached
  // record.
  EXPECT_EQ(cached.APIOutput, "");
  EXPECT_EQ(cached.ExportData.Output.APIServer, "not base64!");
  EXPECT_EQ(cached.ExportFiles.at("signature"), "S");
  EXPECT_THAT(Log(), HasSubstr("API Server: Failed to decode API output from template error="));
  EXPECT_THAT(Log(), HasSubstr("API Server: Export data cached ttl=5m hasApiOutput=false"));
  // At 4:59 the record is still there and at exactly 5:00 it is gone, the same limit as for the
  // mark against a repeated export.
  clock_.Advance(5min - 1s);
  EXPECT_TRUE(exporter_.Get().second);
  clock_.Advance(1s);
  EXPECT_FALSE(exporter_.Get().second);
}

}  // namespace
}  // namespace kestova::desktop
