// Readable names for the rows of table tests: gtest takes only letters, digits and '_'.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace testing_names {

// Punctuation spelled as a word, so that "/a/./b" and "/a/../b" stay apart.
inline std::string wordFor(unsigned char c) {
  static constexpr std::pair<char, const char*> kWords[] = {
      {' ', "space"},    {'/', "slash"},      {'.', "dot"},        {'%', "pct"},
      {'-', "dash"},     {'_', "underscore"}, {'&', "amp"},        {'<', "lt"},
      {'>', "gt"},       {'"', "quote"},      {'\'', "apos"},      {'?', "qmark"},
      {'#', "hash"},     {'=', "eq"},         {'+', "plus"},       {',', "comma"},
      {':', "colon"},    {';', "semi"},       {'@', "at"},         {'(', "lparen"},
      {')', "rparen"},   {'[', "lbracket"},   {']', "rbracket"},   {'{', "lbrace"},
      {'}', "rbrace"},   {'|', "bar"},        {'\\', "backslash"}, {'^', "caret"},
      {'`', "backtick"}, {'~', "tilde"},      {'$', "dollar"},     {'!', "bang"},
      {'*', "star"},     {'\t', "tab"},       {'\r', "CR"},        {'\n', "LF"},
      {'\0', "NUL"}};
  for (const auto& [ch, word] : kWords)
    if (static_cast<unsigned char>(ch) == c) return word;
  const char* hex = "0123456789ABCDEF";
  return std::string("x") + hex[c >> 4] + hex[c & 15];
}

}  // namespace testing_names

// "token only" -> "token_only", "/a%20b.png" -> "slash_a_pct_20b_dot_png", "-5" -> "minus_5",
// 511 blanks -> "511xspace". Names past 80 characters are cut and end in a hash of the whole text,
// so rows stay apart; gtest itself stops on any name given twice.
inline std::string caseName(std::string_view text) {
  if (text.empty()) return "empty";
  std::string out;
  auto token = [&out](const std::string& t) {
    if (!out.empty() && out.back() != '_') out += '_';
    out += t;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = text[i];
    std::size_t run = 1;
    while (i + run < text.size() && text[i + run] == text[i]) ++run;
    const bool alnum = c < 0x80 && std::isalnum(c);
    if (run >= (alnum ? 16u : 8u)) {
      token(std::to_string(run) + "x" +
            (alnum ? std::string(1, char(c)) : testing_names::wordFor(c)));
      i += run;
    } else if (alnum) {
      std::size_t end = i;
      while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80 &&
             std::isalnum(static_cast<unsigned char>(text[end])))
        ++end;
      token(std::string(text.substr(i, end - i)));
      i = end;
    } else {
      if (c == ' ' && !out.empty() && i + 1 < text.size()) {
        if (out.back() != '_') out += '_';  // a blank inside the text only separates words
      } else if (c == '-' && i + 1 < text.size() &&
                 std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
                 (out.empty() || out.back() == '_')) {
        token("minus");
      } else {
        token(testing_names::wordFor(c));
      }
      ++i;
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  if (out.size() > 80) {
    std::uint32_t hash = 2166136261u;  // FNV-1a
    for (unsigned char c : text) hash = (hash ^ c) * 16777619u;
    const char* hex = "0123456789ABCDEF";
    out.resize(72);
    out += '_';
    for (int shift = 28; shift >= 0; shift -= 4) out += hex[(hash >> shift) & 15];
  }
  return out;
}

// The text with every character gtest refuses made '_', for rows that carry a name of their own:
// "lead F5" -> "lead_F5".
inline std::string plainName(std::string text) {
  for (char& c : text)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return text;
}

// Names the rows of a table by their `name` field, as INSTANTIATE_TEST_SUITE_P's last argument.
struct ByRowName {
  template <class Info>
  std::string operator()(const Info& info) const {
    return plainName(info.param.name);
  }
};
