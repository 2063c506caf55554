// The desktop's server link against the real device link: the in-process
// server of the devicelink harness on a real system database, reached over
// loopback by the link in this process (fake clock) and by the built program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "desktop/config.h"
#include "desktop/grpc.h"
#include "desktop/servertest/link_test_util.h"
#include "desktop/testing/fixture.h"
#include "lib/format.h"
#include "server/devicelink/device_record.h"
#include "server/devicelink/events.h"
#include "server/devicelink/testing/harness.h"
#include "testutil/process.h"
#include "testutil/wait.h"
#include "testutil/tree.h"

namespace kestova::desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using kestova::testing::DeviceLinkHarness;
using testing::kDataset;
using testing::kGroup;
using testing::MRZGroupConfig;

// Drives the desktop's link against a live device link, first inside the test process with a
// recording shell, then as the built program in a process of its own. Server events arrive on the
// link's stream and turn into views, page events or an export, depending on whether a window
// exists and the page has reported ready. The tests send events from the harness and read the
// effect from the shell, the log and the server's database. Ids and the host name are set before
// the link connects.
class DesktopServerTest : public testing::HarnessFixture {
 protected:
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& e : shell_.events()) out.push_back(e.name + " " + e.data);
    return out;
  }
};

TEST_F(DesktopServerTest, ATerminalServerSessionRegistersWithItsClientName) {
  DeviceLinkHarness h({.configJSON = MRZGroupConfig()});
  testutil::WriteFile(tmp_.Path("id.txt"), "ws1234");
  SetEnv("CLIENTNAME", "pc-07");
  // The id is the content of id.txt, a slash and the client name in capitals: "ws1234" and "pc-07"
  // give "ws1234/PC-07", the key under which the server files the device.
  ASSERT_TRUE(initDeviceID(app_).ok());
  Connect(h);
  auto record = server::GetDevice(h.db(), "ws1234/PC-07");
  ASSERT_TRUE(record.ok()) << record.error().message() << "\n" << log_.text();
  EXPECT_EQ(record->Type, "TERMINAL_SERVER");
  EXPECT_EQ(record->AppName, "Kestova-Desktop");
  EXPECT_EQ(app_.deviceID(), "ws1234/PC-07");  // the server's configuration leaves it
}

TEST_F(DesktopServerTest, AnMRZReadRunsFromStartToExport) {
  DeviceLinkHarness h({.configJSON = MRZGroupConfig()});
  SetIDs("DESK-1", "DESK-1");
  // Desktop and driver name the same host in different case, "pc-road" and "PC-ROAD", so the
  // pairing must ignore case or the driver's read would never reach this desktop.
  app_.hostname = [] { return std::optional<std::string>("pc-road"); };
  Link& link = Connect(h);
  // The driver of the same machine joins the desktop.
  kestova::testing::Client driver = h.Driver("DRV-1", "PC-ROAD");
  ASSERT_TRUE(testing::DriverFetchesConfig(driver));

  ASSERT_TRUE(link.grpcStartOnlineTransaction(kDataset, "", "").ok()) << log_.text();
  ASSERT_TRUE(testutil::WaitUntil([&] { return !shell_.views().empty(); })) << log_.text();
  EXPECT_THAT(shell_.views(), ElementsAre("processing"));
  // Read without a further wait once the first view is there, so the link must store the start
  // before it asks the shell for the view.
  const document::StartTransactionData start = app_.startedTransaction.Get();
  EXPECT_EQ(start.Status, "WAITING_FOR_MRZ");
  EXPECT_EQ(start.DatasetUUID, kDataset);
  EXPECT_FALSE(start.TransactionID.empty());

  ASSERT_TRUE(driver.SendMRZ().ok());
  ASSERT_TRUE(testutil::WaitUntil([&] { return shell_.views().size() == 2; })) << log_.text();
  EXPECT_THAT(shell_.views(), ElementsAre("processing", "result"));
  // The server's progress text waits for the page.
  ASSERT_TRUE(testutil::WaitUntil([&] { return log_.text().find("Zpracování dat z MRZ...") != std::string::npos; }));
  EXPECT_TRUE(shell_.events().empty());
  // The number of events held back is taken from the log instead of being fixed here, as the
  // server may send more than the one progress text.
  const int buffered = Count("Events: buffered event (frontend not ready)");
  link.markFrontendReady();
  // The size is read straight after markFrontendReady, which therefore has to deliver the held
  // events before it returns. Later events go to the page directly, hence flushed + 1 below.
  const std::size_t flushed = shell_.events().size();
  EXPECT_EQ(flushed, static_cast<std::size_t>(buffered));
  EXPECT_THAT(Messages(), ::testing::Contains(R"(TRANSACTION-MESSAGE ["Zpracování dat z MRZ..."])")) << log_.text();
  ASSERT_TRUE(h.streams().sendTransactionMessage("DESK-1", "Later"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return shell_.events().size() == flushed + 1; }));
  EXPECT_EQ(Messages().back(), R"(TRANSACTION-MESSAGE ["Later"])");

  auto confirm = link.grpcGetTransactionConfirm();
  ASSERT_TRUE(confirm.ok()) << confirm.error().message();
  EXPECT_EQ(confirm->Data.PersonalData.Surname, "ERIKSSON");
  EXPECT_EQ(confirm->Data.Transaction.Status, "CONFIRM");

  // The window is closed: the export runs directly, page events are dropped.
  shell_.SetWindow(false);
  // The page is no longer ready, which with a window would mean buffering. Without one the events
  // must be dropped instead, and the unchanged count of buffered events at the end shows that.
  link.resetFrontendReady();
  ASSERT_TRUE(link.grpcCompleteTransaction().ok());
  ASSERT_TRUE(WaitForLog("Events: Window not available, exporting directly"));
  EXPECT_EQ(exports(), 1);
  ASSERT_TRUE(h.streams().sendTransactionMessage("DESK-1", "Dropped"));
  // Serves as a marker: events keep their order on the stream, so once this one has produced the
  // third view, the "Dropped" message before it has been dealt with and its absence can be
  // checked.
  ASSERT_TRUE(h.streams().notifyDesktopTransaction("DESK-1", "TRANSACTION-CONFIRM", {}));
  ASSERT_TRUE(testutil::WaitUntil([&] { return shell_.views().size() == 3; }));
  EXPECT_EQ(Messages().back(), R"(TRANSACTION-MESSAGE ["Later"])");
  EXPECT_EQ(Count("Events: buffered event"), buffered);
}

// The built program, started against the harness, ends with code 0 on the
// server's "QUIT".
TEST(DesktopProgramTest, TheServersQuitEndsTheProgramWithCodeZero) {
  DeviceLinkHarness h({.configJSON = MRZGroupConfig()});
  testutil::TempDir dir;
  ::mkdir(dir.Path("data").c_str(), 0755);
  ::mkdir(dir.Path("run").c_str(), 0700);
  testutil::WriteFile(dir.Path("data/config.json"),
                      lib::Sprintf(R"({"serverUrl": "http://127.0.0.1:%d", "logLevel": "debug"})", h.port()));
  testutil::WriteFile(dir.Path("data/id.txt"), "DESK-QUIT-1");
  // CLIENTNAME is emptied so that no client name is appended to the id from id.txt; the quit below
  // is addressed to plain "DESK-QUIT-1".
  testutil::Process p({testutil::BuildPath(KESTOVA_DESKTOP_BINARY)},
                      {"VOZOZUDED_DATA_DIR=" + dir.Path("data"), "XDG_RUNTIME_DIR=" + dir.Path("run"), "CLIENTNAME=",
                       "KESTOVA_DESKTOP_HEADLESS=1"},
                      dir.Path("out"));
  // The program needs time to start and open its stream, so the send is repeated until it reports
  // success.
  ASSERT_TRUE(testutil::WaitUntil([&] { return h.streams().sendQuitEvent("DESK-QUIT-1"); }, 30s))
      << testutil::ReadFile(dir.Path("data/logs/application.log"));
  EXPECT_EQ(p.Wait(), 0) << p.err();
  const std::string log = testutil::ReadFile(dir.Path("data/logs/application.log"));
  EXPECT_THAT(log, HasSubstr("Events: received QUIT command from server - terminating application"));
  EXPECT_THAT(log, HasSubstr("Config received from server"));
}

}  // namespace
}  // namespace kestova::desktop
