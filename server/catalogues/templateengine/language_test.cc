// The language construct by construct, over a small plain map: each case is
// a template, and the text it renders or the error it ends in.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "server/catalogues/templateengine/template.h"

namespace kestova::templateengine {
namespace {

// The names here are the vocabulary of the cases below, and their values are built into the
// expected texts. Name has 8 letters but 10 bytes, as each á takes two, which is why len gives 10.
// There is deliberately no key "Missing": .Missing stands for an absent key, which prints as <no
// value>, while .Nil is a present null and prints as <nil>. Adding such a key would change what
// those cases test. Map lists b before a so that the key order seen in the output can't come from
// the order of insertion.
Value Data() {
  Value::Map rows0{{"Name", Value::String("r0")}};
  Value::Map m{
      {"Name", Value::String("Nováková")},
      {"N", Value::Int(3)},
      {"Zero", Value::Int(0)},
      {"F", Value::Double(1.5)},
      {"T", Value::Bool(true)},
      {"Empty", Value::String("")},
      {"List", Value::OwnList({Value::Int(1), Value::String("a")})},
      {"Nums", Value::OwnList({Value::Int(3), Value::Int(1), Value::Int(2)})},
      {"EmptyList", Value::OwnList({})},
      {"EmptyMap", Value::OwnMap({})},
      {"Map", Value::OwnMap({{"b", Value::Int(2)}, {"a", Value::Int(1)}})},
      {"Rows", Value::OwnList({Value::OwnMap(rows0)})},
      {"Nil", Value::Nil()},
      {"Html", Value::String("<a href='x'>&</a>")},
  };
  return Value::OwnMap(std::move(m));
}

// The bodies read a[0] without looking at its kind. They rely on the engine comparing arguments
// with the declared parameters before the call, which the cases argument_of_the_wrong_kind and
// list_parameter in the Execute suite pin down.
FuncMap Funcs() {
  FuncMap f;
  f["shout"] = Function{{Param::kString}, false, [](std::span<const Value> a) -> lib::Result<Value> {
                          return Value::String(std::string(a[0].as_string()) + "!");
                        }};
  f["seven"] = Function{{}, false, [](std::span<const Value>) -> lib::Result<Value> { return Value::Int(7); }};
  // Fails without condition, so that function_error can check how the engine wraps a function's
  // own text: "boom" comes back as "error calling fail: boom".
  f["fail"] = Function{{}, false, [](std::span<const Value>) -> lib::Result<Value> { return lib::Error("boom"); }};
  f["count"] = Function{{Param::kList}, false, [](std::span<const Value> a) -> lib::Result<Value> {
                          return Value::Int(static_cast<std::int64_t>(a[0].Len()));
                        }};
  return f;
}

// Renders and Fails share this type; the suite a case is listed in decides whether want is
// compared with output or with an error.
struct Case {
  const char* name;
  const char* text;
  const char* want;  // the output, or the error's text
};

// Parses under the name "test" and runs over Data(); the output or the error.
std::string Render(std::string_view text, bool* failed = nullptr) {
  // A fresh template for each call, so a define in one case can't collide with the same name in
  // another.
  Template t("test", Funcs());
  lib::Status st = t.Parse(text);
  if (st.ok()) {
    std::string out;
    // Parsing and execution share st, so an error from either stage leaves through the same return
    // below. Output written before a failed run is dropped here; OutputBeforeAnErrorIsKept looks
    // at that part instead.
    st = t.Execute(Data(), out);
    if (st.ok()) {
      if (failed != nullptr) *failed = false;
      return out;
    }
  }
  // Output and error text are both plain strings, so the return value alone can't tell them apart.
  // The flag keeps a case from passing when an error happens to read like the expected output.
  if (failed != nullptr) *failed = true;
  return st.message();
}

class Renders : public ::testing::TestWithParam<Case> {};

TEST_P(Renders, Output) {
  bool failed = false;
  // The template text is streamed as the failure message, because the case name alone doesn't show
  // which input went wrong.
  EXPECT_EQ(Render(GetParam().text, &failed), GetParam().want) << GetParam().text;
  EXPECT_FALSE(failed);
}

// The name becomes part of the gtest test name, so within one suite it must be unique and made of
// ASCII letters, digits and underscores. A blank or a hyphen in a case name makes gtest reject the
// suite at run time.
std::string CaseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

// A trim marker needs a blank between the dash and the content. "{{- 1 -}}" removes the blanks and
// line breaks on both sides, so "a\n\t" and "\n b" close up to a1b, whereas in "{{-3}}" the dash
// is the sign of the number.
INSTANTIATE_TEST_SUITE_P(Text, Renders, ::testing::Values(
    Case{"plain", "plain text", "plain text"},
    Case{"empty", "", ""},
    Case{"trim_both", "a {{- 1 -}} b", "a1b"},
    Case{"trim_newlines", "a\n\t{{- 1 -}}\n b", "a1b"},
    Case{"dash_without_blank_is_a_sign", "{{-3}}", "-3"},
    Case{"comment", "a{{/* c */}}b", "ab"},
    Case{"trimmed_comment", "a {{- /* c\n */ -}} b", "ab"},
    Case{"newline_inside_action", "{{print\n1}}", "1"}), CaseName);

// In R"(...)" the backslashes reach the template untouched, so \x41 (hex) and \101 (octal) are
// decoded by the engine, both to A. In ordinary C++ strings they are doubled for the same end. A
// character constant is a number: 'é' prints as 233, its code point. 0x1p-2 is 1 times 2 to the
// power of -2, hence 0.25, and 017 is octal like 0o17, hence 15.
INSTANTIATE_TEST_SUITE_P(Literals, Renders, ::testing::Values(
    Case{"escapes", R"({{"a\tb\u00e9\x41\101\"\\"}})", "a\tbéAA\"\\"},
    Case{"raw_string", "{{`a\\n\"b`}}", "a\\n\"b"},
    Case{"rune", "{{'a'}} {{'\\n'}} {{'é'}}", "97 10 233"},
    Case{"integers", "{{0x1F}} {{0o17}} {{017}} {{0b101}} {{1_000}} {{-7}} {{+4}}", "31 15 15 5 1000 -7 4"},
    Case{"floats", "{{1.5}} {{1e3}} {{.5}} {{0x1p-2}} {{1e-5}} {{1e6}} {{123456.0}}",
         "1.5 1000 0.5 0.25 1e-05 1e+06 123456"},
    Case{"bool_and_nil", "{{true}} {{false}} {{print nil}}", "true false <nil>"}), CaseName);

// A piped value is appended after the written arguments: "x" | printf "%s-%s" "a" runs as printf
// "%s-%s" "a" "x" and gives a-x. In dot_and_root, with moves the dot to .Map while $ stays at the
// data, so .a gives 1 and $.N gives 3, together 13. In declare_and_assign, = inside the if changes
// the outer $x, so 2 is still there after the end.
INSTANTIATE_TEST_SUITE_P(Pipelines, Renders, ::testing::Values(
    Case{"piped_value_is_last_argument", R"({{"x" | printf "%s-%s" "a"}})", "a-x"},
    Case{"chain_of_pipes", R"({{.Name | shout | printf "<%s>"}})", "<Nováková!>"},
    Case{"parenthesised", "{{print (len .List) (len .Nums)}}", "2 3"},
    Case{"field_of_a_result", "{{(index .Rows 0).Name}}", "r0"},
    Case{"registered_function", "{{shout .Name}} {{count .Nums}}", "Nováková! 3"},
    Case{"function_without_arguments_as_operand", "{{print seven}} {{len (print seven)}}", "7 1"},
    Case{"dot_and_root", "{{with .Map}}{{.a}}{{$.N}}{{end}}", "13"},
    Case{"declare_and_assign", "{{$x := 1}}{{if true}}{{$x = 2}}{{end}}{{$x}}", "2"},
    Case{"declaration_prints_nothing", "{{$x := .N}}[{{$x}}]", "[3]"},
    Case{"variable_fields", "{{$r := index .Rows 0}}{{$r.Name}}", "r0"}), CaseName);

// In truth each branch prints its own digit, so 189 says that .T, 1.5 and a filled list are true,
// while zero, null, the empty text, list and map, a missing key and false are not. In
// break_and_continue .Nums is 3, 1, 2: 3 is printed, 1 is skipped, and 2 leaves the loop before it
// prints, which gives "3|". A template called without an argument has no value as its dot, and one
// called with .N sees 3 as its $ too, not the caller's data.
INSTANTIATE_TEST_SUITE_P(Control, Renders, ::testing::Values(
    Case{"if_else_chain", "{{if .Zero}}a{{else if .Empty}}b{{else if .N}}c{{else}}d{{end}}", "c"},
    Case{"if_else", "{{if .Nil}}a{{else}}b{{end}}", "b"},
    Case{"truth",
         "{{if .T}}1{{end}}{{if .Zero}}2{{end}}{{if .Nil}}3{{end}}{{if .Empty}}4{{end}}{{if .EmptyList}}5{{end}}"
         "{{if .EmptyMap}}6{{end}}{{if .Missing}}7{{end}}{{if .F}}8{{end}}{{if .List}}9{{end}}{{if false}}0{{end}}",
         "189"},
    Case{"range_list", "{{range .Nums}}{{.}},{{end}}", "3,1,2,"},
    Case{"range_index_and_value", "{{range $i, $v := .Nums}}{{$i}}={{$v}};{{end}}", "0=3;1=1;2=2;"},
    Case{"range_one_variable_is_the_element", "{{range $v := .Nums}}{{$v}}{{end}}", "312"},
    Case{"range_map_in_key_order", "{{range $k, $v := .Map}}{{$k}}{{$v}}{{end}}", "a1b2"},
    Case{"range_else_when_empty", "{{range .EmptyList}}x{{else}}empty{{end}}", "empty"},
    Case{"range_else_when_missing", "{{range .Missing}}x{{else}}none{{end}}", "none"},
    Case{"range_int", "{{range 3}}{{.}}{{end}}", "012"},
    Case{"break_and_continue",
         "{{range .Nums}}{{if eq . 1}}{{continue}}{{end}}{{if eq . 2}}{{break}}{{end}}{{.}}{{end}}|", "3|"},
    Case{"variables_of_an_iteration_end_with_it", "{{range .Nums}}{{$d := .}}{{$d}}{{end}}", "312"},
    Case{"with_else", "{{with .Name}}{{.}}{{end}} {{with .Empty}}x{{else}}none{{end}}", "Nováková none"},
    Case{"else_with", "{{with .Empty}}a{{else with .N}}{{.}}{{end}}", "3"},
    Case{"define_and_template", R"({{define "row"}}[{{.}}]{{end}}{{template "row" .N}}{{template "row"}})",
         "[3][<no value>]"},
    Case{"block", R"({{block "b" .Name}}<{{.}}>{{end}})", "<Nováková>"},
    Case{"template_sees_its_own_root", R"({{define "r"}}{{$}}{{end}}{{template "r" .N}})", "3"}), CaseName);

// and returns its first false operand or else the last one, or its first true operand or else the
// last, so and 1 0 2 is 0 and or 0 "" is the empty text. In the short-circuit case index .List 5
// would end the run if evaluated, so getting output at all proves it was not. print puts a blank
// between two operands when neither is a string: "a" 1 2 "b" becomes a1 2b. With a verb that
// doesn't fit, precision and width still apply: %5.2f cuts "Ing." to In and pads it to five
// columns.
INSTANTIATE_TEST_SUITE_P(Builtins, Renders, ::testing::Values(
    Case{"and_or_give_an_operand", R"({{and 1 0 2}} {{and 1 2}} {{or 0 "" "x"}} [{{or 0 ""}}])", "0 2 x []"},
    Case{"and_or_short_circuit", "{{and .Zero (index .List 5)}} {{or .N (index .List 5)}}", "0 3"},
    Case{"not", "{{not .Empty}} {{not .N}}", "true false"},
    Case{"len", "{{len .Name}} {{len .List}} {{len .Map}}", "10 2 2"},
    Case{"index", R"({{index .List 1}} {{index .Map "b"}} {{index .Map "z"}} {{index .Name 0}})", "a 2 <nil> 78"},
    Case{"slice", "{{slice .Name 0 3}} {{slice .Nums 1}} {{slice .Nums 1 2}} {{slice .Nums}}", "Nov [1 2] [1] [3 1 2]"},
    Case{"eq_several", R"({{eq .N 1 2 3}} {{eq .Name "x"}} {{eq .Nil nil}} {{eq .N nil}})", "true false true false"},
    Case{"ne_lt_le_gt_ge", R"({{ne 1 2}} {{lt 1 2}} {{le 2 2}} {{gt "b" "a"}} {{ge 1.5 2.5}} {{gt 2 2}})",
         "true true true true false false"},
    Case{"print", R"({{print "a" 1 2 "b"}})", "a1 2b"},
    Case{"println", R"({{println 1 "a"}})", "1 a\n"},
    Case{"printf", R"({{printf "%d|%5s|%-3d|%x|%q|%v|%.2f|%t|%T" 42 "ab" 7 255 "é" .List 3.14159 true .N}})",
         "42|   ab|7  |ff|\"é\"|[1 a]|3.14|true|int"},
    Case{"printf_refuses_huge_widths", R"({{printf "%999999999d" 1}})", "%!(BADWIDTH)1"},
    Case{"printf_bad_verb_keeps_width_and_precision", R"({{printf "%5.2f|%-4d|%x" "Ing." "ab" true}})",
         "%!f(string=   In)|%!d(string=ab  )|%!x(bool=true)"},
    Case{"printf_nil_only_under_v", R"({{printf "%s|%q|%d|%v|%6v|%T" nil .Nil .Missing nil .Nil .Missing}})",
         "%!s(<nil>)|%!q(<nil>)|%!d(<nil>)|<nil>| <nil>|<nil>"},
    Case{"missing_value_passed_to_functions", "{{js .Missing}} {{html .Missing}} {{urlquery .Missing}} {{js .Nil}}",
         R"(\u003Cno value\u003E &lt;no value&gt; %3Cno+value%3E \u003Cno value\u003E)"},
    Case{"missing_value_among_operands", R"({{js 1 .Missing 2}} {{print .Missing}} {{print nil 1}})",
         R"(1\u003Cno value\u003E2 <nil> <nil> 1)"},
    Case{"html", "{{html .Html}}", "&lt;a href=&#39;x&#39;&gt;&amp;&lt;/a&gt;"},
    Case{"js", R"({{js "a'b\"<\\>= é"}})", R"(a\'b\"\u003C\\\u003E\u003D é)"},
    Case{"urlquery", R"({{urlquery "a b&c=d/é"}})", "a+b%26c%3Dd%2F%C3%A9"},
    Case{"printed_forms", "{{.List}} {{.EmptyList}} {{.Map}} {{.F}} {{.Nil}} {{.Missing}}",
         "[1 a] [] map[a:1 b:2] 1.5 <nil> <no value>"}), CaseName);

class Fails : public ::testing::TestWithParam<Case> {};

// The whole message is compared, prefix and position included, so rewording an engine error or
// moving the place it points to breaks a case here.
TEST_P(Fails, WithError) {
  bool failed = false;
  EXPECT_EQ(Render(GetParam().text, &failed), GetParam().want) << GetParam().text;
  EXPECT_TRUE(failed);
}

INSTANTIATE_TEST_SUITE_P(Parse, Fails, ::testing::Values(
    Case{"unclosed_action", "{{.TransactionInfo.ID", "template: test:1: unclosed action"},
    Case{"unclosed_block", "{{if .N}}x", "template: test:1: unexpected EOF"},
    Case{"stray_end", "a{{end}}", "template: test:1: unexpected {{end}}"},
    Case{"stray_else", "{{else}}", "template: test:1: unexpected {{else}}"},
    Case{"line_of_the_fault", "a\nb\n{{\"x}}", "template: test:3: unterminated quoted string"},
    Case{"unclosed_comment", "{{/* x }}", "template: test:1: unclosed comment"},
    Case{"comment_before_delimiter", "{{/* x */ .N}}", "template: test:1: comment ends before closing delimiter"},
    Case{"unclosed_paren", "{{(1}}", "template: test:1: unclosed left paren"},
    Case{"unexpected_paren", "{{1)}}", "template: test:1: unexpected right paren"},
    Case{"break_outside_range", "{{break}}", "template: test:1: {{break}} outside {{range}}"},
    Case{"undefined_variable", "{{$x}}", "template: test:1: undefined variable \"$x\""},
    Case{"variable_out_of_scope", "{{if true}}{{$y := 1}}{{end}}{{$y}}", "template: test:1: undefined variable \"$y\""},
    Case{"bad_number", "{{3k}}", "template: test:1: bad number syntax: \"3k\""},
    Case{"empty_action", "{{}}", "template: test:1: missing value for command"},
    Case{"literal_after_pipe", "{{.N | 1}}", "template: test:1: non executable command in pipeline stage 2"},
    Case{"bad_character", "{{@}}", "template: test:1: bad character U+0040 '@'"},
    Case{"double_definition", R"({{define "a"}}x{{end}}{{define "a"}}y{{end}})",
         "template: test:1: template: multiple definition of template \"a\""},
    Case{"three_range_variables", "{{range $a, $b, $c := .Nums}}{{end}}", "template: test:1: too many declarations in range"},
    Case{"template_name_not_a_string", "{{template .N}}", "template: test:1: unexpected \".N\" in template clause"},
    Case{"unknown_function", "{{frobnicate 1}}", "template: test:1: function \"frobnicate\" not defined"}), CaseName);

// Execution errors add a column, which is a byte offset from the start of the line counted from 0.
// "{{.Name.Foo}}" fails at 2, just after the braces, and on a second line indented by two blanks
// at 4. The position belongs to the node at fault: in "{{shout .N}}" that is the argument at 8,
// but for the piped "{{.N | shout}}" it is the function at 7. In error_names_the_defined_template
// the define clause takes 14 bytes and the next braces two, hence 16 and the name "x".
INSTANTIATE_TEST_SUITE_P(Execute, Fails, ::testing::Values(
    Case{"field_of_a_text", "{{.Name.Foo}}",
         "template: test:1:2: executing \"test\" at <.Name.Foo>: can't evaluate field Foo in type string"},
    Case{"index_out_of_range", "{{index .List 5}}",
         "template: test:1:2: executing \"test\" at <index .List 5>: error calling index: index out of range: 5"},
    Case{"len_of_int", "{{len 3}}", "template: test:1:2: executing \"test\" at <len 3>: error calling len: len of type int"},
    Case{"incompatible_comparison", R"({{lt 1 "a"}})",
         "template: test:1:2: executing \"test\" at <lt 1 \"a\">: error calling lt: incompatible types for comparison"},
    Case{"invalid_comparison", "{{eq .List 1}}",
         "template: test:1:2: executing \"test\" at <eq .List 1>: error calling eq: invalid type for comparison"},
    Case{"no_such_template", R"(x{{template "nope"}})",
         "template: test:1:3: executing \"test\" at <{{template \"nope\"}}>: no such template \"nope\""},
    Case{"arguments_to_a_map_key", "{{.N 1}}", "template: test:1:2: executing \"test\" at <.N>: N is not a method but has arguments"},
    Case{"arguments_to_a_constant", "{{1 2}}", "template: test:1:2: executing \"test\" at <1>: can't give argument to non-function 1"},
    Case{"nil_command", "{{nil}}", "template: test:1:2: executing \"test\" at <nil>: nil is not a command"},
    Case{"range_over_text", "{{range .Name}}{{end}}",
         "template: test:1:2: executing \"test\" at <{{range .Name}}{{end}}>: range can't iterate over Nováková"},
    Case{"error_names_the_defined_template", R"({{define "x"}}{{.Name.Foo}}{{end}}{{template "x" .}})",
         "template: test:1:16: executing \"x\" at <.Name.Foo>: can't evaluate field Foo in type string"},
    Case{"line_and_column", "a\n  {{.Name.Foo}}",
         "template: test:2:4: executing \"test\" at <.Name.Foo>: can't evaluate field Foo in type string"},
    Case{"too_few_arguments", "{{printf}}",
         "template: test:1:2: executing \"test\" at <printf>: wrong number of args for printf: want at least 1 got 0"},
    Case{"too_many_arguments", "{{not 1 2}}", "template: test:1:2: executing \"test\" at <not>: wrong number of args for not: want 1 got 2"},
    Case{"argument_of_the_wrong_kind", "{{shout .N}}",
         "template: test:1:8: executing \"test\" at <.N>: wrong type for value; expected string; got int"},
    Case{"piped_argument_of_the_wrong_kind", "{{.N | shout}}",
         "template: test:1:7: executing \"test\" at <shout>: wrong type for value; expected string; got int"},
    Case{"list_parameter", "{{count .Name}}",
         "template: test:1:8: executing \"test\" at <.Name>: wrong type for value; expected slice; got string"},
    Case{"function_error", "{{fail}}", "template: test:1:2: executing \"test\" at <fail>: error calling fail: boom"},
    Case{"step_through_null", "{{.Nil.X}}", "template: test:1:2: executing \"test\" at <.Nil.X>: nil pointer evaluating interface {}.X"}),
    CaseName);

// Execute before a successful Parse must report an error, not succeed with empty output. There is
// no text to point into, so the message has no line.
TEST(Template, UnparsedTemplateDoesNotRun) {
  Template t("test");
  std::string out;
  EXPECT_EQ(t.Execute(Data(), out).message(), "template: test: \"test\" is an incomplete or empty template");
}

// Execute appends to the caller's string: the "<" put there beforehand survives, and so does the
// text written before len 3 fails. limits_test.cc expects the opposite for a run stopped by a
// limit, where the output ends up empty.
TEST(Template, OutputBeforeAnErrorIsKept) {
  Template t("test");
  ASSERT_TRUE(t.Parse("ab{{len 3}}cd").ok());
  std::string out = "<";
  EXPECT_FALSE(t.Execute(Data(), out).ok());
  EXPECT_EQ(out, "<ab");
}

// The template's own name counts as defined once it is parsed, and a block defines its name as
// well as rendering in place.
TEST(Template, DefinesAreListed) {
  Template t("test");
  ASSERT_TRUE(t.Parse(R"({{define "a"}}x{{end}}{{block "b" .}}y{{end}})").ok());
  EXPECT_TRUE(t.Defines("test"));
  EXPECT_TRUE(t.Defines("a"));
  EXPECT_TRUE(t.Defines("b"));
  EXPECT_FALSE(t.Defines("c"));
}

// The replacement returns -1, which no real length can be, so the output shows which of the two
// functions ran.
TEST(Template, RegisteredFunctionReplacesABuiltin) {
  FuncMap f;
  f["len"] = Function{{Param::kAny}, false, [](std::span<const Value>) -> lib::Result<Value> { return Value::Int(-1); }};
  Template t("test", f);
  ASSERT_TRUE(t.Parse("{{len .Name}}").ok());
  std::string out;
  ASSERT_TRUE(t.Execute(Data(), out).ok());
  EXPECT_EQ(out, "-1");
}

}  // namespace
}  // namespace kestova::templateengine
