#pragma once
// A route's answer read as the pages read it: its status and its JSON body
// (a discarded value when the body is not JSON). A request that gets no
// answer fails the calling test.
//
//   const ApiAnswer chosen = post_api(*client, "/api/choose", R"({"loser":"right"})");
//   ASSERT_EQ(chosen.status, 200) << chosen.body;

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>

namespace vorpix::testing {

struct ApiAnswer {
  int status = 0;
  nlohmann::json body;
};

inline ApiAnswer post_api(httplib::Client& c, const std::string& path,
                          const std::string& body = "{}") {
  auto res = c.Post(path, body, "application/json");
  EXPECT_TRUE(res) << path;
  if (!res) return {};
  return {res->status, nlohmann::json::parse(res->body, nullptr, false)};
}

}  // namespace vorpix::testing
