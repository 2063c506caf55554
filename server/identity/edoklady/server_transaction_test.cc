// Server-flow presentations against the fake API: creation, state and
// result, the mapping of the presented attributes and their JSON form,
// cancellation and the wait on a fake clock.
#include "server/identity/edoklady/server_transaction.h"

#include <thread>

#include "server/identity/edoklady/testing/fixture.h"
#include "testutil/wait.h"

namespace kestova::server::edoklady {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

class ServerTransactionTest : public testing::EDokladyTest {
 protected:
  // Counts every request since the test began, so a test in a loop has to compare with an earlier
  // count.
  std::size_t Calls() const { return api_.Requests().size(); }
};

// Holds the awkward cases of the mapping in one answer: a name in the wrong case ("Title"), a
// repeated one ("title"), an unknown one, flags written "True", "true" and "false", and a second
// document without any credentials.
constexpr char kTwoDocuments[] = R"({"presentationResult":"SUCCESS","obtainedDocuments":[
 {"documentName":"org.iso.18013.5.1.CZ.mID","obtainedCredentials":[
  {"name":"family_name","value":"NOVÁKOVÁ","attributeDataType":"string"},
  {"name":"given_name","value":"JANA","attributeDataType":"string"},
  {"name":"portrait","value":"iVBORw0KGgo=","attributeDataType":"bytes"},
  {"name":"sex","value":" female ","attributeDataType":"string"},
  {"name":"nationality","value":"Česká republika","attributeDataType":"string"},
  {"name":"age_over_18","value":"True","attributeDataType":"bool"},
  {"name":"age_over_21","value":"true","attributeDataType":"bool"},
  {"name":"age_over_15","value":"false","attributeDataType":"bool"},
  {"name":"Title","value":"Ing.","attributeDataType":"string"},
  {"name":"title","value":"Mgr.","attributeDataType":"string"},
  {"name":"title","value":"Bc.","attributeDataType":"string"},
  {"name":"unknown_thing","value":"x","attributeDataType":"string"},
  {"name":"personal_number","value":"8551011234","attributeDataType":"string"}]},
 {"documentName":"org.iso.18013.5.1.CZ.other"}]})";

TEST_F(ServerTransactionTest, CreationSendsTheCounterAndItsRequests) {
  const std::string id = api_.AddCounter("KST-PC001");
  TVirtualService counter{id, "KST-PC001", "", {}};
  std::vector<ServerFlowDocumentRequest> wanted = {
      {"org.iso.18013.5.1.CZ.mID", {{"family_name", false}, {"portrait", true}}}};
  auto tx = counter.CreateServerTransaction(ctx_, wanted, signer());
  ASSERT_TRUE(tx.ok()) << tx.error().message();
  // rfind with position 0 can match only at the start, so this checks the prefix "tx-".
  EXPECT_EQ(tx->ID.rfind("tx-", 0), 0u);
  // Creation reads no state; State and ValidTo wait for the first Get.
  EXPECT_EQ(tx->State, "");
  EXPECT_FALSE(tx->ValidTo.has_value());
  auto none = counter.CreateServerTransaction(ctx_, std::nullopt, signer());
  ASSERT_TRUE(none.ok());
  auto bodies = api_.PresentationRequests();
  ASSERT_EQ(bodies.size(), 2u);
  // The whole body is compared, so the key order and the explicit false are part of the check.
  EXPECT_EQ(bodies[0], "{\"virtualServiceCounterId\":\"" + id +
                           "\",\"requestDocuments\":[{\"documentName\":\"org.iso.18013.5.1.CZ.mID\",\"attributes\":["
                           "{\"name\":\"family_name\",\"intentToRetain\":false},{\"name\":\"portrait\",\"intentToRetain\":true}]}]}");
  // A request without a document list sends null, not an empty array.
  EXPECT_EQ(bodies[1], "{\"virtualServiceCounterId\":\"" + id + "\",\"requestDocuments\":null}");

  // The body is valid JSON, so the refusal comes from the status alone.
  api_.Script("POST", "/integration/presentation/server/requestPresentation", {.Status = 200, .Body = "{}"});
  EXPECT_EQ(counter.CreateServerTransaction(ctx_, wanted, signer()).error().message(), "unexpected response code: 200");
  // The right status with JSON that breaks off, so here the decoder has to fail.
  api_.Script("POST", "/integration/presentation/server/requestPresentation", {.Status = 201, .Body = "{\"transactionId\":"});
  EXPECT_FALSE(counter.CreateServerTransaction(ctx_, wanted, signer()).ok());
}

TEST_F(ServerTransactionTest, TheResultIsMappedAndWrittenByteForByte) {
  api_.SetTransaction("tx-42", "RESPONSE_RECEIVED", kTwoDocuments);
  TServerTransaction tx("tx-42");
  ASSERT_TRUE(tx.Get(ctx_, signer()).ok());
  EXPECT_EQ(tx.State, "RESPONSE_RECEIVED");
  ASSERT_TRUE(tx.ValidTo.has_value());
  EXPECT_EQ(lib::FormatRFC3339(*tx.ValidTo), "2030-01-02T03:09:05Z");
  EXPECT_EQ(tx.ResultStatus, "SUCCESS");
  ASSERT_EQ(tx.Results.size(), 2u);
  auto first = lib::ToJSON(tx.Results[0]);
  ASSERT_TRUE(first.ok());
  // "Title" matches no attribute and the second "title" wins, giving "Bc.". "True" is not "true",
  // so Age18 is false, while Age60 and Age65 were never sent and are null. Sex and Nationality
  // show their normalised forms.
  EXPECT_EQ(*first,
            "{\"DocumentName\":\"org.iso.18013.5.1.CZ.mID\",\"Portait\":\"iVBORw0KGgo=\",\"FamilyName\":\"NOVÁKOVÁ\","
            "\"GivenName\":\"JANA\",\"ResidentAddress\":\"\",\"PersonalNumber\":\"8551011234\",\"BirthDate\":\"\","
            "\"BirthPlace\":\"\",\"Nationality\":\"CZE\",\"Sex\":\"F\",\"Signature\":\"\",\"DocumentNumber\":\"\","
            "\"IssueDate\":\"\",\"ExpiryDate\":\"\",\"IssuingAuthority\":\"\",\"ChangeOfData\":\"\","
            "\"OfficialRecords\":\"\",\"MaritalStatus\":\"\",\"Title\":\"Bc.\",\"Age15\":false,\"Age18\":false,"
            "\"Age21\":true,\"Age60\":null,\"Age65\":null}");
  // A document without "obtainedCredentials" is still a result, with its name and otherwise
  // defaults.
  auto second = lib::ToJSON(tx.Results[1]);
  ASSERT_TRUE(second.ok());
  EXPECT_THAT(*second, HasSubstr("{\"DocumentName\":\"org.iso.18013.5.1.CZ.other\",\"Portait\":\"\""));
  EXPECT_THAT(*second, HasSubstr("\"Age15\":null"));
  auto reqs = api_.Requests();
  // Exactly two calls, the state first and then the result under the same id.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Target, "/integration/presentation/server/transactions/tx-42");
  EXPECT_EQ(reqs[1].Target, "/integration/presentation/server/transactions/tx-42/result");
}

TEST_F(ServerTransactionTest, OnlyResponseReceivedFetchesTheResult) {
  // The last entry differs from the real state only in case and must not trigger the fetch.
  for (const char* state : {"OPEN", "WAITING_FOR_RESPONSE", "FINISHED", "TIMEOUT", "response_received"}) {
    SCOPED_TRACE(state);
    // A result is ready in each case, so an unwanted fetch would show up in Results as well as in
    // the count.
    api_.SetTransaction("tx-1", state, kTwoDocuments);
    TServerTransaction tx("tx-1");
    const std::size_t before = Calls();
    ASSERT_TRUE(tx.Get(ctx_, signer()).ok());
    EXPECT_EQ(tx.State, state);
    EXPECT_TRUE(tx.Results.empty());
    EXPECT_EQ(Calls(), before + 1);
  }
}

TEST_F(ServerTransactionTest, AFailedResultKeepsTheState) {
  api_.SetTransaction("tx-1", "RESPONSE_RECEIVED", kTwoDocuments);
  // Only the second call fails; the state before it is still answered normally.
  api_.Script("GET", "/integration/presentation/server/transactions/tx-1/result", {.Status = 500});
  TServerTransaction tx("tx-1");
  EXPECT_EQ(tx.Get(ctx_, signer()).message(), "unexpected response code: 500");
  EXPECT_EQ(tx.State, "RESPONSE_RECEIVED");
  EXPECT_TRUE(tx.Results.empty());

  // This id was never set up, so the first call already gets 404.
  TServerTransaction gone("tx-404");
  EXPECT_EQ(gone.Get(ctx_, signer()).message(), "unexpected response code: 404");
  // The state is a number where text is expected, so decoding fails in spite of the good status.
  api_.Script("GET", "/integration/presentation/server/transactions/tx-1", {.Body = "{\"state\":5}"});
  EXPECT_FALSE(tx.Get(ctx_, signer()).ok());
}

TEST_F(ServerTransactionTest, AfterCancelGetMakesNoCall) {
  api_.SetTransaction("tx-1", "OPEN", "");
  TServerTransaction tx("tx-1");
  tx.Cancel();
  // Get reports success after a cancellation; State alone tells of it.
  ASSERT_TRUE(tx.Get(ctx_, signer()).ok());
  EXPECT_EQ(tx.State, "CANCELED");
  EXPECT_EQ(Calls(), 0u);
  // The copy takes over the cancel flag, so it makes no call either.
  TServerTransaction copy = tx;
  ASSERT_TRUE(copy.Get(ctx_, signer()).ok());
  EXPECT_EQ(Calls(), 0u);
}

TEST_F(ServerTransactionTest, GetWaitPollsEveryTwoSecondsUntilTheStateMoves) {
  lib::FakeClock clock(lib::Time::DateUTC(2026, 1, 1));
  // Set before the thread starts, because GetWait picks its clock once, on entry.
  SetSettings({.Endpoint = api_.Endpoint(), .RootsPEM = ca_.certPEM, .Clock = &clock});
  api_.SetTransaction("tx-1", "OPEN", "");
  TServerTransaction tx("tx-1");
  // Starts as an error, so an OK at the end can only come from GetWait.
  lib::Status done = lib::Error("not run");
  std::thread waiter([&] { done = tx.GetWait(ctx_, signer()); });
  // The fake time may move only once the waiter is asleep; an earlier Advance could pass before
  // the sleep begins and leave it waiting.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // Shows that the first pause comes before the first call.
  EXPECT_EQ(Calls(), 0u);
  clock.Advance(2s);
  // The call runs on the other thread, so the test has to wait for it in real time.
  ASSERT_TRUE(testutil::WaitUntil([&] { return Calls() == 1; }));
  ASSERT_TRUE(clock.WaitForSleepers(1));  // pending: waits again
  // Changed while the waiter sleeps, so the next poll is certain to see the new state.
  api_.SetTransaction("tx-1", "WAITING_FOR_RESPONSE", "");
  clock.Advance(2s);
  ASSERT_TRUE(testutil::WaitUntil([&] { return Calls() == 2; }));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  api_.SetTransaction("tx-1", "FAILED", "");
  clock.Advance(2s);
  // After the join, done and tx can be read without a lock.
  waiter.join();
  EXPECT_TRUE(done.ok()) << done.message();
  EXPECT_EQ(tx.State, "FAILED");
  // One call for each 2 s step: "OPEN", "WAITING_FOR_RESPONSE" and "FAILED". The last ends the
  // wait without being an error.
  EXPECT_EQ(Calls(), 3u);
  EXPECT_TRUE(testutil::LoggedAt(LogText(), "DEBUG", "Transaction still pending"));

  // A failing Get ends the wait with its error.
  TServerTransaction gone("tx-404");
  // done can be used again because the first thread has been joined.
  std::thread again([&] { done = gone.GetWait(ctx_, signer()); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(2s);
  again.join();
  EXPECT_EQ(done.message(), "unexpected response code: 404");
}

TEST(NormalizeSex, KnownFormsAndTheRest) {
  struct Case {
    const char* in;
    const char* want;
  };
  // " x " comes back with its spaces, as trimming serves the comparison only; "females" shows that
  // whole words are compared, not beginnings.
  for (const Case& tc : {Case{" m ", "M"}, Case{" female ", "F"}, Case{"MALE", "M"}, Case{"f", "F"}, Case{"X", "X"},
                         Case{" x ", " x "}, Case{"", ""}, Case{"females", "females"}}) {
    EXPECT_EQ(normalizeSex(tc.in), tc.want) << tc.in;
  }
}

// Uses the fixture, unlike the test above, as the conversion depends on the package's converter
// and the warning is read from its log.
TEST_F(ServerTransactionTest, NationalityByTheConverter) {
  EXPECT_EQ(normalizeNationality("Česká republika"), "CZE");
  // A text that already is an alpha-3 code maps to itself, so normalising twice does no harm.
  EXPECT_EQ(normalizeNationality("SVK"), "SVK");
  EXPECT_EQ(normalizeNationality(""), "");
  // A country that does not exist: the text is kept and a warning names it.
  EXPECT_EQ(normalizeNationality("Atlantida"), "Atlantida");
  EXPECT_TRUE(testutil::LoggedAt(LogText(), "WARN", "Failed to convert nationality to ISO code, keeping original: Atlantida"))
      << LogText();
}

}  // namespace
}  // namespace kestova::server::edoklady
