// Waiting for a workflow job, and fetching, saving and opening its artifact.

#include <string>
#include <vector>

#include "cli/app.hpp"
#include "cli/inputs.hpp"
#include "platform/process.hpp"

namespace cli {

namespace json = platform::json;

// The artifact path of a job result, depth first; "" when there is none.
// An object's own artifact_url string wins over anything deeper in it, even
// when empty. The walk keeps its own stack: a result can nest as deep as a
// reply may.
std::string findArtifact(const json::Value& result) {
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

std::string App::waitForJob(const platform::Context& ctx, api::Client& client, const std::string& jobID) {
  const std::string path = "/workflow/jobs/" + jobID;
  for (;;) {
    json::Value status = parseObject(client.JSON(ctx, "GET", path));
    const json::Value* s = status.find("status");
    if (s && s->isString() && s->asString() == "completed") return client.JSON(ctx, "GET", path + "/result");
    if (s && s->isString() && s->asString() == "failed")
      throw platform::Error("workflow " + jobID + " failed: " + plainValue(status.find("error")));
    platform::sleepFor(ctx, PollInterval);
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

void App::retrieveArtifact(const platform::Context& ctx, api::Client& client, const std::string& jobID,
                           std::string_view result, const std::string& outputPath, bool open) {
  std::string url = findArtifact(json::parse(result));
  const std::string prefix = "/workflow/jobs/" + jobID + "/artifacts/";
  if (url.rfind(prefix, 0) != 0 || !staysInside(url)) throw platform::Error(kUnsafeArtifact);

  api::DownloadResult download = client.Download(ctx, url);

  std::string name = outputPath;
  if (name.empty()) {
    std::string_view trimmed = url;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    name = std::string(trimmed.substr(trimmed.rfind('/') + 1));
  }
  platform::io::writeFile(name, download.body);
  Stderr.write("artifact saved: " + name + "\n");

  if (open) {
    // The opener must not read a name beginning with "-" as an option.
    std::string arg = !name.empty() && name[0] == '-' ? "./" + name : name;
    platform::process::runAndWait("xdg-open", {arg});
  }
}

}  // namespace cli
