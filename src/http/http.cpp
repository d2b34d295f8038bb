#include "http/http.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <utility>

#include "http/curl_api.hpp"
#include "http/wire_trace.hpp"
#include "platform/text.hpp"

namespace http {

using platform::text::equalFold;

namespace {

// A libcurl header list with one owner.
class SList {
 public:
  SList() = default;
  ~SList() {
    if (list_) curl::api().slist_free_all(list_);
  }
  SList(const SList&) = delete;
  SList& operator=(const SList&) = delete;
  SList(SList&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
  SList& operator=(SList&&) = delete;

  void add(const std::string& line) {
    curl_slist* next = curl::api().slist_append(list_, line.c_str());
    if (next == nullptr) throw platform::Error("out of memory building request headers");
    list_ = next;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

struct Transfer {
  std::size_t maxBody = 0;
  bool capped = false;
  Response* resp = nullptr;
  const std::function<void(std::string_view)>* bodySoFar = nullptr;
  const Progress* progress = nullptr;
  std::size_t total = 0;       // the final reply's Content-Length, 0 when it gave none
  std::exception_ptr failure;  // of bodySoFar, which must not unwind through libcurl
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string& body = t->resp->body;
  size_t room = t->maxBody - body.size();
  size_t taken = n;
  if (n > room) {
    // Keep what fits and stop reading: the rest of the body is not wanted.
    t->capped = true;
    taken = room;
  }
  body.append(data, taken);
  if (*t->progress) (*t->progress)(Received{body.size(), t->total});
  if (*t->bodySoFar) {
    try {
      (*t->bodySoFar)(body);
    } catch (...) {
      t->failure = std::current_exception();
      return 0;
    }
  }
  return t->capped ? 0 : n;
}

// A large body is written once from end to end; on huge pages that costs a
// few hundred page faults instead of thousands (the kernel's default here
// is to use them only where asked). Advice only: failure changes nothing.
void adviseHugePages(char* data, size_t size) {
  constexpr uintptr_t kHuge = 2u << 20;
  if (size < 2 * kHuge) return;
  uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  auto& headers = t->resp->headers;
  if (line.substr(0, 5) == "HTTP/") {
    headers.clear();  // a new reply: an interim or redirect one came before
    t->total = 0;
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  if (equalFold(headers.back().name, "Content-Length")) {
    // One allocation for a large body instead of a doubling series of
    // copies; never more than the cap, whatever the server claims.
    size_t length = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec == std::errc() && end == value.data() + value.size()) {
      t->total = length;
      std::string& body = t->resp->body;
      body.reserve(std::min(length, t->maxBody));
      adviseHugePages(body.data(), body.capacity());
    }
  }
  return n;
}

void checkHeader(const Header& h) {
  auto bad = [](std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
  };
  if (bad(h.name) || h.name.empty() || h.name.find(':') != std::string::npos)
    throw platform::Error("invalid header field name \"" + h.name + "\"");
  if (bad(h.value)) throw platform::Error("invalid header field value for \"" + h.name + "\"");
}

// An option that libcurl refuses (an old or differently built library)
// would otherwise pass silently; every one of them matters here.
template <typename T>
void setOption(CURL* easy, CURLoption option, const char* name, T value) {
  const auto& c = curl::api();
  if (CURLcode rc = c.easy_setopt(easy, option, value); rc != CURLE_OK)
    throw platform::Error(std::string("set libcurl option ") + name + ": " + c.easy_strerror(rc));
}
#define TW_SET(easy, option, value) setOption(easy, option, #option, value)

// Whether a header value is blank to libcurl, which removes a header whose
// line ends after the colon and blanks.
bool blankValue(std::string_view v) { return v.find_first_not_of(" \t") == std::string_view::npos; }

bool isForm(const Request& req) {
  for (const auto& h : req.headers)
    if (equalFold(h.name, "Content-Type"))
      return equalFold(h.value.substr(0, h.value.find(';')), "application/x-www-form-urlencoded");
  return false;
}

}  // namespace

std::string Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (equalFold(h.name, name)) return h.value;
  return "";
}

std::string escapeURL(std::string_view url) {
  const auto plain = [](unsigned char c) {
    return c > 0x20 && c < 0x7f && std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) == std::string_view::npos;
  };
  return platform::text::percentEncode(url, plain, platform::text::HexCase::Upper);
}

std::string redactURL(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

struct Client::Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  ~Handles() {
    const auto& c = curl::api();
    if (easy) c.easy_cleanup(easy);
    if (multi) c.multi_cleanup(multi);
  }
};

Client::Client(Options options) : options_(std::move(options)) {}
Client::~Client() = default;

// One exchange in progress: what libcurl's callbacks fill, and what its
// options point to, which must stay valid until the exchange ends.
struct Client::Exchange {
  CURL* easy;
  CURLM* multi;
  Response resp{};
  Transfer transfer{};
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string url{};
  SList headers{};
  std::optional<WireTrace> wire{};  // at the trace's wire level
};

Response Client::send(const platform::Context& ctx, const Request& req) {
  ctx.check();
  for (const auto& h : req.headers) checkHeader(h);
  const auto& c = curl::api();
  if (!handles_) {
    auto h = std::make_unique<Handles>();
    h->easy = c.easy_init();
    h->multi = c.multi_init();
    if (!h->easy || !h->multi) throw platform::Error("initialise libcurl: out of memory");
    handles_ = std::move(h);
  }
  // Every option goes back to its default when the exchange ends, however
  // it ends, so that nothing of it (its buffers, its header list, its
  // method) reaches the next one; the connection cache stays.
  struct Reset {
    const curl::Api& c;
    CURL* easy;
    ~Reset() { c.easy_reset(easy); }
  } reset{c, handles_->easy};

  Exchange x{.easy = handles_->easy, .multi = handles_->multi};
  x.transfer = Transfer{req.maxBody, false, &x.resp, &req.bodySoFar, &req.progress, 0, nullptr};
  prepare(x, req);
  if (!options_.trace) {
    drive(ctx, x, req);
    return std::move(x.resp);
  }
  const auto start = std::chrono::steady_clock::now();
  const std::string what = "http " + req.method + " " + redactURL(req.url) + ": ";
  try {
    drive(ctx, x, req);
    if (x.wire) x.wire->finish();
  } catch (const platform::Cancelled&) {
    if (x.wire) x.wire->finish();
    options_.trace->line(what + "cancelled (" + platform::trace::since(start) + ")");
    throw;
  } catch (const std::exception& e) {
    if (x.wire) x.wire->finish();
    options_.trace->line(what + "failed: " + platform::messageOf(e) + " (" + platform::trace::since(start) + ")");
    throw;
  }
  options_.trace->line(what + std::to_string(x.resp.status) + ", " + std::to_string(x.resp.body.size()) +
                       " bytes received" + (x.resp.truncated ? " (the rest not read)" : "") + " (" +
                       platform::trace::since(start) + ")");
  return std::move(x.resp);
}

void Client::prepare(Exchange& x, const Request& req) {
  CURL* easy = x.easy;
  x.url = escapeURL(req.url);
  TW_SET(easy, CURLOPT_URL, x.url.c_str());
  TW_SET(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  TW_SET(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  TW_SET(easy, CURLOPT_NOSIGNAL, 1L);
  TW_SET(easy, CURLOPT_PATH_AS_IS, 1L);
  TW_SET(easy, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
  TW_SET(easy, CURLOPT_MAXREDIRS, 10L);
  TW_SET(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  TW_SET(easy, CURLOPT_ERRORBUFFER, x.errbuf);
  TW_SET(easy, CURLOPT_WRITEFUNCTION, &onBody);
  TW_SET(easy, CURLOPT_WRITEDATA, &x.transfer);
  TW_SET(easy, CURLOPT_HEADERFUNCTION, &onHeader);
  TW_SET(easy, CURLOPT_HEADERDATA, &x.transfer);
  if (!options_.caFile.empty()) TW_SET(easy, CURLOPT_CAINFO, options_.caFile.c_str());
  if (!options_.caDir.empty()) TW_SET(easy, CURLOPT_CAPATH, options_.caDir.c_str());

  // GET and POST go through libcurl's own switches so that a redirect may
  // turn a POST into a GET; a custom method would stick across redirects.
  if (req.method == "GET" && !req.body) {
    TW_SET(easy, CURLOPT_HTTPGET, 1L);
  } else {
    if (req.method != "POST") TW_SET(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // The fields must stay valid for the whole exchange: the request's
    // body, or a static empty one.
    static const char kNoBody[] = "";
    TW_SET(easy, CURLOPT_POST, 1L);
    TW_SET(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body ? req.body->size() : 0));
    TW_SET(easy, CURLOPT_POSTFIELDS, req.body ? req.body->data() : kNoBody);
  }

  bool hasContentType = false;
  for (const auto& h : req.headers) {
    if (equalFold(h.name, "Content-Type")) hasContentType = true;
    // "Name:" with nothing but blanks would remove the header; "Name;"
    // sends it with an empty value.
    x.headers.add(blankValue(h.value) ? h.name + ";" : h.name + ": " + h.value);
  }
  if (!hasContentType) x.headers.add("Content-Type:");  // libcurl adds a form type to POSTs
  x.headers.add("Expect:");                             // no 100-continue round trip
  TW_SET(easy, CURLOPT_HTTPHEADER, x.headers.get());

  if (options_.trace && options_.trace->wire()) {
    x.wire.emplace(*options_.trace, isForm(req) ? WireTrace::Form::Yes : WireTrace::Form::No);
    TW_SET(easy, CURLOPT_DEBUGFUNCTION, &WireTrace::onDebug);
    TW_SET(easy, CURLOPT_DEBUGDATA, &*x.wire);
    TW_SET(easy, CURLOPT_VERBOSE, 1L);
  }
}

void Client::drive(const platform::Context& ctx, Exchange& x, const Request& req) {
  const auto& c = curl::api();
  if (CURLMcode mc = c.multi_add_handle(x.multi, x.easy); mc != CURLM_OK)
    throw platform::Error(std::string("start request: ") + c.multi_strerror(mc));
  struct Detach {
    const curl::Api& c;
    CURLM* multi;
    CURL* easy;
    ~Detach() { c.multi_remove_handle(multi, easy); }
  } detach{c, x.multi, x.easy};
  std::stop_callback wake(ctx.token(), [&] { c.multi_wakeup(x.multi); });

  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = c.multi_perform(x.multi, &running);
    if (ctx.cancelled()) throw platform::Cancelled();
    if (mc != CURLM_OK) throw platform::Error(std::string("send request: ") + c.multi_strerror(mc));
    if (running == 0) break;
    mc = c.multi_poll(x.multi, nullptr, 0, static_cast<int>(options_.pollInterval.count()), nullptr);
    if (mc != CURLM_OK) throw platform::Error(std::string("send request: ") + c.multi_strerror(mc));
  }
  int left = 0;
  while (CURLMsg* msg = c.multi_info_read(x.multi, &left))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == x.easy) result = msg->data.result;

  if (x.transfer.failure) std::rethrow_exception(x.transfer.failure);
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && x.transfer.capped)) {
    // libcurl's words may quote a proxy's URL, password and all.
    std::string reason = redactURLPasswords(x.errbuf[0] ? x.errbuf : c.easy_strerror(result));
    throw platform::Error(req.method + " " + redactURL(req.url) + ": " + reason);
  }
  if (CURLcode rc = c.easy_getinfo(x.easy, CURLINFO_RESPONSE_CODE, &x.resp.status); rc != CURLE_OK)
    throw platform::Error(req.method + " " + redactURL(req.url) + ": read status: " + c.easy_strerror(rc));
  x.resp.truncated = x.transfer.capped;
}

}  // namespace http
