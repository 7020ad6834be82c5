// Tests of the query check: each row fed whole, byte by byte and split once at every offset.
#include "http/query_check.hpp"
#include "case_name.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Row {
  std::string name;
  std::string text;
  std::string error;  // empty: none
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

std::string check(const std::string& text, const std::vector<std::size_t>& cuts) {
  http::QueryCheck check;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    check.feed(std::string_view(text).substr(from, cut - from));
    from = cut;
  }
  check.feed(std::string_view(text).substr(from));
  MaybeError error = check.finish();
  return error ? error->text : "";
}

class QueryRows : public testing::TestWithParam<Row> {};

TEST_P(QueryRows, SameFirstFailureInEverySplit) {
  const Row& row = GetParam();
  EXPECT_EQ(check(row.text, {}), row.error);
  std::vector<std::size_t> bytewise;
  for (std::size_t i = 1; i < row.text.size(); ++i) bytewise.push_back(i);
  EXPECT_EQ(check(row.text, bytewise), row.error) << "byte by byte";
  for (std::size_t i = 0; i <= row.text.size(); ++i) {
    EXPECT_EQ(check(row.text, {i}), row.error) << "split at " << i;
  }
}

const std::string kSemicolon = "invalid semicolon separator in query";

INSTANTIATE_TEST_SUITE_P(
    Rows, QueryRows,
    testing::Values(
        // Decodable.
        Row{"empty", "", ""}, Row{"pairs", "a=1&b=two+words&c=%41%4a%4A", ""},
        Row{"empty pairs and keys", "&&=1&a&b=&", ""}, Row{"equals in a value", "a=b=c", ""},
        // Bad escapes, the first in pair order, the key before the value.
        Row{"bad escape", "a=1&b=%zz&c=%", "invalid URL escape \"%zz\""},
        Row{"short escape at the end", "a=%4", "invalid URL escape \"%4\""},
        Row{"short escape before the next pair", "a=%4&b=1", "invalid URL escape \"%4\""},
        Row{"lone percent", "%", "invalid URL escape \"%\""},
        Row{"key's escape cut by its equals", "a%=1", "invalid URL escape \"%\""},
        Row{"value's escape takes an equals", "a=%=1", "invalid URL escape \"%=1\""},
        Row{"key before value", "%zz=%yy", "invalid URL escape \"%zz\""},
        Row{"second hex digit bad", "k%41=v%4G", "invalid URL escape \"%4G\""},
        Row{"quoted", "x=%\x01\"", "invalid URL escape \"%\\x01\\\"\""},
        // A semicolon fails its pair, before any escape of that pair but after earlier pairs.
        Row{"semicolon", "a=1;b=2", kSemicolon},
        Row{"semicolon after a bad escape", "a=%zz;b", kSemicolon},
        Row{"earlier pair first", "a=%zz&b;c", "invalid URL escape \"%zz\""},
        Row{"semicolon pair first", "a;b&c=%zz", kSemicolon}),
    ByRowName());

}  // namespace
