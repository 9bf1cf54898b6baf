/*
 * Tests the two ways startup settings reach a LopakModel, plus the text reported for an unhandled
 * exception. On the command line path, a NUL-separated block is split into arguments, these become
 * name and value pairs, and the pairs are looked up to fill the model. On the console path,
 * prompts are written through a callback and the answers are read from a stream, for which a
 * temporary file stands in. Both paths keep a setting that was not given (nullopt) apart from one
 * given as empty, and the expectations depend on that difference.
 */
#include "server/startup.hpp"

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "server/errors.hpp"
#include "server/lopak_to.hpp"
#include "text/text_encoding.hpp"

namespace lopak {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Args = std::vector<std::string>;
using Text = std::optional<std::string>;

// The model's nine texts in record order, so a case can be compared in one expectation.
std::vector<Text> Fields(const LopakTo::LopakModel& m) {
  // This order differs from the order of the prompts: not_found is sixth here but is asked fourth.
  // Every expected list below relies on it.
  return {m.urls, m.root, m.index, m.suffix, m.charset, m.not_found, m.readonly, m.auth, m.headers};
}

// A piped console input holding `text`.
class PipedInput {
 public:
  explicit PipedInput(std::string_view text) : file_(std::tmpfile()) {
    std::fwrite(text.data(), 1, text.size(), file_);
    // A stream open for update needs a repositioning call between writing and reading; this one
    // also takes the reader back to the first byte.
    std::rewind(file_);
  }
  ~PipedInput() { std::fclose(file_); }
  // The destructor closes the file, so a copy would close the same handle twice.
  PipedInput(const PipedInput&) = delete;
  PipedInput& operator=(const PipedInput&) = delete;
  std::FILE* get() const { return file_; }

 private:
  std::FILE* file_;
};

TEST(SplitArgumentBlockTest, KeepsEmptyArguments) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the NULs inside the literal, where a conversion from a plain char pointer
  // would stop at the first. Two NULs in a row enclose an empty argument, a NUL at the very end
  // adds none, and a tail without a NUL still counts.
  EXPECT_EQ(SplitArgumentBlock("lopak\0--root\0\0--x\0"sv), (Args{"lopak", "--root", "", "--x"}));
  EXPECT_EQ(SplitArgumentBlock("lopak\0"sv), Args{"lopak"});
  EXPECT_EQ(SplitArgumentBlock("lopak\0tail"sv), (Args{"lopak", "tail"}));
  EXPECT_EQ(SplitArgumentBlock(""sv), Args{});
}

TEST(BuildArgumentPairsTest, NamesTakeTheNextArgumentUnlessItIsAName) {
  struct Case {
    Args args;
    Pairs pairs;
  };
  // An argument starting with a dash is a name. It takes the next argument as its value unless
  // that one also starts with a dash, in which case the value is empty. Other arguments that
  // follow no name are dropped: in "foo --index home.html bar" both foo and bar disappear.
  const Case cases[] = {
      {{"lopak"}, {}},
      {{"lopak", "--index", "home.html", "--root", "/srv"},
       {{"--index", "home.html"}, {"--root", "/srv"}}},
      {{"lopak", "--root", "--root", "/srv"}, {{"--root", ""}, {"--root", "/srv"}}},
      {{"lopak", "--readonly"}, {{"--readonly", ""}}},
      {{"lopak", "--auth", "-u:p"}, {{"--auth", ""}, {"-u:p", ""}}},
      {{"lopak", "foo", "--index", "home.html", "bar"}, {{"--index", "home.html"}}},
      {{"lopak", ""}, {}},
      {{"lopak", "--root", ""}, {{"--root", ""}}},
      {{"lopak", "-", "x"}, {{"-", "x"}}},
      // The program's own name is scanned like every other argument.
      {{"-lopak", "x"}, {{"-lopak", "x"}}},
      {{"lopak", "--urls=x", "--URLS", "y"}, {{"--urls=x", ""}, {"--URLS", "y"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(BuildArgumentPairs(c.args), c.pairs);
  }
}

TEST(LookUpOptionsTest, EachOptionFillsItsFieldFromTheFirstExactMatch) {
  struct Case {
    Args args;
    std::vector<Text> fields;
  };
  const Text none;
  // The first pair with a matching name wins, even when its value is empty: "--root --root /srv"
  // gives pairs with "" and "/srv", so root is "". Names must match exactly, so --URLS, -urls and
  // --urls=x fill nothing. A password pair such as -u:p starts with a dash and becomes a name
  // itself, which leaves auth empty.
  const Case cases[] = {
      {{"lopak", "--urls", "U", "--root", "R", "--index", "I", "--suffix", "S", "--charset", "C",
        "--404", "N", "--readonly", "O", "--auth", "A", "--headers", "H"},
       {"U", "R", "I", "S", "C", "N", "O", "A", "H"}},
      {{"lopak", "--index", "home.html", "--root", "/srv"},
       {none, "/srv", "home.html", none, none, none, none, none, none}},
      {{"lopak", "--root", "/srv", "--root", "/tmp"},
       {none, "/srv", none, none, none, none, none, none, none}},
      {{"lopak", "--root", "--root", "/srv"}, {none, "", none, none, none, none, none, none, none}},
      {{"lopak", "--readonly"}, {none, none, none, none, none, none, "", none, none}},
      {{"lopak", "--readonly", "true"}, {none, none, none, none, none, none, "true", none, none}},
      {{"lopak", "--auth", "-u:p"}, {none, none, none, none, none, none, none, "", none}},
      {{"lopak", "foo", "--index", "home.html", "bar"},
       {none, none, "home.html", none, none, none, none, none, none}},
      {{"lopak", "--URLS", "a", "-urls", "b", "--urls=x", "c"},
       {none, none, none, none, none, none, none, none, none}},
      {{"lopak", "--auth", " u : p "}, {none, none, none, none, none, none, none, " u : p ", none}},
      {{"lopak", ""}, {none, none, none, none, none, none, none, none, none}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(Fields(LookUpOptions(BuildArgumentPairs(c.args))), c.fields);
  }
}

// Runs the whole dialogue on given input, with the default settings and the collected prompt text
// shared between the helpers.
class PromptTest : public ::testing::Test {
 protected:
  LopakTo::LopakModel Answer(std::string_view input) {
    PipedInput piped(input);
    // The prompts are appended to written_, never replaced, so a test that calls this more than
    // once has to clear it before each call. The piped file stays open until the model has been
    // read.
    return ReadModelFromPrompts(defaults_, piped.get(),
                                [this](std::string_view text) { written_ += text; });
  }

  std::string AllPrompts() const {
    // The root is taken from the same defaults_ object that the prompts receive, so this text does
    // not depend on a fixed directory.
    return "urls(default: http://*:713/): root(default: " + defaults_.Root() +
           "): index(default: index.html): 404(default: 404.html): suffix(default: .html): "
           "charset(default: utf-8): readonly(default: false): auth(user:pass): "
           "headers(k1:v1||k2:v2): ";
  }

  LopakTo defaults_;
  std::string written_;
};

TEST_F(PromptTest, AsksNineQuestionsInOrderAndFillsTheirFields) {
  auto model = Answer("u\nr\ni\nn\ns\nc\no\na\nh\n");
  EXPECT_EQ(written_, AllPrompts());
  // The not-found page is asked fourth, before the suffix.
  EXPECT_EQ(Fields(model),
            (std::vector<Text>{"u", "r", "i", "s", "c", "n", "o", "a", "h"}));
}

TEST_F(PromptTest, TrimsEveryAnswerButAuth) {
  // The trimmed white space includes the tab, U+00A0 and U+3000, not just the ASCII space. The
  // eighth answer is auth, which loses its line end and nothing else, since spaces may belong to a
  // password.
  auto model = Answer(" http://+:1/ \n\t/srv \xC2\xA0\n\xE3\x80\x80x\n n \n s\n c \n true\n"
                      "  user:pw \t\n k:v \n");
  EXPECT_EQ(Fields(model), (std::vector<Text>{"http://+:1/", "/srv", "x", "s", "c", "n", "true",
                                              "  user:pw \t", "k:v"}));
}

TEST_F(PromptTest, BlankAndEmptyAnswersArePresentAndEmpty) {
  // U+0085 counts as white space too, so the fourth answer becomes empty. The three spaces given
  // for auth survive.
  auto model = Answer("\n   \n\t\n\xC2\x85\n\n\n \n   \n \n");
  EXPECT_EQ(written_, AllPrompts());
  EXPECT_EQ(Fields(model), (std::vector<Text>{"", "", "", "", "", "", "", "   ", ""}));
}

TEST_F(PromptTest, CarriageReturnBeforeLineFeedEndsTheLine) {
  // Auth is not trimmed, yet its carriage return is gone: it is removed as part of the line end,
  // before any trimming.
  auto model = Answer("u\r\n\r\n\r\n\r\n\r\n\r\n\r\n a:b \r\nh\r\n");
  EXPECT_EQ(Fields(model), (std::vector<Text>{"u", "", "", "", "", "", "", " a:b ", "h"}));
}

TEST_F(PromptTest, InputEndingEarlyLeavesTheRestAbsentAndStillAsksAll) {
  struct Case {
    std::string_view input;
    std::vector<Text> fields;
  };
  const Text none;
  // The answers are numbered in the order asked, so "4" turns up in the sixth place. In the last
  // row one more line feed makes auth empty instead of absent.
  const Case cases[] = {
      {"", {none, none, none, none, none, none, none, none, none}},
      {"u\nr\n", {"u", "r", none, none, none, none, none, none, none}},
      // A last line without its line end is still an answer.
      {"u\nr\n i ", {"u", "r", "i", none, none, none, none, none, none}},
      {"1\n2\n3\n4\n5\n6\n7\n", {"1", "2", "3", "5", "6", "4", "7", none, none}},
      {"1\n2\n3\n4\n5\n6\n7\n\n", {"1", "2", "3", "5", "6", "4", "7", "", none}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.input)));
    written_.clear();
    EXPECT_EQ(Fields(Answer(c.input)), c.fields);
    EXPECT_EQ(written_, AllPrompts());
  }
}

TEST(ReadConsoleLineTest, LineEndsAndEndOfInput) {
  // Only one carriage return directly before the line feed belongs to the line end. "c\rd\r\r\n"
  // therefore keeps the inner one and the first of the two at its end.
  PipedInput piped("a\nb\r\n\nc\rd\r\r\ne");
  std::vector<Text> lines;
  // Six reads for five lines: the last must report the end of input as nullopt, not as an empty
  // line.
  for (int i = 0; i < 6; ++i) lines.push_back(ReadConsoleLine(piped.get()));
  EXPECT_EQ(lines, (std::vector<Text>{"a", "b", "", "c\rd\r", "e", std::nullopt}));
}

TEST(DescribeUnhandledExceptionTest, NamesTheKindAndTheMessage) {
  // The kind is the full type name with its namespaces, followed by the message. The thrown int at
  // the end has no message, so its type name stands alone.
  EXPECT_EQ(DescribeUnhandledException(std::make_exception_ptr(
                SettingsError("An item with the same key has already been added. Key: x-a"))),
            "Unhandled exception. lopak::SettingsError: An item with the same key has already "
            "been added. Key: x-a");
  EXPECT_EQ(DescribeUnhandledException(
                std::make_exception_ptr(text::UnsupportedEncodingError("'x' is not a name."))),
            "Unhandled exception. lopak::text::UnsupportedEncodingError: 'x' is not a name.");
  EXPECT_EQ(DescribeUnhandledException(std::make_exception_ptr(42)), "Unhandled exception. int");
}

}  // namespace
}  // namespace lopak
