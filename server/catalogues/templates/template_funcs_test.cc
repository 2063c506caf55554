// The template function set through the real engine, over a real system
// database in a temporary folder.
#include "server/catalogues/templates/template_funcs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "lib/time.h"
#include "server/catalogues/templateengine/testing/full_transaction.h"
#include "server/catalogues/translations/translations.h"
#include "server/core/platform/sysdb/sysdb.h"
#include "testutil/testutil.h"

namespace kestova::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using templateengine::Value;

// Every test gets its own folder, database, captured log and fixed clock. The members are built in
// the order they are declared, so dir_ has to stay above db_, whose path comes from it; on the way
// out the database object goes first and the folder last.
class TemplateFuncs : public ::testing::Test {
 protected:
  // A failed assertion in SetUp keeps GoogleTest from running the test body, so no test works on a
  // database that did not open.
  void SetUp() override { ASSERT_TRUE(db_.Open(std::chrono::seconds(5)).ok()); }

  // Saves one table under a fixed UUID. The assertion returns from this helper only, so after a
  // failed save the calling test still runs on.
  void Store(std::string uuid, std::string name, std::vector<TranslationEntry> entries) {
    TranslationTable t;
    t.UUID = std::move(uuid);
    t.Name = std::move(name);
    t.Entries = std::move(entries);
    ASSERT_TRUE(TranslationTableSave(db_, t).ok());
  }

  // The output, or the error's text.
  std::string Render(std::string_view text, const Value& data = Value()) {
    // Each call makes a fresh map and template over the same db_, so nothing can carry over from
    // one table case to the next.
    templateengine::Template t("output", getTemplateFuncMap(db_, log_.logger.get(), clock_),
                               templateengine::MissingKey::kZero);
    lib::Status st = t.Parse(text);
    // Errors come back as the result, so one table of cases can hold both expected outputs and
    // expected messages.
    if (!st.ok()) return st.message();
    std::string out;
    st = t.Execute(data, out);
    return st.ok() ? out : st.message();
  }

  testutil::TempDir dir_;
  testutil::CapturedLogger log_ = testutil::CapturedLogger::New();
  // The case that formats `now` expects the offset +01:00, so the tests need a local zone that is
  // one hour ahead of UTC on this date.
  lib::FakeClock clock_{lib::Time::DateLocal(2025, 3, 5, 9, 30, 15)};
  tSystemDatabase db_{dir_.Path("system.db")};
};

TEST_F(TemplateFuncs, MapHasTheTwentyThreeNames) {
  const auto funcs = getTemplateFuncMap(db_, nullptr);
  std::vector<std::string> names;
  for (const auto& [name, fn] : funcs) names.push_back(name);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre(
                         "translate", "tr", "translateOrDefault", "upper", "lower", "title", "trim", "replace",
                         "contains", "hasPrefix", "hasSuffix", "split", "join", "formatDate", "formatTime", "now",
                         "default", "empty", "notEmpty", "add", "sub", "mul", "div"));
  // The name is unknown to the map, so the message comes from Parse and nothing is executed.
  EXPECT_EQ(Render("{{nope 1}}"), "template: output:1: function \"nope\" not defined");
}

TEST_F(TemplateFuncs, TranslateLooksUpTablesIgnoringCase) {
  // The cases below look up "CZE" against the stored key "cze", and "country" against the table
  // name "Country". A code without an entry comes back as it was written. For translateOrDefault
  // nil and "" part ways: nil prints nothing, while "" takes the default.
  Store("b0000000-0000-4000-8000-000000000000", "Country", {{"cze", "Česká republika"}, {"svk", "Slovensko"}});
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({{translate "CZE" "country"}})", "Česká republika"},
      {R"({{tr "Svk" "COUNTRY"}})", "Slovensko"},
      {R"({{"country" | translate "CZE"}})", "Česká republika"},  // the piped table name comes last
      {R"({{translate "pol" "country"}})", "pol"},
      {R"({{translate nil "country"}})", ""},
      {R"([{{translate "" "country"}}])", "[]"},
      {R"({{translateOrDefault "pol" "country" "?"}})", "?"},
      {R"({{translateOrDefault "cze" "country" "?"}})", "Česká republika"},
      {R"([{{translateOrDefault nil "country" "?"}}])", "[]"},
      {R"({{translateOrDefault "" "country" "?"}})", "?"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(c.text), c.want) << c.text;
  // Up to here every table existed, and a missing entry such as "pol" leaves no such line. Only
  // the missing table "Countries" below does.
  EXPECT_THAT(log_.text(), Not(HasSubstr("not found")));

  EXPECT_EQ(Render(R"({{translate "CZE" "Countries"}})"), "CZE");
  EXPECT_THAT(log_.text(), HasSubstr("translate: translation table 'Countries' not found"));
  EXPECT_EQ(Render(R"({{translateOrDefault "CZE" "Countries" "n/a"}})"), "n/a");
}

TEST_F(TemplateFuncs, TranslateReadsTheTextFormAndTheTablesAnew) {
  Store("b0000000-0000-4000-8000-000000000000", "codes", {{"42", "forty-two"}, {"true", "yes"}, {"same", "same"}});
  // Values that are not text are looked up by their printed form: 42 finds the key "42" and true
  // finds "true".
  EXPECT_EQ(Render(R"({{translate 42 "codes"}} {{translate true "codes"}})"), "forty-two yes");
  // "SAME" finds the key "same", and the result differs from the argument in case, so it counts as
  // a translation. On the next line result and argument are identical, which counts as
  // untranslated and yields the default.
  EXPECT_EQ(Render(R"({{translateOrDefault "SAME" "codes" "dflt"}})"), "same");
  EXPECT_EQ(Render(R"({{translateOrDefault "same" "codes" "dflt"}})"), "dflt");

  // Of two names that differ only in case the table whose UUID sorts first wins;
  // a table stored after the map was made is seen by the next call.
  const auto funcs = getTemplateFuncMap(db_, log_.logger.get());
  const Value args[] = {Value::String("cze"), Value::String("země")};
  // No table has this name yet, so the code itself comes back. The same funcs object is kept
  // through the next two stores, which shows that the lookup happens at call time.
  EXPECT_EQ(funcs.at("translate").call(args)->Text(), "cze");
  Store("c0000000-0000-4000-8000-000000000000", "ZEMĚ", {{"cze", "later"}});
  EXPECT_EQ(funcs.at("translate").call(args)->Text(), "later");
  // Stored last but with the lowest UUID: a0000000 sorts before c0000000, so its entry replaces
  // "later" as the answer.
  Store("a0000000-0000-4000-8000-000000000000", "Země", {{"CZE", "first"}});
  EXPECT_EQ(funcs.at("translate").call(args)->Text(), "first");
}

TEST_F(TemplateFuncs, TranslateWithoutTheDatabaseLogsAndKeepsTheText) {
  // Closed before the map is built. Both functions then act as if the entry were missing: the
  // first keeps the text, the second gives its default, and the rendering still succeeds.
  db_.Close();
  EXPECT_EQ(Render(R"({{translate "CZE" "country"}} {{translateOrDefault "CZE" "country" "-"}})"), "CZE -");
  EXPECT_THAT(log_.text(), HasSubstr("translate: error loading translation tables: database not available"));
}

TEST_F(TemplateFuncs, FormatDate) {
  // Dotted dates are read day first and slashed ones month first, so "05.03.2024" and "03/05/2024"
  // are both 5 March. A text that fits no form, such as one with a trailing space, and a number
  // are printed unchanged. The fraction .5 is padded to .500 by the layout, and an offset given in
  // the text is kept.
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({{formatDate "2024-03-05" "02.01.2006"}})", "05.03.2024"},
      {R"({{formatDate "05.03.2024" "2006-01-02"}})", "2024-03-05"},
      {R"({{formatTime "03/05/2024" "2 Jan 2006"}})", "5 Mar 2024"},
      {R"({{formatDate "2024-03-05T09:30:15.5" "15:04:05.000 Z07:00"}})", "09:30:15.500 Z"},
      {R"({{formatDate "2024-03-05T23:30:00-02:00" "02.01. 15:04 -07:00"}})", "05.03. 23:30 -02:00"},
      {R"({{formatDate "5.3.2024" "2006"}})", "5.3.2024"},
      {R"({{formatDate "31.02.2024" "2006"}})", "31.02.2024"},
      {R"({{formatDate "2024-03-05 " "2006"}})", "2024-03-05 "},
      {R"([{{formatDate nil "2006"}}])", "[]"},
      {R"({{formatDate 7 "2006"}})", "7"},
      {R"({{formatDate now "02.01.2006 15:04 -07:00"}})", "05.03.2025 09:30 +01:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(c.text), c.want) << c.text;

  // A time held by value takes the layout; one held by a set reference
  // prints in its own form.
  const document::Transaction tx = templateengine::testing::FullTransaction();
  EXPECT_EQ(Render(R"({{formatDate (index .Document.ValidationResults.GeneralValidations 0).CheckedAt "2006"}})",
                   Value::Of(tx)),
            "2025");
  EXPECT_EQ(Render(R"({{formatDate .TransactionInfo.CreatedAt "2006"}})", Value::Of(tx)),
            lib::FormatTimeDefault(*tx.TransactionInfo.CreatedAt));
}

TEST_F(TemplateFuncs, DateFormsAreReadWhole) {
  const struct {
    const char* text;
    const char* want;  // RFC 3339, or "" for none
  } cases[] = {
      {"2024-03-05T09:30:15.25+01:00", "2024-03-05T09:30:15.25+01:00"},
      {"2024-03-05T09:30:15Z", "2024-03-05T09:30:15Z"},
      {"2024-03-05", "2024-03-05T00:00:00Z"},
      {"2024-03-05T09:30:15", "2024-03-05T09:30:15Z"},
      {"2024-03-05T09:30:15,123456789", "2024-03-05T09:30:15.123456789Z"},
      {"05.03.2024", "2024-03-05T00:00:00Z"},
      {"03/05/2024", "2024-03-05T00:00:00Z"},
      {"29.02.2023", ""},
      {"2024-03-05T24:00:00", ""},
      {"2024-03-05T09:30:15.", ""},
      {"2024-03-05T9:30:15", ""},
      {"13/05/2024", ""},
      {"", ""},
      {"0x.03.2024", ""},
  };
  // An empty `want` stands for no result. 29.02.2023 falls in a year without that day, and
  // 24:00:00, a dot with no digits after it, a one-digit hour and month 13 are refused too. A
  // comma is accepted before the fraction and comes out as a dot.
  for (const auto& c : cases) {
    auto t = parseDateText(c.text);
    EXPECT_EQ(t ? lib::FormatRFC3339Nano(*t) : "", c.want) << c.text;
  }
}

TEST_F(TemplateFuncs, IntegerArithmeticWraps) {
  // Division truncates toward zero, so -7 / 2 is -3, and dividing by zero gives 0. Overflow wraps
  // in 64 bits: the largest value plus 1 is the smallest, and the smallest divided by -1 is
  // itself.
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"{{div 7 2}} {{div -7 2}} {{div 5 0}} {{div 7 -1}}", "3 -3 0 -7"},
      {"{{add 9223372036854775807 1}}", "-9223372036854775808"},
      {"{{sub -9223372036854775808 1}}", "9223372036854775807"},
      {"{{mul 4611686018427387904 2}}", "-9223372036854775808"},
      {"{{div -9223372036854775808 -1}}", "-9223372036854775808"},
      {"{{add 2 (mul 3 (sub 5 1))}}", "14"},
      {"{{add 1 2.5}}",
       "template: output:1:8: executing \"output\" at <2.5>: expected integer; found 2.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(c.text), c.want) << c.text;
}

TEST_F(TemplateFuncs, TextFunctions) {
  // Splitting "" by "," gives one empty element, hence the length 1, while an empty separator
  // splits into characters and gives none for "". Replacing "" inserts at each boundary, so "ab"
  // becomes ".a.b."; matches do not overlap, so "aaa" becomes "ba". Blank text and nil take the
  // default, but 0 and false do not count as empty.
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({{title "ANNA-MARIE NOVÁKOVÁ"}})", "Anna-Marie Nováková"},
      {R"({{upper "žluťoučký"}} {{lower "ŘEPA"}})", "ŽLUŤOUČKÝ řepa"},
      {R"([{{trim "\u00a0 a b \n"}}])", "[a b]"},
      {R"({{join (split "a,,b" ",") "-"}})", "a--b"},
      {R"({{len (split "" ",")}} {{split "" ""}} {{split "žák" ""}})", "1 [] [ž á k]"},
      {R"({{replace "a-b-c" "-" "+"}} {{replace "ab" "" "."}} {{replace "aaa" "aa" "b"}})", "a+b+c .a.b. ba"},
      {R"({{contains "abc" "b"}} {{contains "abc" ""}} {{hasPrefix "abc" "ab"}} {{hasSuffix "abc" "ab"}})",
       "true true true false"},
      {R"({{default " " "N/A"}} {{default 0 "N/A"}} {{default nil "N/A"}} {{default "x" "N/A"}})", "N/A 0 N/A x"},
      {R"({{empty (split "" "x")}} {{empty false}} {{empty " "}} {{empty nil}} {{notEmpty "x"}})",
       "false false true true true"},
      {R"({{upper 5}})", "template: output:1:8: executing \"output\" at <5>: wrong type for value; expected string; got int"},
      {R"({{join "a" ","}})",
       "template: output:1:7: executing \"output\" at <\"a\">: wrong type for value; expected slice; got string"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(c.text), c.want) << c.text;
  // An empty list prints as "[]", which is not blank.
  EXPECT_EQ(Render("{{empty .}}", Value::OwnList({})), "false");
  // The list's kind is right, so the error comes from inside join, which names the offending
  // element counting from zero.
  EXPECT_THAT(Render("{{join . \",\"}}", Value::OwnList({Value::String("a"), Value::Int(1)})),
              HasSubstr("error calling join: element 1 of the list is int, not a string"));
}

}  // namespace
}  // namespace kestova::server
