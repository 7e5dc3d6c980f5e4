/*
 * Checks that the two propagation macros leave a function at the first failed step and otherwise
 * carry on with the step's value. Small helpers that fail with plain text, parse_digit and
 * check_even, are chained inside local functions, and the std::expected each of these returns is
 * compared with the wanted one. A trace and a call counter show how far the code ran and how
 * often; later cases cover rewritten errors, Error values with details, use as the body of an if,
 * and a result that is looked at again afterwards.
 */
#include "error/propagate.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "error/error.h"

namespace vorpix {
namespace {

std::expected<int, std::string> parse_digit(char c) {
  if (c < '0' || c > '9') return std::unexpected(std::string("not a digit: ") + c);
  return c - '0';
}

std::expected<void, std::string> check_even(int n) {
  if (n % 2 != 0) return std::unexpected("odd: " + std::to_string(n));
  return {};
}

// Two steps in a row; `trace` records how far the function got, so a test can
// see that the failing step really returned early.
std::expected<int, std::string> sum_of_two(const std::string& s, std::vector<std::string>& trace) {
  VORPIX_ASSIGN_OR_RETURN(int first, parse_digit(s.at(0)));
  trace.push_back("first");
  VORPIX_ASSIGN_OR_RETURN(const int second, parse_digit(s.at(1)));
  trace.push_back("second");
  VORPIX_RETURN_IF_ERROR(check_even(first + second));
  trace.push_back("checked");
  return first + second;
}

TEST(Propagate, AssignsOnSuccessAndReturnsTheFirstFailureUnchanged) {
  struct Case {
    std::string input;
    std::expected<int, std::string> want;
    std::vector<std::string> trace;
  };
  // For "34" both digits parse, but 3 + 4 = 7 is odd, so "checked" is missing from the trace. For
  // "x5" the trace stays empty because the first step already returns.
  const std::vector<Case> cases = {
      {"35", 8, {"first", "second", "checked"}},
      {"x5", std::unexpected("not a digit: x"), {}},
      {"3y", std::unexpected("not a digit: y"), {"first"}},
      {"34", std::unexpected("odd: 7"), {"first", "second"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::vector<std::string> trace;
    EXPECT_EQ(sum_of_two(c.input, trace), c.want);
    EXPECT_EQ(trace, c.trace);
  }
}

TEST(Propagate, EvaluatesTheStepOnceAndMovesItsValue) {
  int calls = 0;
  auto make = [&]() -> std::expected<std::unique_ptr<int>, std::string> {
    ++calls;
    return std::make_unique<int>(41);
  };
  auto run = [&]() -> std::expected<int, std::string> {
    // A unique_ptr cannot be copied, so this line compiles only because the macro moves the value
    // out of the result.
    VORPIX_ASSIGN_OR_RETURN(std::unique_ptr<int> p, make());
    VORPIX_RETURN_IF_ERROR(make());
    return *p + 1;
  };
  EXPECT_EQ(run(), 42);
  // One call for each macro use: a macro that named its expression twice would count more.
  EXPECT_EQ(calls, 2);
}

TEST(Propagate, AssignsIntoAnExistingVariable) {
  auto run = [](char c) -> std::expected<int, std::string> {
    int n = -1;
    VORPIX_ASSIGN_OR_RETURN(n, parse_digit(c));
    return n * 10;
  };
  EXPECT_EQ(run('4'), 40);
  EXPECT_EQ(run('z'), std::unexpected("not a digit: z"));
}

TEST(Propagate, TheLastArgumentRewritesTheFailure) {
  auto prefixed = [](char c) -> std::expected<int, std::string> {
    VORPIX_ASSIGN_OR_RETURN(int n, parse_digit(c), "读取失败: " + _);
    return n;
  };
  EXPECT_EQ(prefixed('7'), 7);
  EXPECT_EQ(prefixed('?'), std::unexpected("读取失败: not a digit: ?"));

  // A plain text becomes an Error only with its kind written out.
  auto as_error = [](int n) -> std::expected<void, Error> {
    // The parentheses around Error's arguments keep their comma from splitting the macro's
    // argument list.
    VORPIX_RETURN_IF_ERROR(check_even(n), Error(ErrorKind::bad_input, std::move(_)));
    return {};
  };
  EXPECT_TRUE(as_error(2).has_value());
  EXPECT_EQ(as_error(3), std::unexpected(Error(ErrorKind::bad_input, "odd: 3")));
}

TEST(Propagate, ErrorsTravelWithTheirKindAndDetails) {
  auto refuse = []() -> std::expected<int, Error> {
    return fail(ErrorKind::conflict, "busy", {{"failed", {"a.jpg"}}});
  };
  auto outer = [&]() -> std::expected<std::string, Error> {
    VORPIX_ASSIGN_OR_RETURN(int n, refuse());
    return std::to_string(n);
  };
  const auto got = outer();
  // Must stop the test here on a success, since error() may only be read from a failed result.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::conflict);
  EXPECT_EQ(got.error().text, "busy");
  EXPECT_EQ(got.error().details, nlohmann::json({{"failed", {"a.jpg"}}}));
}

TEST(Propagate, ReturnIfErrorIsOneStatement) {
  // Used as the lone statement of an if with an else, the macro must not
  // swallow the else.
  auto run = [](bool check, int n) -> std::expected<std::string, std::string> {
    if (check)
      VORPIX_RETURN_IF_ERROR(check_even(n));
    else
      return "unchecked";
    return "even";
  };
  // 3 is odd, so a check that ran by mistake would give "odd: 3" instead.
  EXPECT_EQ(run(false, 3), "unchecked");
  EXPECT_EQ(run(true, 4), "even");
  EXPECT_EQ(run(true, 5), std::unexpected("odd: 5"));
}

TEST(Propagate, ReturnIfErrorLeavesAnLvalueResultIntact) {
  const std::expected<void, std::string> failed = std::unexpected("kept");
  auto run = [&]() -> std::expected<int, std::string> {
    // The macro binds `failed` by reference, and as it is const its text is copied into the
    // returned error.
    VORPIX_RETURN_IF_ERROR(failed);
    return 0;
  };
  EXPECT_EQ(run(), std::unexpected("kept"));
  EXPECT_EQ(failed.error(), "kept");
}

}  // namespace
}  // namespace vorpix
