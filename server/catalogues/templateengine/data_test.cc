// Templates over described records: a full transaction, absent references,
// JSON values, the test-render sample and the two missing-key modes.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "document/document.h"
#include "lib/format.h"
#include "lib/record.h"
#include "lib/text.h"
#include "server/catalogues/templateengine/sample.h"
#include "server/catalogues/templateengine/template.h"
#include "server/catalogues/templateengine/testing/full_transaction.h"

namespace kestova::templateengine {
namespace {

using testing::FullTransaction;

// A function of the caller's own, registered beside the engine's. Its kInt parameters let the body
// call as_int() without a check; an operand of another kind is reported by the engine, as the case
// wrong_kind_from_the_data expects.
FuncMap Arithmetic() {
  FuncMap f;
  f["add"] = Function{{Param::kInt, Param::kInt}, false, [](std::span<const Value> a) -> lib::Result<Value> {
                        return Value::Int(a[0].as_int() + a[1].as_int());
                      }};
  return f;
}

// The output, or the error's text.
std::string Render(std::string_view name, std::string_view text, const Value& data,
                   MissingKey missing = MissingKey::kDefault) {
  // Functions and the missing-key mode are fixed at construction, before Parse, which already
  // rejects unknown function names. A failure in either step comes back as plain text, so a single
  // comparison covers outputs and errors alike. Output written before an execution error is
  // dropped.
  Template t(std::string(name), Arithmetic(), missing);
  lib::Status st = t.Parse(text);
  if (!st.ok()) return st.message();
  std::string out;
  st = t.Execute(data, out);
  return st.ok() ? out : st.message();
}

document::Transaction WithJSON() {
  document::Transaction tx = FullTransaction();
  // Holds one value of each JSON kind. "obj" lists b before a, so the cases that print it or range
  // over it can tell key order from written order.
  auto extra = json::Parse(R"({"n": 3, "f": 2.5, "b": true, "z": null, "list": [1, "x"], "obj": {"b": 1, "a": 2}})");
  tx.Document.AdditionalData["extra"] = std::move(*extra);
  return tx;
}

// `want` holds the output or the full error message, since Render returns either.
struct Case {
  const char* name;
  const char* text;
  const char* want;
};
// Becomes part of the test's name, so names must be unique within a suite and keep to letters,
// digits and underscores, as gtest requires.
std::string CaseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

class OverTransaction : public ::testing::TestWithParam<Case> {};

// All suites on this fixture run in kZero mode under the template name "output", which is why that
// name leads the error messages they expect.
TEST_P(OverTransaction, Renders) {
  const document::Transaction tx = WithJSON();
  EXPECT_EQ(Render("output", GetParam().text, Value::Of(tx), MissingKey::kZero), GetParam().want) << GetParam().text;
}

// A piped value becomes the last operand, so the surname reaches printf behind its format. The
// trim markers eat the blanks around the action, leaving a and b against the quotes. Time layouts
// are spelled with Go's reference time, 2 January 2006 15:04:05. Bytes print as a list of numbers,
// and a record prints as its members' values in braces.
INSTANTIATE_TEST_SUITE_P(Records, OverTransaction, ::testing::Values(
    Case{"trimmed_quoted_surname", R"(a {{- .Document.PersonalData.Surname | printf "%q" -}} b)", "a\"Nováková\"b"},
    Case{"range_over_online_checks",
         "{{range $i, $c := .Document.ValidationResults.OnlineChecks}}{{$i}}:{{$c.ServiceName}};{{end}}",
         "0:CZ_STOPLIST_OFFLINE;"},
    Case{"flattened_member_and_its_own_name",
         "{{.Document.ValidationResults.SanctionsCheck.ServiceName}} "
         "{{.Document.ValidationResults.SanctionsCheck.ValidationResult.Status}}",
         "EU_SANCTIONS PASS"},
    Case{"one_integer_kind", "{{add .Document.PostProcessing.Age 1}} {{eq .Document.PostProcessing.Age 39}}", "40 true"},
    Case{"double_member", "{{.Document.PersonalData.Address.Latitude}}", "50.0901"},
    Case{"time_member_format", R"({{.TransactionInfo.CreatedAt.Format "02.01.2006 15:04 Z07:00"}})", "05.03.2025 09:30 +01:00"},
    Case{"time_format_piped", R"({{"2006" | .TransactionInfo.CompletedAt.Format}})", "2025"},
    Case{"time_printed", "{{(index .Document.ValidationResults.GeneralValidations 0).CheckedAt}}",
         "2025-03-05 09:30:15.25 +0100 +0100"},
    Case{"map_by_key_and_index", R"({{.Document.RawData.mrz}}|{{index .TransactionInfo.Metadata "operator"}})",
         "IDCZE1234567897<<<<<<<<<<<<<<<|jnovak"},
    Case{"list_of_texts", "{{.TransactionInfo.Log}} {{index .TransactionInfo.Log 0}}", "[created] created"},
    Case{"optional_list", "{{range (index .Document.ValidationResults.SanctionsCheck.Matches 0).MatchedOn}}{{.}}{{end}}",
         "name"},
    Case{"bytes", "{{.Document.ScanFront}} {{len .Document.ScanBack}}", "[255 216] 2"},
    Case{"record_printed", "{{.Document.PostProcessing}} {{.Document.ValidationResults.TrustScore}}",
         "{39 true true true false false} {80 100 [{EXPIRED_SOON -20 EXPIRY_CHECK}]}"},
    Case{"absent_record_truth", "{{if .Document.ValidationResults.SanctionsCheck}}y{{end}}", "y"}), CaseName);

// A JSON number without a fraction reads as an integer, so `add` accepts it: 3 and 1 give 4. A
// JSON null prints as "<nil>", and maps print and iterate by sorted key.
INSTANTIATE_TEST_SUITE_P(JSONValues, OverTransaction, ::testing::Values(
    Case{"scalars", "{{.Document.AdditionalData.source}} {{.Document.AdditionalData.extra.n}} "
                    "{{.Document.AdditionalData.extra.f}} {{.Document.AdditionalData.extra.b}} {{.Document.AdditionalData.extra.z}}",
         "kiosk 3 3 2.5 true <nil>"},
    Case{"integer_is_the_one_kind", "{{add .Document.AdditionalData.extra.n 1}}", "4"},
    Case{"list_and_map", "{{.Document.AdditionalData.extra.list}} {{.Document.AdditionalData.extra.obj}}", "[1 x] map[a:2 b:1]"},
    Case{"range_over_map_in_key_order", "{{range $k, $v := .Document.AdditionalData.extra.obj}}{{$k}}={{$v}};{{end}}", "a=2;b=1;"},
    Case{"index_into_list", "{{index .Document.AdditionalData.extra.list 1}}", "x"}), CaseName);

// In this mode a missing key gives the zero of the map's element type: an empty text for RawData
// and Metadata, a nil for the JSON values of AdditionalData. Stepping on from that nil is an
// error, and so is naming a member that the record type lacks. Columns count from 0, so an
// expression right after "{{" is at 1:2 and one after "{{add " at 1:6.
INSTANTIATE_TEST_SUITE_P(ZeroMode, OverTransaction, ::testing::Values(
    Case{"missing_raw_data_key", "[{{.Document.RawData.nope}}]", "[]"},
    Case{"missing_additional_data_key", "{{.Document.AdditionalData.nope}}", "<nil>"},
    Case{"missing_metadata_key", "[{{.TransactionInfo.Metadata.nope}}]", "[]"},
    Case{"missing_key_through_index", R"([{{index .Document.RawData "nope"}}])", "[]"},
    Case{"missing_member", "{{.Document.Nope}}",
         "template: output:1:2: executing \"output\" at <.Document.Nope>: can't evaluate field Nope in type Document"},
    Case{"field_of_a_missing_json_key", "{{.Document.AdditionalData.nope.deeper}}",
         "template: output:1:2: executing \"output\" at <.Document.AdditionalData.nope.deeper>: "
         "nil pointer evaluating interface {}.deeper"},
    Case{"time_format_as_operand", "{{print .TransactionInfo.CompletedAt.Format}}",
         "template: output:1:8: executing \"output\" at <.TransactionInfo.CompletedAt.Format>: "
         "wrong number of args for Format: want 1 got 0"},
    Case{"wrong_kind_from_the_data", "{{add .Document.PersonalData.Surname 1}}",
         "template: output:1:6: executing \"output\" at <.Document.PersonalData.Surname>: "
         "wrong type for value; expected int; got string"}), CaseName);

// The callers name their templates; the name leads every message.
TEST(Errors, NameTheTemplate) {
  const document::Transaction tx = FullTransaction();
  EXPECT_EQ(Render("validation", "{{frobnicate 1}}", Value::Of(tx)),
            "template: validation:1: function \"frobnicate\" not defined");
  EXPECT_EQ(Render("test", "{{.TransactionInfo.ID", Value::Of(tx)), "template: test:1: unclosed action");
  EXPECT_EQ(Render("print-report", "\n{{.Hostname}}", Value::Of(tx)),
            "template: print-report:2:2: executing \"print-report\" at <.Hostname>: "
            "can't evaluate field Hostname in type Transaction");
}

TEST(DefaultMode, MissingKeysPrintNoValue) {
  const document::Transaction tx = FullTransaction();
  EXPECT_EQ(Render("test", "{{.Document.RawData.nope}}|{{.Document.AdditionalData.nope}}", Value::Of(tx)),
            "<no value>|<no value>");
  // Stepping on from a missing key stays quiet here and still prints "<no value>". A member
  // unknown to the record type remains an error in this mode too.
  EXPECT_EQ(Render("test", "{{.Document.RawData.nope.deeper}}", Value::Of(tx)), "<no value>");
  EXPECT_EQ(Render("test", "{{.Document.Nope}}", Value::Of(tx)),
            "template: test:1:2: executing \"test\" at <.Document.Nope>: can't evaluate field Nope in type Document");
}

TEST(DefaultMode, TestSample) {
  // A fixed local time makes the Timestamp below predictable.
  const Value sample = TestRenderSample(lib::Time::DateLocal(2026, 12, 17, 9, 5, 7));
  EXPECT_EQ(sample.Len(), 28u);
  // The sample is a map and not a record, so an unknown name is a missing key and not an error
  // about a field.
  EXPECT_EQ(Render("test", "{{.Nope}}", sample), "<no value>");
  EXPECT_EQ(Render("test", "{{.FamilyName}} {{.GivenName}}", sample), "Novak Jan");
  // AgeOver60 is the text "false", not a boolean. Any text that is not empty counts as true, so
  // the `if` branch runs although the value prints as false.
  EXPECT_EQ(Render("test", "{{.Timestamp}}|{{.AgeOver60}}|{{if .AgeOver60}}text is true{{end}}|[{{.ChangeOfData}}]", sample),
            "2026-12-17 09:05:07|false|text is true|[]");
}

// Absent references: null when printed or tested, an error when stepped
// through; absent maps and lists read as empty ones.
TEST(AbsentData, References) {
  document::Transaction tx = FullTransaction();
  // One of each sort is cleared: a reference to a record, a map and a reference to a time. This
  // must come before Value::Of, so that the data is described in its final state.
  tx.Document.ValidationResults.reset();
  tx.Document.RawData.reset();
  tx.TransactionInfo.CreatedAt.reset();
  const Value data = Value::Of(tx);
  // An absent reference behaves alike in both modes, since the mode governs keys missing from
  // maps. The two checks after the loop show where the modes part again: asking an absent map for
  // a key.
  for (MissingKey mode : {MissingKey::kDefault, MissingKey::kZero}) {
    EXPECT_EQ(Render("output", "{{.Document.ValidationResults}} {{if .Document.ValidationResults}}y{{else}}n{{end}}", data, mode),
              "<nil> n");
    EXPECT_EQ(Render("output", "{{.Document.ValidationResults.OverallStatus}}", data, mode),
              "template: output:1:2: executing \"output\" at <.Document.ValidationResults.OverallStatus>: "
              "nil pointer evaluating *ValidationResults.OverallStatus");
    EXPECT_EQ(Render("output", "{{.TransactionInfo.CreatedAt}}", data, mode), "<nil>");
    EXPECT_EQ(Render("output", R"({{.TransactionInfo.CreatedAt.Format "2006"}})", data, mode),
              "template: output:1:2: executing \"output\" at <.TransactionInfo.CreatedAt.Format>: "
              "nil pointer evaluating *time.Time.Format");
    // An absent map has length 0, sends `range` to its else branch and prints as an empty map, not
    // as "<nil>".
    EXPECT_EQ(Render("output", "{{len .Document.RawData}} {{range .Document.RawData}}x{{else}}none{{end}} {{.Document.RawData}}",
                     data, mode),
              "0 none map[]");
  }
  EXPECT_EQ(Render("output", "[{{.Document.RawData.nope}}]", data, MissingKey::kZero), "[]");
  EXPECT_EQ(Render("output", "[{{.Document.RawData.nope}}]", data, MissingKey::kDefault), "[<no value>]");
}

// A time held by reference prints and formats as one held by value, but
// the functions can tell the two apart.
TEST(SetReferences, TimesReadThroughThemAreMarked) {
  const document::Transaction tx = FullTransaction();
  const Value data = Value::Of(tx);
  const Value created = data.Member("TransactionInfo").Member("CreatedAt");
  ASSERT_EQ(created.kind(), Value::Kind::kTime);
  // CreatedAt is an optional member and is read through its reference, while CheckedAt below is a
  // plain value. Both have the kind kTime, so the kind alone cannot tell them apart.
  EXPECT_TRUE(created.is_set_time_ref());
  const Value checked = data.Member("Document").Member("ValidationResults").Member("GeneralValidations").At(0).Member("CheckedAt");
  ASSERT_EQ(checked.kind(), Value::Kind::kTime);
  EXPECT_FALSE(checked.is_set_time_ref());
  // The mark belongs to the way a time was reached, not to the time itself: the same instant
  // wrapped in a new Value does not carry it.
  EXPECT_FALSE(Value::Time(created.as_time()).is_set_time_ref());
  EXPECT_EQ(created.Text(), lib::FormatTimeDefault(*tx.TransactionInfo.CreatedAt));
}

// The printed form of a leaf member, computed from the view without the
// engine.
std::string Expected(const lib::View& v) {
  switch (v.kind()) {
    case lib::Kind::kString: return *v.type()->as_string(v.get());
    case lib::Kind::kInt: return lib::Sprintf("%v", v.type()->as_int(v.get()));
    case lib::Kind::kDouble: return lib::Sprintf("%v", v.type()->as_double(v.get()));
    case lib::Kind::kBool: return lib::Sprintf("%v", v.type()->as_bool(v.get()));
    case lib::Kind::kTime: return lib::Sprintf("%v", *v.type()->as_time(v.get()));
    case lib::Kind::kJson: return v.type()->as_json(v.get())->as_string();
    case lib::Kind::kBytes: return lib::Sprintf("%v", *static_cast<const lib::Bytes*>(v.get()));
    default: return "(not a leaf)";
  }
}

// Every member of a full transaction, through the descriptors: records are
// entered, references followed, lists read at their first element and maps
// at their one key, and the members of flattened records are reached as the
// enclosing record's as well as under their own name.
TEST(FullTransaction, EveryMemberIsReachedByItsPath) {
  const document::Transaction tx = FullTransaction();
  struct Leaf {
    std::string expr, want;
  };
  std::vector<Leaf> leaves;
  // Holds descriptor addresses, so a member of a record type met on several paths counts once
  // here, while `leaves` grows with each path.
  std::set<const lib::FieldInfo*> seen;

  // A std::function because the lambda calls itself. It returns void, as gtest's fatal assertions
  // require; a failing one ends the current call, and the callers further up carry on.
  std::function<void(const lib::View&, const std::string&)> walk = [&](const lib::View& rec, const std::string& prefix) {
    for (const lib::FieldInfo& f : rec.type()->record()->fields) {
      seen.insert(&f);
      lib::View m = rec.Member(f.name).Deref();
      // An unset member would silently drop its whole subtree from the test, so the fixture has to
      // fill each one.
      ASSERT_TRUE(m.valid()) << prefix << "." << f.name << " is not set in the fixture";
      std::string expr = prefix + "." + std::string(f.name);
      // Walked here with the enclosing prefix and once more under its own name by the switch
      // below. A flattened member M with a member F therefore yields both prefix.F and prefix.M.F.
      if (f.written == lib::Written::kFlatten) walk(m, prefix);
      switch (m.kind()) {
        case lib::Kind::kRecord:
          walk(m, expr);
          break;
        case lib::Kind::kList: {
          ASSERT_GT(m.Size(), 0u) << expr;
          lib::View e = m.Index(0).Deref();
          // The parentheses let a member name follow directly, as in "(index .List 0).Name".
          std::string first = "(index " + expr + " 0)";
          if (e.kind() == lib::Kind::kRecord) walk(e, first);
          else leaves.push_back({first, Expected(e)});
          break;
        }
        case lib::Kind::kMap: {
          std::string key;
          // The callback keeps the last key it is given, which is the sole one when the map has
          // one entry. An empty key would leave an expression ending in a dot, hence the assertion
          // after it.
          m.type()->each(m.get(), [&](std::string_view k, const void*) { key = std::string(k); });
          ASSERT_FALSE(key.empty()) << expr;
          leaves.push_back({expr + "." + key, Expected(m.Key(key).Deref())});
          break;
        }
        default:
          leaves.push_back({expr, Expected(m)});
      }
    }
  };
  // The empty prefix makes expressions start with the dot alone, such as ".Document".
  walk(lib::View::Of(tx), "");

  std::string text, want;
  for (const Leaf& l : leaves) {
    // One expression per line in a single template. The newlines lie outside the actions and pass
    // through unchanged, so a differing line in the result points to its expression.
    text += "{{" + l.expr + "}}\n";
    want += l.want + "\n";
  }
  // These floors guard the comparison below: if the walk stopped early, both texts would be short
  // and still agree.
  EXPECT_GT(leaves.size(), 150u);
  EXPECT_GT(seen.size(), 100u);
  EXPECT_EQ(Render("output", text, Value::Of(tx), MissingKey::kZero), want);
}

TEST(FullTransaction, TypicalExportTemplate) {
  const document::Transaction tx = FullTransaction();
  const std::string out = Render("output", testing::kExportTemplate, Value::Of(tx), MissingKey::kZero);
  // Parsing the output shows that the template yields well-formed JSON as a whole; the checks
  // after it then sample a text, a formatted time, a list and an integer.
  auto parsed = json::Parse(out);
  ASSERT_TRUE(parsed.ok()) << out;
  EXPECT_EQ(parsed->Find("surname")->as_string(), "Nováková");
  EXPECT_EQ(parsed->Find("completedAt")->as_string(), "2025-03-05T09:32:05+01:00");
  EXPECT_EQ(parsed->Find("checks")->as_array().size(), 1u);
  EXPECT_EQ(parsed->Find("score")->as_number().i, 80);
}

}  // namespace
}  // namespace kestova::templateengine
