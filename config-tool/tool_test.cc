/*
 * Checks the configuration tool without opening its window: colour sets, the address check, the
 * config file, saves, tokens and the folder watcher. Most tests work in a throwaway data folder
 * and follow the path a click would take, from config file to Tool to UI fields, then one handler
 * call. They then compare the status line, its colour, the record in memory and the exact bytes on
 * disk. Those bytes are a contract here, so a change in key order, indent or escaping breaks many
 * cases at once.
 */
#include "config-tool/tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "filewatch/filewatch.h"
#include "lib/base64.h"
#include "lib/context.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::configtool {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The status line's colour tells success from failure, so the tests compare it with SuccessText
// and ErrorText of this same set.
const AppStyles kLight = initStyles(false);

// gtest builds a new fixture for each test, so no file or record carries over between tests.
// Within one test the loops share tool_ and must reset it themselves.
class ToolTest : public ::testing::Test {
 protected:
  // The data folder is a child of the temporary one, which lets a test remove it or put a file in
  // its place. A failed assertion here keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(initDataDir(tool_, dir_.Path("data")).ok()); }
  std::string file() const { return tool_.configPath(); }
  // Relies on FileMode giving a negative number for a path that does not exist.
  bool fileExists() const { return testutil::FileMode(file()) >= 0; }
  std::string text() const { return testutil::ReadFile(file()); }
  // Loads `content` as the file and opens the window's state on it.
  UI Open(const std::string& content) {
    testutil::WriteFile(file(), content);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a
    // function that returns a UI.
    EXPECT_TRUE(loadConfig(tool_).ok());
    // The UI works on tool_ itself, not on a copy: tests read tool_.Config after a handler to see
    // what it changed.
    return UI(tool_, kLight);
  }

  // Declared before tool_, so it is destroyed after it and the folder outlives the Tool that
  // points into it.
  testutil::TempDir dir_;
  Tool tool_;
};

TEST(StylesTest, DarkAndLightSets) {
  const AppStyles dark = initStyles(true), light = initStyles(false);
  EXPECT_EQ(dark.PrimaryButton.Background, (Color{0, 120, 215, 255}));
  EXPECT_EQ(dark.PrimaryButton.Foreground, (Color{0, 0, 0, 255}));
  EXPECT_EQ(light.PrimaryButton.Background, (Color{0, 100, 200, 255}));
  EXPECT_EQ(light.PrimaryButton.Foreground, (Color{255, 255, 255, 255}));
  EXPECT_EQ(dark.SuccessText, (Color{0, 200, 0, 255}));
  EXPECT_EQ(light.SuccessText, (Color{0, 150, 0, 255}));
  EXPECT_EQ(dark.ErrorText, (Color{255, 100, 100, 255}));
  EXPECT_EQ(light.ErrorText, (Color{200, 0, 0, 255}));
  // An alpha of 220 covers about 86 % (220/255), so a little of what lies beneath still shows.
  EXPECT_EQ(dark.DialogOverlay, (Color{0, 0, 0, 220}));
  EXPECT_EQ(themePalette(true).Bg, (Color{28, 27, 31, 255}));
  EXPECT_EQ(themePalette(false).Bg, (Color{254, 247, 255, 255}));
}

TEST(URLCheckTest, ThreeSteps) {
  struct Case {
    const char* url;
    URLCheck want;
  } cases[] = {
      {"https://srv:9290", URLCheck::kOK},
      {"HTTPS://h:1", URLCheck::kOK},
      {"http://h:99999/any/path?q=1#f", URLCheck::kOK},
      {"http://[::1]:9290", URLCheck::kOK},
      {"localhost:9290", URLCheck::kScheme},  // the host is read as the scheme
      {"192.168.1.1:9290", URLCheck::kSyntax},
      {"srv", URLCheck::kScheme},
      {"ftp://srv", URLCheck::kScheme},
      {"https://", URLCheck::kAuthority},
      {"https://:8080", URLCheck::kAuthority},
      {"https:srv", URLCheck::kAuthority},
      {"https://h:80a", URLCheck::kSyntax},
      {"https://h:a", URLCheck::kSyntax},
      {"https://h:/x", URLCheck::kOK},
      {"https://h h", URLCheck::kSyntax},
      {" https://h", URLCheck::kSyntax},
      {"", URLCheck::kScheme},
  };
  for (const auto& c : cases) EXPECT_EQ(checkServerURL(c.url), c.want) << c.url;
}

TEST_F(ToolTest, SaveChecksAndWrites) {
  struct Case {
    std::string field;
    bool check;
    std::string message;  // the status line
    std::string file;     // "" when nothing may be written
  } cases[] = {
      {"localhost:9290", true, "Chyba: URL musí začínat http:// nebo https://", ""},
      {"192.168.1.1:9290", true, "Chyba: Neplatný formát URL adresy", ""},
      {"https://", true, "Chyba: URL musí obsahovat platnou adresu serveru", ""},
      {"https://:8080", true, "Chyba: URL musí obsahovat platnou adresu serveru", ""},
      {"HTTPS://h:1", true, "Konfigurace byla úspěšně uložena",
       "{\n  \"serverUrl\": \"HTTPS://h:1\",\n  \"validateCert\": true\n}"},
      {" https://h:1 ", false, "Konfigurace byla úspěšně uložena",
       "{\n  \"serverUrl\": \"https://h:1\",\n  \"validateCert\": false\n}"},
      {"", true, "Konfigurace byla úspěšně uložena", "{\n  \"serverUrl\": \"\",\n  \"validateCert\": true\n}"},
      {"https://a/?x=1&y=2", false, "Konfigurace byla úspěšně uložena",
       "{\n  \"serverUrl\": \"https://a/?x=1\\u0026y=2\",\n  \"validateCert\": false\n}"},
      {"https://a/<b>", false, "Chyba: Neplatný formát URL adresy", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    ::unlink(file().c_str());
    // With the file gone, loading empties the record. Without this the last case would find the
    // address saved by the case before it and fail the check that a refused address never reaches
    // Config.
    ASSERT_TRUE(loadConfig(tool_).ok());
    UI ui(tool_, kLight);
    ui.serverURLEditor = c.field;
    ui.validateCert = c.check;
    ui.handleSave();
    EXPECT_EQ(ui.statusMessage, c.message);
    // An empty expected file stands for a refused save, and from it follow the colour, the missing
    // file and the untouched record.
    EXPECT_EQ(ui.statusColor, c.file.empty() ? kLight.ErrorText : kLight.SuccessText);
    EXPECT_EQ(ui.serverURLEditor, c.field) << "the field keeps what was typed";
    if (c.file.empty()) {
      EXPECT_FALSE(fileExists());
      EXPECT_EQ(tool_.Config.ServerURL, "");
    } else {
      EXPECT_EQ(text(), c.file);
      EXPECT_EQ(testutil::FileMode(file()), 0644);
    }
  }
}

// One load and one save normalise the file. Keys match whatever their case, the address is
// trimmed, an empty logLevel is left out and a missing validateCert becomes false. Reading stops
// after the first JSON value, so the second object and the trailing text are ignored.
TEST_F(ToolTest, ReadKeepsLogLevelAndDropsUnknownKeys) {
  struct Case {
    std::string file;
    std::string written;  // after one save without changes
  } cases[] = {
      {R"({"serverUrl":" https://srv:9290 ","validateCert":true,"logLevel":"a<b","extra":1})",
       "{\n  \"serverUrl\": \"https://srv:9290\",\n  \"validateCert\": true,\n  \"logLevel\": \"a\\u003cb\"\n}"},
      {R"({"serverUrl":"https://srv:9290","validateCert":true,"other":{"x":[1,2]}})",
       "{\n  \"serverUrl\": \"https://srv:9290\",\n  \"validateCert\": true\n}"},
      {R"({"SERVERURL":"https://a","ValidateCert":true,"logLevel":""})",
       "{\n  \"serverUrl\": \"https://a\",\n  \"validateCert\": true\n}"},
      {"{\"serverUrl\":\"https://a\"}\n{\"serverUrl\":\"https://b\"} trailing",
       "{\n  \"serverUrl\": \"https://a\",\n  \"validateCert\": false\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    UI ui = Open(c.file);
    // Nothing is typed before this save, so the address written shows that the UI took its fields
    // from the loaded record.
    ui.handleSave();
    EXPECT_EQ(ui.statusMessage, "Konfigurace byla úspěšně uložena");
    EXPECT_EQ(text(), c.written);
  }
}

TEST_F(ToolTest, ReadFailures) {
  // Nothing there: an empty record, no error, no file made.
  ASSERT_TRUE(loadConfig(tool_).ok());
  // A first start without a file is a normal state, so callers need no special case for it.
  EXPECT_EQ(tool_.Config, clientconfig::tConfig{});
  EXPECT_FALSE(fileExists());

  // A byte-order mark: nothing decodes.
  testutil::WriteFile(file(), "\xEF\xBB\xBF{\"serverUrl\":\"https://srv:9290\",\"validateCert\":true}");
  // The mark is three bytes in front of valid JSON; they alone make the load fail.
  auto st = loadConfig(tool_);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), StartsWith("failed to decode config: "));
  EXPECT_EQ(tool_.Config.ServerURL, "");

  // A value of the wrong type: what was read stays, untrimmed.
  testutil::WriteFile(file(), R"({"serverUrl":" https://a ","validateCert":"yes","logLevel":"debug"})");
  // Decoding goes on past the bad validateCert, so logLevel behind it is still read. The blanks
  // around the address remain because trimming happens only after a decode without errors.
  st = loadConfig(tool_);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), StartsWith("failed to decode config: "));
  EXPECT_EQ(tool_.Config.ServerURL, " https://a ");
  EXPECT_EQ(tool_.Config.LogLevel, "debug");

  // Not readable as a file.
  ::unlink(file().c_str());
  ASSERT_EQ(::mkdir(file().c_str(), 0755), 0);
  // A directory under the file's name fails with a different prefix than bad JSON, which lets a
  // reader of the message tell the two apart.
  st = loadConfig(tool_);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), StartsWith("failed to open config file: "));
}

TEST(DataDirTest, MadeWithParentsAndLeftAsItIs) {
  testutil::TempDir dir;
  // The umask belongs to the whole process and cuts the rights of new folders. Fixing it at 022
  // makes the expected 0755 independent of the shell that starts the tests.
  const mode_t old = ::umask(022);
  Tool tool;
  ASSERT_TRUE(initDataDir(tool, dir.Path("a/b/c")).ok());
  EXPECT_EQ(tool.dataDir, dir.Path("a/b/c"));
  EXPECT_EQ(testutil::FileMode(dir.Path("a")), 0755);
  EXPECT_EQ(testutil::FileMode(dir.Path("a/b/c")), 0755);
  EXPECT_EQ(tool.configPath(), dir.Path("a/b/c/config.json"));

  // 0700 differs from what a new folder gets, so a second initDataDir that set the rights again
  // would be noticed.
  ASSERT_EQ(::chmod(dir.Path("a/b/c").c_str(), 0700), 0);
  ASSERT_TRUE(initDataDir(tool, dir.Path("a/b/c")).ok());
  EXPECT_EQ(testutil::FileMode(dir.Path("a/b/c")), 0700) << "no rights are re-applied";
  ::umask(old);

  // A plain file as a parent makes the creation fail for every user, root included, which a folder
  // without write permission would not.
  testutil::WriteFile(dir.Path("file"), "x");
  auto st = initDataDir(tool, dir.Path("file/sub"));
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), StartsWith("failed to create data directory: "));
  EXPECT_THAT(st.error().message(), HasSubstr("not a directory"));
}

// Encodes whatever bytes it is given, so the tests can also wrap text that is not JSON, or not an
// object.
std::string Token(const std::string& json) { return lib::Base64Encode(json); }

TEST_F(ToolTest, Tokens) {
  const std::string good = Token(R"({"serverUrl":"https://new:9290","validateCert":true})");
  std::string broken;
  // Breaks the token as a mail program might: pieces of ten characters, ended by "\n" at i = 0,
  // 20, 40 and by "\r\n" at 10, 30, 50. The decoder must skip both kinds, yet the "inner blank"
  // case shows that a space is an error.
  for (std::size_t i = 0; i < good.size(); i += 10) broken += good.substr(i, 10) + (i % 20 ? "\r\n" : "\n");
  struct Case {
    std::string name;
    std::string start;  // the file at start
    std::string token;
    std::string message;       // "" when a confirmation is asked
    std::string field;         // the address field afterwards
    std::string file;          // the file afterwards ("" for unchanged)
  } cases[] = {
      {"empty", R"({"serverUrl":"https://old"})", " \n ", "Token je prázdný", "https://old", ""},
      {"inner blank", R"({"serverUrl":"https://old"})", good.substr(0, 8) + " " + good.substr(8), "", "https://old", ""},
      {"bad padding", R"({"serverUrl":"https://old"})", good.substr(0, good.size() - 1), "", "https://old", ""},
      {"no json", R"({"serverUrl":"https://old"})", Token("not json"), "", "https://old", ""},
      {"wrong type", R"({"serverUrl":"https://old"})", Token(R"({"validateCert":"no"})"), "", "https://old", ""},
      {"byte-order mark", R"({"serverUrl":"https://old"})", Token("\xEF\xBB\xBF{}"), "", "https://old", ""},
      {"not an object", R"({"serverUrl":"https://old"})", Token("[1]"), "", "https://old", ""},
      {"same address", R"({"serverUrl":"https://new:9290"})", broken, "Konfigurace nastavena z tokenu a uložena",
       "https://new:9290", "{\n  \"serverUrl\": \"https://new:9290\",\n  \"validateCert\": true\n}"},
      {"only group", R"({"serverUrl":"https://old","validateCert":false,"logLevel":"info"})",
       Token(R"({"groupUuid":"0b7c"})"), "Konfigurace nastavena z tokenu a uložena", "https://old",
       "{\n  \"serverUrl\": \"https://old\",\n  \"validateCert\": false,\n  \"logLevel\": \"info\"\n}"},
      {"bad scheme", R"({"serverUrl":"https://old"})", Token(R"({"serverUrl":"ftp://x"})"),
       "Chyba: URL v tokenu musí začínat http:// nebo https://", "https://old", ""},
      {"bad syntax", R"({"serverUrl":"https://old"})", Token(R"({"serverUrl":" https://x"})"),
       "Chyba: Token obsahuje neplatný formát URL", "https://old", ""},
      {"no host", R"({"serverUrl":"https://old"})", Token(R"({"serverUrl":"https://:1"})"),
       "Chyba: URL v tokenu musí obsahovat platnou adresu serveru", "https://old", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UI ui = Open(c.start);
    // Sets the address field to the loaded value, so the later check can tell whether a refused
    // token touched it.
    ui.serverURLEditor = tool_.Config.ServerURL;
    ui.showTokenDialog = true;
    ui.tokenEditor = c.token;
    ui.handleToken();
    EXPECT_FALSE(ui.showTokenDialog) << "the dialog closes whatever the outcome";
    EXPECT_FALSE(ui.showTokenConfirm);
    // These failures are matched by prefix, since the rest of the text comes from the decoder. The
    // two named cases fail in base64: the JSON of `good` has 52 bytes, giving 72 characters ending
    // in "==", and "bad padding" drops the last one. The other cases with an empty message decode,
    // then fail as JSON.
    if (c.name == "inner blank" || c.name == "bad padding") {
      EXPECT_THAT(ui.statusMessage, StartsWith("Chyba při dekódování tokenu: illegal base64 data"));
    } else if (c.message.empty()) {
      EXPECT_THAT(ui.statusMessage, StartsWith("Chyba při parsování tokenu: "));
    } else {
      EXPECT_EQ(ui.statusMessage, c.message);
    }
    const bool success = !c.file.empty();
    EXPECT_EQ(ui.statusColor, success ? kLight.SuccessText : kLight.ErrorText);
    EXPECT_EQ(ui.serverURLEditor, c.field);
    EXPECT_EQ(ui.tokenEditor, c.token) << "the token field is left alone";
    // After a failure the file must still hold the starting text in its original compact form; a
    // needless rewrite would indent it and be caught.
    EXPECT_EQ(text(), success ? c.file : c.start);
  }
}

// A question is asked when the token changes the address or turns the check off. A token without
// validateCert counts as turning it off, so even one holding just a group asks here, while the
// same kind of token passed unasked in the Tokens test, where the check was already off.
TEST_F(ToolTest, TokenConfirmation) {
  struct Case {
    std::string name;
    std::string token;
    bool confirm;
    std::string warning;
    std::string file;  // after "Uložit"
  } cases[] = {
      {"new address", Token(R"({"serverUrl":"https://new:9290","validateCert":true})"), true, "",
       "{\n  \"serverUrl\": \"https://new:9290\",\n  \"validateCert\": true\n}"},
      {"check off", Token(R"({"serverUrl":"https://old"})"), true,
       "Upozornění: ověřování TLS certifikátu bude vypnuto",
       "{\n  \"serverUrl\": \"https://old\",\n  \"validateCert\": false\n}"},
      {"group only, check on", Token(R"({"groupUuid":"g"})"), true,
       "Upozornění: ověřování TLS certifikátu bude vypnuto",
       "{\n  \"serverUrl\": \"https://old\",\n  \"validateCert\": false\n}"},
  };
  const std::string start = R"({"serverUrl":"https://old","validateCert":true})";
  for (const auto& c : cases) {
    for (const bool save : {false, true}) {
      SCOPED_TRACE(c.name + (save ? " saved" : " cancelled"));
      // Writes and loads the starting file again for each answer, so a confirmed round leaves
      // nothing for the next.
      UI ui = Open(start);
      // A marker that shows handleToken leaves the status line alone while the question is open.
      ui.statusMessage = "earlier";
      ui.tokenEditor = c.token;
      ui.showTokenDialog = true;
      ui.handleToken();
      ASSERT_TRUE(ui.showTokenConfirm);
      EXPECT_FALSE(ui.showTokenDialog);
      EXPECT_EQ(ui.statusMessage, "earlier");
      EXPECT_EQ(ui.confirmWarningLine(), c.warning);
      EXPECT_THAT(ui.confirmAddressLine(), StartsWith("Nová adresa serveru: https://"));
      EXPECT_EQ(text(), start) << "nothing is saved before the answer";
      if (save) {
        ui.confirmToken();
        EXPECT_EQ(ui.statusMessage, "Konfigurace nastavena z tokenu a uložena");
        EXPECT_EQ(ui.statusColor, kLight.SuccessText);
        EXPECT_EQ(text(), c.file);
        // The expected box is derived from the file text, which works because "true" can appear
        // there only as the value of validateCert.
        EXPECT_EQ(ui.validateCert, c.file.find("true") != std::string::npos);
      } else {
        // Cancelling must leave the file, both fields and the record as they were, so a later
        // plain save cannot bring in the token's values.
        ui.cancelToken();
        EXPECT_EQ(ui.statusMessage, "Token nebyl použit");
        EXPECT_EQ(ui.statusColor, kLight.ErrorText);
        EXPECT_EQ(text(), start);
        EXPECT_EQ(ui.serverURLEditor, "https://old");
        EXPECT_TRUE(ui.validateCert);
        EXPECT_EQ(tool_.Config.ServerURL, "https://old");
        EXPECT_TRUE(tool_.Config.ValidateCert);
      }
      EXPECT_FALSE(ui.showTokenConfirm);
    }
  }
}

TEST_F(ToolTest, SaveFailureKeepsTheValues) {
  // The folder is gone and a file stands in its place.
  ASSERT_EQ(::rmdir(tool_.dataDir.c_str()), 0);
  // Creating anything below a plain file fails for root as well, so this test does not depend on
  // who runs it.
  testutil::WriteFile(tool_.dataDir, "x");
  UI ui(tool_, kLight);
  ui.serverURLEditor = "https://h";
  ui.validateCert = true;
  ui.handleSave();
  EXPECT_THAT(ui.statusMessage, StartsWith("Chyba při ukládání: failed to write config file: "));
  // The hint about root belongs to refused permissions alone; here root rights would not help.
  EXPECT_THAT(ui.statusMessage, Not(HasSubstr("root")));
  EXPECT_EQ(ui.statusColor, kLight.ErrorText);
  // The record takes the new values before the write and is not rolled back, so after a failed
  // save memory and disk differ.
  EXPECT_EQ(tool_.Config.ServerURL, "https://h");
  EXPECT_TRUE(tool_.Config.ValidateCert);
}

// A save refused for want of rights says that it needs root: the status
// line of one save by the user nobody on a folder of root's.
TEST_F(ToolTest, SaveRefusedNeedsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  // Lets other users pass through the temporary folder to the data folder, which stays root's.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  testutil::WriteFile(file(), R"({"serverUrl":"https://old"})");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Giving up root cannot be undone, so a child process does it. gtest would not see a failed
  // check there, so the child sends its status line through the pipe and reports its own trouble
  // by exit code: 2 for the change of user, 3 for a short write.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // The group goes first: once the user is no longer root, the process may not change its group.
    // The child leaves by _exit, so it never runs the fixture's destructors or the remaining
    // tests.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    UI ui(tool_, kLight);
    ui.serverURLEditor = "https://h";
    ui.handleSave();
    const std::string& m = ui.statusMessage;
    ssize_t n = ::write(fds[1], m.data(), m.size());
    ::_exit(n == static_cast<ssize_t>(m.size()) ? 0 : 3);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  // Ends when read returns 0, which needs every write end closed: the parent has closed its copy
  // and the child's closes as it exits.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_THAT(got, StartsWith("Chyba při ukládání: failed to write config file: "));
  EXPECT_THAT(got, HasSubstr("permission denied – uložení vyžaduje oprávnění root"));
  // A refused save must leave the old file complete, not emptied or half written.
  EXPECT_EQ(text(), R"({"serverUrl":"https://old"})");
}

// A watcher of the folder, as the driver and the desktop program keep one,
// reading the file at every write sees each save whole, once.
TEST_F(ToolTest, WatcherSeesEachSaveWhole) {
  // Guards `seen`, which the watcher's handler fills while the test thread waits on its size.
  std::mutex mu;
  std::vector<std::string> seen;
  auto [ctx, cancel] = lib::WithCancel(lib::Background());
  filewatch::Handlers h;
  h.OnChange = [&](filewatch::Change c) {
    if (c != filewatch::Change::kWrite) return;
    // Reads the file before taking the lock, so the waiting test thread is not held up by file
    // access.
    std::string t = testutil::ReadFile(file());
    std::lock_guard g(mu);
    seen.push_back(std::move(t));
  };
  // Started before the first save, since a save made earlier would bring no event and the counts
  // would not match.
  auto w = filewatch::FileWatcher::Start(tool_.dataDir, "config.json", std::move(h), ctx);
  ASSERT_TRUE(w.ok()) << w.error().message();
  UI ui(tool_, kLight);
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) {
    // Each address is different and grows by 300 characters, up to 5700 in the last round (19 ×
    // 300). A partial read therefore equals none of the expected texts, and a long file gives a
    // piecemeal write more chance to show.
    ui.serverURLEditor = "https://host-" + std::to_string(i) + ".example:9290/" + std::string(static_cast<std::size_t>(i) * 300, 'p');
    ui.validateCert = i % 2 == 0;
    ui.handleSave();
    ASSERT_EQ(ui.statusMessage, "Konfigurace byla úspěšně uložena");
    want.push_back(text());
  }
  // Waits for at least the expected number; the exact count is checked after the watcher has
  // stopped, when a second event for one save would show as a surplus.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    std::lock_guard g(mu);
    return seen.size() >= want.size();
  })) << "not every save was seen";
  // The end of the run comes after every event of the saves.
  w->reset();
  cancel();
  std::lock_guard g(mu);
  ASSERT_EQ(seen.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    // A reader may come late and find a later save, never a part of one.
    EXPECT_NE(std::find(want.begin(), want.end(), seen[i]), want.end()) << seen[i];
  }
  // No save follows the last one, so the read for its event can find nothing but the final text.
  EXPECT_EQ(seen.back(), want.back());
}

}  // namespace
}  // namespace kestova::configtool
