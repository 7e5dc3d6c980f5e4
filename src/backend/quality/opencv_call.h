#pragma once
// Runs an OpenCV call and turns its exceptions into an error text, so that
// no cv::Exception leaves the quality code. Private to backend/quality.

#include <exception>
#include <expected>
#include <string>
#include <type_traits>

#include <fmt/format.h>
#include <opencv2/core.hpp>

namespace vorpix::quality_internal {

template <typename F>
auto opencv_call(F&& f) -> std::expected<std::invoke_result_t<F>, std::string> {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (const cv::Exception& e) {
    return std::unexpected(fmt::format("opencv error {}: {}", e.code, e.err));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("opencv call failed: {}", e.what()));
  }
}

}  // namespace vorpix::quality_internal
