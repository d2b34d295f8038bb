// The floor for bench/run.sh: the least a program can do that fetches a
// reply and prints it. It gets the body with libcurl into memory, as
// tidewharf does (one buffer sized from Content-Length, on huge pages),
// then writes BYTES bytes (what tidewharf prints for that
// reply) to standard output in 64 KiB pieces, taken from the body over and
// over, and does nothing else.
//
//   tidewharf-bench-floor URL BYTES

#include <curl/curl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Fetch {
  CURL* curl;
  std::string body;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* f = static_cast<Fetch*>(user);
  if (f->body.empty()) {
    // Sized once from Content-Length, as tidewharf does.
    curl_off_t length = -1;
    if (curl_easy_getinfo(f->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0) {
      f->body.reserve(static_cast<size_t>(length));
      // Huge pages where the kernel has them on request, as tidewharf asks:
      // page faults would otherwise be a good part of the time.
      constexpr uintptr_t kHuge = 2u << 20;
      auto begin = (reinterpret_cast<uintptr_t>(f->body.data()) + kHuge - 1) & ~(kHuge - 1);
      auto end = (reinterpret_cast<uintptr_t>(f->body.data()) + f->body.capacity()) & ~(kHuge - 1);
      if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
  }
  f->body.append(data, size * count);
  return size * count;
}

bool writeAll(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(1, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tidewharf-bench-floor URL BYTES\n");
    return 2;
  }
  const unsigned long long bytes = std::strtoull(argv[2], nullptr, 10);
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return 1;
  Fetch fetch{curl, {}};
  curl_easy_setopt(curl, CURLOPT_URL, argv[1]);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fetch);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  const std::string& body = fetch.body;
  if (rc != CURLE_OK || body.empty()) {
    std::fprintf(stderr, "tidewharf-bench-floor: %s\n", rc != CURLE_OK ? curl_easy_strerror(rc) : "empty body");
    return 1;
  }
  constexpr size_t kPiece = 64 * 1024;
  for (unsigned long long done = 0; done < bytes;) {
    size_t at = done % body.size();
    size_t n = static_cast<size_t>(std::min<unsigned long long>({kPiece, bytes - done, body.size() - at}));
    if (!writeAll(body.data() + at, n)) return 1;
    done += n;
  }
  return 0;
}
