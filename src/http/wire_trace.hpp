#pragma once
// An exchange as it goes over the wire, for the trace's wire level, from
// libcurl's debug callback: libcurl's own lines about the connection (the
// address, the proxy, TLS and the server's certificate, a connection
// reused) after "* ", the request's headers after "> " and the reply's
// after "< ", each as sent or received, and the start of each body the
// same way. What the structure of a message says is secret is replaced
// by "[redacted]": the credentials of Authorization and
// Proxy-Authorization (their scheme kept), cookies, a password in a URL,
// the members access_token, refresh_token, id_token and device_code of a
// JSON body, and the fields refresh_token, device_code and code of a form.

#include <cstddef>
#include <string>
#include <string_view>

#include "http/curl_api.hpp"
#include "platform/trace.hpp"

namespace http {

class WireTrace {
 public:
  // How much of a body is shown; the rest is counted.
  static constexpr std::size_t kShownBody = 4096;

  // `form`: the request's body is a form (application/x-www-form-urlencoded).
  enum class Form { No, Yes };
  WireTrace(platform::trace::Sink& sink, Form form) : sink_(sink), form_(form) {}

  // libcurl's CURLOPT_DEBUGFUNCTION, with a WireTrace as its data.
  static int onDebug(CURL* easy, curl_infotype type, char* data, std::size_t size, void* self);

  // Writes the end of a body still held back; called when the exchange ends.
  void finish();

 private:
  struct Body {
    char mark;  // '>' or '<'
    std::string kept;
    std::size_t size = 0;
  };

  void take(curl_infotype type, std::string_view data);
  void headers(char mark, std::string_view block);
  void flush(Body& body, Form form);

  platform::trace::Sink& sink_;
  Form form_;
  Body sent_{'>', {}, 0}, received_{'<', {}, 0};
};

// `line` ("Name: value") as the trace shows it: the credentials of an
// Authorization or Proxy-Authorization header replaced (the scheme kept),
// the whole value of a Cookie or Set-Cookie header; any other line as it is.
std::string redactHeader(std::string_view line);

// `body` with the value of every member access_token, refresh_token,
// id_token and device_code replaced by "[redacted]", however the name is
// escaped; the rest byte for byte. Text that is no JSON, or JSON cut
// short, is scanned the same way: a value cut short is replaced to the end.
std::string redactJSONMembers(std::string_view body);

// A form body with the values of its fields refresh_token, device_code
// and code (names compared after percent-decoding) replaced.
std::string redactFormFields(std::string_view body);

// `text` with the password of every URL in it ("scheme://user:password@")
// replaced.
std::string redactURLPasswords(std::string_view text);

}  // namespace http
