// Waiting for a workflow job, and fetching, saving and opening its artifact.

#include "cli/job.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "cli/inputs.hpp"

namespace cli {

namespace json = platform::json;

namespace {

// %g with the shortest digits that read back: exponent form below 1e-4
// and from 1e6 on, with a sign and at least two exponent digits.
std::string plainNumber(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char sci[64];
  auto res = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  std::string s(sci, res.ptr);  // d.ddddde±XX
  size_t e = s.find('e');
  int exp = std::stoi(s.substr(e + 1));
  if (exp < -4 || exp >= 6) {
    std::string mantissa = s.substr(0, e);
    int absExp = exp < 0 ? -exp : exp;
    char buf[16];
    std::snprintf(buf, sizeof buf, "e%c%02d", exp < 0 ? '-' : '+', absExp);
    return mantissa + buf;
  }
  char fixed[512];
  res = std::to_chars(fixed, fixed + sizeof fixed, d, std::chars_format::fixed);
  return std::string(fixed, res.ptr);
}

// A value as the failure message shows it: <nil>, text unquoted, numbers
// as %g with shortest digits (1e+06), [a b], map[k:v ...].
std::string plainValue(const json::Value* v) {
  if (v == nullptr || v->isNull()) return "<nil>";
  switch (v->kind()) {
    case json::Value::Kind::Bool: return v->asBool() ? "true" : "false";
    case json::Value::Kind::Number: return plainNumber(v->asNumber());
    case json::Value::Kind::String: return v->asString();
    case json::Value::Kind::Array: {
      std::string out = "[";
      for (const auto& e : v->asArray()) {
        if (out.size() > 1) out += ' ';
        out += plainValue(&e);
      }
      return out + "]";
    }
    case json::Value::Kind::Object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : v->asObject()) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + plainValue(&e);
      }
      return out + "]";
    }
    default: return "<nil>";
  }
}

}  // namespace

std::string findArtifact(const json::Value& v) {
  if (v.isArray()) {
    for (const auto& e : v.asArray())
      if (std::string found = findArtifact(e); !found.empty()) return found;
  } else if (v.isObject()) {
    if (const json::Value* url = v.find("artifact_url"); url && url->isString()) return url->asString();
    for (const auto& [key, member] : v.asObject())
      if (std::string found = findArtifact(member); !found.empty()) return found;
  }
  return "";
}

std::string waitForJob(const platform::Context& ctx, api::Client& client, const std::string& jobID,
                       std::chrono::nanoseconds pollInterval) {
  const std::string path = "/workflow/jobs/" + jobID;
  for (;;) {
    json::Value status = parseObject(client.JSON(ctx, "GET", path));
    const json::Value* s = status.find("status");
    if (s && s->isString() && s->asString() == "completed") return client.JSON(ctx, "GET", path + "/result");
    if (s && s->isString() && s->asString() == "failed")
      throw platform::Error("workflow " + jobID + " failed: " + plainValue(status.find("error")));
    platform::sleepFor(ctx, pollInterval);
  }
}

namespace {

const char* const kUnsafeArtifact = "completed workflow did not return a safe artifact_url";

// An artifact path must stay inside the job's artifacts: no "." or ".."
// segment anywhere (the job identifier included), which a server or proxy
// on the way may resolve into another job's data or another endpoint,
// fetched with the user's token.
bool staysInside(std::string_view url) {
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  for (size_t start = 0; start <= path.size();) {
    size_t slash = path.find('/', start);
    std::string_view segment = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

}  // namespace

void retrieveArtifact(const platform::Context& ctx, api::Client& client, const std::string& jobID,
                      std::string_view result, const std::string& outputPath, bool open, platform::io::Writer& notices,
                      const platform::process::Launcher& launch) {
  std::string url = findArtifact(json::parse(result));
  const std::string prefix = "/workflow/jobs/" + jobID + "/artifacts/";
  if (url.rfind(prefix, 0) != 0 || !staysInside(url)) throw platform::Error(kUnsafeArtifact);

  std::string name = outputPath;
  if (name.empty()) {
    std::string_view trimmed = url;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    name = std::string(trimmed.substr(trimmed.rfind('/') + 1));
    // A name the server chose must not be a hidden file: run from the home
    // directory, it could replace .bashrc or .profile.
    if (name.empty() || name[0] == '.') throw platform::Error(kUnsafeArtifact);
  }

  api::DownloadResult download = client.Download(ctx, url);
  platform::io::writeFile(name, download.body);
  notices.write("artifact saved: " + name + "\n");

  if (open) {
    // The opener must not read a name beginning with "-" as an option.
    std::string arg = !name.empty() && name[0] == '-' ? "./" + name : name;
    launch("xdg-open", {arg}, platform::process::Wait::Yes);
  }
}

}  // namespace cli
