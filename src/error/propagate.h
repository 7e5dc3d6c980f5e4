#pragma once
// File: propagate.h
//
// Handing a failure up without writing the same three lines each time.
// g++ 12's std::expected has neither and_then nor transform, so a step that
// can fail used to be followed by
//
//   auto bytes = read_file_bytes(path);
//   if (!bytes) return std::unexpected(bytes.error());
//   use(*bytes);
//
// With these macros the happy path stays flat:
//
//   VORPIX_ASSIGN_OR_RETURN(std::string bytes, read_file_bytes(path));
//   use(bytes);
//
//   VORPIX_RETURN_IF_ERROR(write_file_atomic(path, text));
//
// Both take an optional last argument that says what to return instead of
// the failure as it is; inside it, `_` names the failed step's error value
// (moved out of the result, so it may be moved on):
//
//   VORPIX_ASSIGN_OR_RETURN(auto img, opencv_decode(bytes), "加载失败: " + _);
//   VORPIX_RETURN_IF_ERROR(rename_into(dir, name), Error(ErrorKind::internal, std::move(_)));
//
// They work in any function (or lambda) whose return type is a
// std::expected that can be made from std::unexpected(error): the error
// types must agree unless the last argument converts them. A std::string
// never turns into an Error by itself; the kind is always written out.
//
// VORPIX_ASSIGN_OR_RETURN(lhs, expr[, error_expr])
//   Evaluates `expr` (a std::expected<T, E>) once. On failure, returns
//   std::unexpected(error_expr), or the error itself when there is no
//   error_expr. On success, runs `lhs = std::move(*result);`, so `lhs` may
//   declare a variable (`auto x`, `const Foo& y`) or name an existing one.
//   It expands to several statements: it cannot stand as the body of an if
//   without braces. An `expr` that contains a comma outside parentheses
//   (a template argument list) must be wrapped in parentheses.
//
// VORPIX_RETURN_IF_ERROR(expr[, error_expr])
//   Evaluates `expr` (any std::expected, void included) once and returns
//   std::unexpected(error_expr), or the error itself, when it failed. It is
//   one statement.

#include <expected>
#include <utility>

#define VORPIX_ASSIGN_OR_RETURN(...)                                                       \
  VORPIX_INTERNAL_FOURTH(__VA_ARGS__, VORPIX_INTERNAL_ASSIGN_OR_RETURN_3,                  \
                         VORPIX_INTERNAL_ASSIGN_OR_RETURN_2, VORPIX_INTERNAL_TOO_FEW_ARGS) \
  (__VA_ARGS__)

#define VORPIX_RETURN_IF_ERROR(...)                                                      \
  VORPIX_INTERNAL_THIRD(__VA_ARGS__, VORPIX_INTERNAL_RETURN_IF_ERROR_2,                  \
                        VORPIX_INTERNAL_RETURN_IF_ERROR_1, VORPIX_INTERNAL_TOO_FEW_ARGS) \
  (__VA_ARGS__)

// ===== Implementation details, do not rely on anything below here. =====

#define VORPIX_INTERNAL_THIRD(a, b, c, ...) c
#define VORPIX_INTERNAL_FOURTH(a, b, c, d, ...) d
#define VORPIX_INTERNAL_CONCAT_INNER(a, b) a##b
#define VORPIX_INTERNAL_CONCAT(a, b) VORPIX_INTERNAL_CONCAT_INNER(a, b)
#define VORPIX_INTERNAL_RESULT VORPIX_INTERNAL_CONCAT(vorpix_result_, __LINE__)

#define VORPIX_INTERNAL_ASSIGN_OR_RETURN_2(lhs, rexpr) \
  VORPIX_INTERNAL_ASSIGN_OR_RETURN_IMPL(VORPIX_INTERNAL_RESULT, lhs, rexpr, std::move(_))
#define VORPIX_INTERNAL_ASSIGN_OR_RETURN_3(lhs, rexpr, error_expr) \
  VORPIX_INTERNAL_ASSIGN_OR_RETURN_IMPL(VORPIX_INTERNAL_RESULT, lhs, rexpr, error_expr)
#define VORPIX_INTERNAL_ASSIGN_OR_RETURN_IMPL(result, lhs, rexpr, error_expr) \
  auto result = (rexpr);                                                      \
  if (!result) {                                                              \
    [[maybe_unused]] auto&& _ = std::move(result).error();                    \
    return std::unexpected(error_expr);                                       \
  }                                                                           \
  lhs = std::move(*result)

#define VORPIX_INTERNAL_RETURN_IF_ERROR_1(rexpr) \
  VORPIX_INTERNAL_RETURN_IF_ERROR_IMPL(VORPIX_INTERNAL_RESULT, rexpr, std::move(_))
#define VORPIX_INTERNAL_RETURN_IF_ERROR_2(rexpr, error_expr) \
  VORPIX_INTERNAL_RETURN_IF_ERROR_IMPL(VORPIX_INTERNAL_RESULT, rexpr, error_expr)
#define VORPIX_INTERNAL_RETURN_IF_ERROR_IMPL(result, rexpr, error_expr)           \
  do {                                                                            \
    auto&& result = (rexpr);                                                      \
    if (!result) {                                                                \
      [[maybe_unused]] auto&& _ = std::forward<decltype(result)>(result).error(); \
      return std::unexpected(error_expr);                                         \
    }                                                                             \
  } while (false)
