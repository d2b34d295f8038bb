#pragma once
// Reply helpers shared by the stand-in's three areas.

#include <httplib.h>

#include <optional>
#include <string>

#include "json/json.hpp"

namespace standin {

// `v` as the JSON body of the reply.
inline void reply(httplib::Response& res, const json::Value& v, int status = 200) {
  res.status = status;
  res.set_content(json::write(v), "application/json");
}

// The service's error form, {"detail": MESSAGE}, which the program shows as
// `TideWharf returned HTTP 404: "job not found"`.
inline void fail(httplib::Response& res, int status, const std::string& detail) {
  reply(res, json::Object{{"detail", detail}}, status);
}

// The request's JSON body; nothing (after a 400 reply) when it is not JSON,
// so that a script sending a broken body learns of it.
inline std::optional<json::Value> jsonBody(const httplib::Request& req, httplib::Response& res) {
  try {
    return json::parse(req.body);
  } catch (const json::ParseError&) {
    fail(res, 400, "request body is not JSON");
    return std::nullopt;
  }
}

}  // namespace standin
