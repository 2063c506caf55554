/*
 * Checks the record tables end to end on small records that between them use the written rules and
 * member kinds. Each Describe builds its table once, and the tests drive it through ToJSON,
 * FromJSON, View and MemberPath, comparing exact JSON text and error messages. The tests share no
 * records, only these constant tables, so a change to a row or its order shows up in several
 * expected strings.
 */
#include "lib/record.h"

#include <gtest/gtest.h>

#include "lib/record_builder.h"

namespace kestova::lib {
namespace {

struct Base {
  std::string Kind;
  Time At;
  static const RecordInfo& Describe();
};

// Holds the main member kinds side by side, with Base used flattened, in a list and through a
// shared pointer.
struct Item {
  Base Common;
  std::string Name;
  std::int64_t Count = 0;
  double Ratio = 0;
  bool Flag = false;
  std::optional<std::vector<std::string>> Tags;
  std::vector<Base> History;
  std::map<std::string, std::string> Labels;
  std::map<std::string, json::Value> Extra;
  std::shared_ptr<Base> Ref;
  std::optional<Time> When;
  Bytes Blob;
  static const RecordInfo& Describe();
};

const RecordInfo& Base::Describe() {
  using Self = Base;
  static const RecordInfo info = RecordBuilder<Self>("Base")
                                     .KESTOVA_FIELD(Kind, "kind", kAlways, "Druh,Druh záznamu.")
                                     .KESTOVA_FIELD(At, "at", kAlways)
                                     .Build();
  return info;
}

const RecordInfo& Item::Describe() {
  using Self = Item;
  // The order of the rows is the order of the JSON members. Common and Blob have empty keys
  // because neither is written under a key of its own.
  static const RecordInfo info = RecordBuilder<Self>("Item")
                                     .KESTOVA_FIELD(Common, "", kFlatten)
                                     .KESTOVA_FIELD(Name, "name", kOmitEmpty, "Jméno,Jméno položky.")
                                     .KESTOVA_FIELD(Count, "count", kOmitEmpty)
                                     .KESTOVA_FIELD(Ratio, "ratio", kOmitEmpty)
                                     .KESTOVA_FIELD(Flag, "flag", kAlways)
                                     .KESTOVA_FIELD(Tags, "tags", kAlways)
                                     .KESTOVA_FIELD(History, "history", kOmitEmpty)
                                     .KESTOVA_FIELD(Labels, "labels", kOmitEmpty)
                                     .KESTOVA_FIELD(Extra, "extra", kOmitEmpty)
                                     .KESTOVA_FIELD(Ref, "ref", kOmitEmpty)
                                     .KESTOVA_FIELD(When, "when", kOmitEmpty)
                                     .KESTOVA_FIELD(Blob, "", kNever)
                                     .Build();
  return info;
}

TEST(Record, WritesByTheWrittenRules) {
  Item empty;
  // Only kAlways members appear, together with the flattened ones, which follow the rules of Base.
  // The false flag is written, and the absent Tags come out as null.
  EXPECT_EQ(*ToJSON(empty), R"({"kind":"","at":"0001-01-01T00:00:00Z","flag":false,"tags":null})");
  Item full;
  full.Common.Kind = "K";
  full.Name = "a<b";
  full.Count = 3;
  full.Ratio = 0.25;
  // Present but without elements, so it is written as [] rather than null.
  full.Tags.emplace();
  full.History.push_back(Base{"h", Time::DateUTC(2020, 1, 2)});
  // Inserted b first, but expected as a then b, since the map sorts its keys.
  full.Labels = {{"b", "2"}, {"a", "1"}};
  full.Extra["z"] = json::Value(1.5);
  // A pointer to an all-default record is still present, so kOmitEmpty writes it in full.
  full.Ref = std::make_shared<Base>();
  // The 5'000'000 nanoseconds come out as .005 and the offset of 3600 seconds as +01:00.
  full.When = Time::DateFixed(2025, 1, 31, 14, 5, 9, 5'000'000, 3600);
  // Set only to show that a kNever member stays out of the text even when it has content.
  full.Blob = {1, 2, 3};
  EXPECT_EQ(*ToJSON(full),
            R"({"kind":"K","at":"0001-01-01T00:00:00Z","name":"a\u003cb","count":3,"ratio":0.25,)"
            R"("flag":false,"tags":[],"history":[{"kind":"h","at":"2020-01-02T00:00:00Z"}],)"
            R"("labels":{"a":"1","b":"2"},"extra":{"z":1.5},"ref":{"kind":"","at":"0001-01-01T00:00:00Z"},)"
            R"("when":"2025-01-31T14:05:09.005+01:00"})");
}

TEST(Record, ReadsBackWhatItWrote) {
  Item a;
  a.Common.Kind = "K";
  // A single-digit count of nanosecond groups and a negative offset: both must survive the text
  // for Identical to hold below.
  a.Common.At = Time::DateFixed(2024, 5, 6, 7, 8, 9, 123, -3600);
  a.Name = "žluť";
  a.Count = -42;
  a.Tags = std::vector<std::string>{"x", "y"};
  a.Labels["k"] = "v";
  a.Extra["obj"] = *json::Parse(R"({"n":[1,"two"]})");
  a.Ref = std::make_shared<Base>(Base{"r", {}});
  auto text = ToJSON(a, true);
  ASSERT_TRUE(text.ok());
  Item b;
  Status st = FromJSON(*text, b);
  ASSERT_TRUE(st.ok()) << st.message();
  // Comparing the second text with the first covers every written member without listing them.
  EXPECT_EQ(*ToJSON(b, true), *text);
  EXPECT_TRUE(b.Common.At.Identical(a.Common.At));
  ASSERT_TRUE(b.Ref);
  EXPECT_EQ(b.Ref->Kind, "r");
}

TEST(Record, ReadingIsCaseInsensitiveAndTolerant) {
  Item it;
  it.Name = "kept";
  // The key name2 has to be ignored as unknown, not matched to name by its beginning.
  Status st = FromJSON(R"({"KIND":"k","Count":7,"unknown":{"a":1},"NAME":null,"tags":null,"name2":1})", it);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(it.Common.Kind, "k");
  EXPECT_EQ(it.Count, 7);
  EXPECT_EQ(it.Name, "kept");  // null leaves a text unchanged
  EXPECT_FALSE(it.Tags.has_value());
  // Both keys name the same member: the later one counts.
  Item exact;
  ASSERT_TRUE(FromJSON(R"({"name":"exact","Name":"folded"})", exact).ok());
  EXPECT_EQ(exact.Name, "folded");
}

TEST(Record, TypeMismatchIsReportedAndOthersStillRead) {
  Item it;
  // Three values are wrong here. The table has "at" ahead of "count", yet count is reported, so
  // the first error goes by the order of the JSON text.
  Status st = FromJSON(R"({"count":"seven","name":"n","history":[{"kind":5}],"at":"yesterday"})", it);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "count: expected integer, got string");
  EXPECT_EQ(it.Name, "n");
  Item frac;
  EXPECT_EQ(FromJSON(R"({"count":1.5})", frac).message(), "count: expected integer, got number");
  Item nested;
  // The empty object at index 0 is valid, as missing members are no error, so the index in the
  // message is 1.
  EXPECT_EQ(FromJSON(R"({"history":[{},{"kind":5}]})", nested).message(),
            "history: [1]: kind: expected string, got number");
  // Well-formed JSON that is not an object, while the next line fails already in parsing.
  EXPECT_FALSE(FromJSON("[1]", nested).ok());
  EXPECT_FALSE(FromJSON("{", nested).ok());
}

TEST(Record, ViewsByMemberName) {
  Item it;
  it.Common.Kind = "flat";
  it.Name = "n";
  it.History = {Base{"h0", {}}, Base{"h1", {}}};
  it.Labels["k"] = "v";
  // The view points into the item and owns nothing, so the item must outlive it.
  View v = View::Of(it);
  EXPECT_EQ(*v.Member("Name").type()->as_string(v.Member("Name").get()), "n");
  View kind = v.Path("Common.Kind");
  ASSERT_TRUE(kind.valid());
  EXPECT_EQ(*kind.type()->as_string(kind.get()), "flat");
  // Flattened members are reachable from the enclosing record as well.
  EXPECT_TRUE(v.Member("Kind").valid());
  EXPECT_EQ(v.Member("History").Size(), 2u);
  View h1 = v.Member("History").Index(1).Member("Kind");
  EXPECT_EQ(*h1.type()->as_string(h1.get()), "h1");
  EXPECT_TRUE(v.Member("Labels").Key("k").valid());
  EXPECT_FALSE(v.Member("Labels").Key("x").valid());
  // Ref is null here, and the path has to end in an invalid view instead of following the pointer.
  EXPECT_FALSE(v.Path("Ref.Kind").valid());  // absent reference
  EXPECT_FALSE(v.Member("Nope").valid());
  const FieldInfo* name = Item::Describe().Member("Name");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->tag, "Jméno,Jméno položky.");
}

TEST(Record, MemberPathsWriteAndClearWhatTheyFound) {
  Item it;
  it.Common.Kind = "flat";
  it.Name = "n";
  it.Count = 7;
  it.Ratio = 0.5;
  it.Flag = true;
  it.Tags = std::vector<std::string>{"a"};
  it.History = {Base{"h0", {}}};
  it.Labels["k"] = "v";

  auto kind = MemberPath::Find(Item::Describe(), "Common.Kind");
  ASSERT_TRUE(kind.ok());
  // The path was found from the table alone, and only here is it applied to an actual item.
  ASSERT_NE(kind->StringIn(&it), nullptr);
  *kind->StringIn(&it) = "set";
  EXPECT_EQ(it.Common.Kind, "set");
  EXPECT_EQ(MemberPath::Find(Item::Describe(), "Count")->StringIn(&it), nullptr) << "not a string";

  // One member of each clearable sort: nested record, string, integer, double, bool, optional,
  // list and map.
  for (const char* name : {"Common", "Name", "Count", "Ratio", "Flag", "Tags", "History", "Labels"}) {
    auto m = MemberPath::Find(Item::Describe(), name);
    ASSERT_TRUE(m.ok()) << name;
    m->ClearIn(&it);
  }
  EXPECT_EQ(it.Common.Kind, "");
  EXPECT_EQ(it.Name, "");
  EXPECT_EQ(it.Count, 0);
  EXPECT_EQ(it.Ratio, 0);
  EXPECT_FALSE(it.Flag);
  EXPECT_FALSE(it.Tags.has_value());
  EXPECT_TRUE(it.History.empty());
  EXPECT_TRUE(it.Labels.empty());

  // Only records have members; a flattened member is found by its own path.
  for (const char* bad : {"", "Nam", "Name.X", "Common.", "Kind", "History.Kind"}) {
    // Kind fails here although View::Member finds it, and "Common." fails because its last name is
    // empty. Name and History are no records, so nothing can be found below them.
    auto m = MemberPath::Find(Item::Describe(), bad);
    ASSERT_FALSE(m.ok()) << bad;
    // The message quotes the whole dotted path, not just the name that failed.
    EXPECT_EQ(m.error().message(), std::string("no member ") + bad + " in Item");
  }
}

// Durations are whole nanoseconds in both directions; zero is empty.
struct Timed {
  // The braces start both at zero, which the missing "spare" in the expected text below relies on.
  Duration Took{};
  Duration Spare{};
  static const RecordInfo& Describe();
};

const RecordInfo& Timed::Describe() {
  using Self = Timed;
  static const RecordInfo info = RecordBuilder<Self>("Timed")
                                     .KESTOVA_FIELD(Took, "took", kAlways)
                                     .KESTOVA_FIELD(Spare, "spare", kOmitEmpty)
                                     .Build();
  return info;
}

TEST(Record, DurationsAreWholeNanoseconds) {
  Timed t;
  // 1500 ms are 1,500,000,000 ns, the number expected in the text.
  t.Took = std::chrono::milliseconds(1500);
  auto text = ToJSON(t);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"took":1500000000})");

  Timed back;
  ASSERT_TRUE(FromJSON(R"({"took":42,"spare":7})", back).ok());
  EXPECT_EQ(back.Took, std::chrono::nanoseconds(42));
  EXPECT_EQ(back.Spare, std::chrono::nanoseconds(7));
  View took = View::Of(back).Member("Took");
  EXPECT_EQ(took.type()->as_int(took.get()), 42);
  // Text with a unit is refused, as only whole numbers are read.
  Status bad = FromJSON(R"({"took":"1s"})", back);
  EXPECT_FALSE(bad.ok());
}

}  // namespace
}  // namespace kestova::lib
