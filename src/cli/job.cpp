// Waiting for a workflow job, and fetching, saving and opening its artifact.

#include "cli/job.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "api/identifier.hpp"
#include "cli/inputs.hpp"
#include "platform/text.hpp"

namespace cli {

namespace {

// How often the download's status line is drawn again at most.
constexpr std::chrono::milliseconds kRedraw{100};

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
// as %g with shortest digits (1e+06), [a b], map[k:v ...]. An explicit
// stack of the open containers: a service's error value can nest as deep
// as a reply may.
std::string plainValue(const json::Value* v) {
  struct Open {
    const json::Value* v;
    std::size_t next = 0;                 // arrays
    json::Object::const_iterator member;  // objects
  };
  std::vector<Open> open;
  std::string out;
  for (const json::Value* cur = v;;) {
    if (cur == nullptr || cur->isNull()) {
      out += "<nil>";
    } else if (cur->isBool()) {
      out += cur->asBool() ? "true" : "false";
    } else if (cur->isNumber()) {
      out += plainNumber(cur->asNumber());
    } else if (cur->isString()) {
      out += cur->asString();
    } else if (cur->isArray()) {
      out += '[';
      open.push_back({cur, 0, {}});
    } else {
      out += "map[";
      open.push_back({cur, 0, cur->asObject().begin()});
    }
    cur = nullptr;
    while (!open.empty() && cur == nullptr) {
      Open& top = open.back();
      if (top.v->isArray() && top.next < top.v->asArray().size()) {
        if (top.next > 0) out += ' ';
        cur = &top.v->asArray()[top.next++];
      } else if (top.v->isObject() && top.member != top.v->asObject().end()) {
        if (top.member != top.v->asObject().begin()) out += ' ';
        out += top.member->first + ":";
        cur = &top.member->second;
        ++top.member;
      } else {
        out += ']';
        open.pop_back();
      }
    }
    if (cur == nullptr) return out;
  }
}

}  // namespace

std::string findArtifact(const json::Value& result) {
  // The walk keeps its own stack: a result can nest as deep as a reply may.
  std::vector<const json::Value*> todo{&result};
  while (!todo.empty()) {
    const json::Value* v = todo.back();
    todo.pop_back();
    if (v->isArray()) {
      const json::Array& a = v->asArray();
      for (auto e = a.rbegin(); e != a.rend(); ++e) todo.push_back(&*e);
    } else if (v->isObject()) {
      if (const json::Value* url = v->find("artifact_url"); url && url->isString()) {
        if (!url->asString().empty()) return url->asString();
        continue;  // an empty one ends the search in this object only
      }
      const json::Object& o = v->asObject();
      for (auto m = o.rbegin(); m != o.rend(); ++m) todo.push_back(&m->second);
    }
  }
  return "";
}

std::string waitForJob(const platform::Context& ctx, api::Client& client, const std::string& jobID,
                       std::chrono::nanoseconds pollInterval, const Notices& notices) {
  const std::string path = "/workflow/jobs/" + jobID;
  platform::terminal::StatusLine line(notices.out, notices.terminal);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    json::Value status = parseObject(client.JSON(ctx, "GET", path));
    const json::Value* s = status.find("status");
    if (s && s->isString() && s->asString() == "completed") return client.JSON(ctx, "GET", path + "/result");
    if (s && s->isString() && s->asString() == "failed")
      throw platform::Error("workflow " + jobID + " failed: " + plainValue(status.find("error")));
    // The time first: a long status is cut at the end of the line.
    const std::string shown = !line.active() ? "" : s ? "status: " + plainValue(s) : "no status yet";
    platform::terminal::waitShowing(ctx, pollInterval, line, platform::sleepFor, [&] {
      line.show("waiting " + platform::text::duration(std::chrono::steady_clock::now() - start) + "; " + shown);
    });
  }
}

namespace {

const char* const kUnsafeArtifact = "completed workflow did not return a safe artifact_url";

// "900 B", "12.3 KiB", "5.0 MiB": a size as a person reads it.
std::string bytesForPeople(double n) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB"};
  std::size_t unit = 0;
  while (n >= 1024 && unit + 1 < std::size(kUnits)) {
    n /= 1024;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, unit == 0 ? "%.0f %s" : "%.1f %s", n, kUnits[unit]);
  return buf;
}

// What the status line shows while `name` arrives: the bytes so far, of
// how many when the reply said, and the rate once there is enough of it
// to tell. Redrawn at most ten times a second: a fast download must not
// spend its time writing to the terminal.
http::Progress showDownload(platform::terminal::StatusLine& line, const std::string& name) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  return [&line, name, start, drawn = Clock::time_point()](const http::Received& r) mutable {
    const Clock::time_point now = Clock::now();
    if (drawn != Clock::time_point() && now - drawn < kRedraw && r.bytes != r.total) return;
    drawn = now;
    std::string text = "downloading " + name + ": " + bytesForPeople(static_cast<double>(r.bytes));
    if (r.total > 0) text += " of " + bytesForPeople(static_cast<double>(r.total));
    const double seconds = std::chrono::duration<double>(now - start).count();
    if (seconds >= 0.5) text += ", " + bytesForPeople(static_cast<double>(r.bytes) / seconds) + "/s";
    line.show(text);
  };
}

}  // namespace

void retrieveArtifact(const platform::Context& ctx, api::Client& client, const JobRequest& job, std::string_view result,
                      const Notices& notices, const platform::process::Launcher& launch) {
  std::string url = findArtifact(json::parse(result));
  const std::string prefix = "/workflow/jobs/" + job.jobID + "/artifacts/";
  if (url.rfind(prefix, 0) != 0 || !api::staysInside(url)) throw platform::Error(kUnsafeArtifact);

  std::string name = job.output;
  if (name.empty()) {
    std::string_view trimmed = url;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    name = std::string(trimmed.substr(trimmed.rfind('/') + 1));
    // A name the server chose must not be a hidden file: run from the home
    // directory, it could replace .bashrc or .profile.
    if (name.empty() || name[0] == '.') throw platform::Error(kUnsafeArtifact);
  }

  api::DownloadResult download;
  {
    platform::terminal::StatusLine line(notices.out, notices.terminal);
    download = client.Download(ctx, url, line.active() ? showDownload(line, name) : nullptr);
  }
  platform::io::writeFile(ctx, name, download.body);
  notices.out.write("artifact saved: " + platform::text::terminalSafe(name) + "\n");

  if (job.open == OpenArtifact::Yes) {
    // The opener must not read a name beginning with "-" as an option.
    std::string arg = !name.empty() && name[0] == '-' ? "./" + name : name;
    launch("xdg-open", {arg}, platform::process::Wait::Yes);
  }
}

}  // namespace cli
