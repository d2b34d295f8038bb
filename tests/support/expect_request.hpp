#pragma once
// Checks what a loopback server recorded of one request.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/scripted_server.hpp"

namespace testing_support {

// `r` went out as `method` `target`, with `body` sent as JSON, or with no
// body and no Content-Type when `body` is nullopt.
inline void expectRequest(const Recorded& r, const std::string& method, const std::string& target,
                          const std::optional<std::string>& body) {
  EXPECT_EQ(r.method, method);
  EXPECT_EQ(r.target, target);
  if (body) {
    EXPECT_EQ(r.body, *body);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  } else {
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.hasHeader("Content-Type"));
  }
}

}  // namespace testing_support
