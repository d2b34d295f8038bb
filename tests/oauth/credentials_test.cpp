/*
 * Checks how OAuth credentials and their expiry times pass between memory and text. Timestamps
 * hold UTC seconds, nanoseconds and a zone offset, and the RFC 3339 formatter and parser are
 * tested first because stored credentials carry expires_at in that form. Credential encoding is
 * then pinned byte for byte and read back, and token replies are decoded and turned into
 * credentials. The cases are independent of each other, except that TimeZone changes state shared
 * by the whole process while it lives.
 */
#include "oauth/credentials.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "oauth/manager.hpp"
#include "oauth/timestamp.hpp"
#include "support/errors.hpp"

using oauth::Credentials;
using oauth::Timestamp;
using testing_support::errorOf;

namespace {

using namespace std::chrono;

// 2025-06-30T12:03:07.25Z
const Timestamp kSummer{1751284987, 250000000, 7200};

// Sets the process's time zone for one test (a POSIX rule, so that no time
// zone database is needed).
struct TimeZone {
  // tzset() has to follow setenv(), since it is what makes the C library reread TZ. The destructor
  // needs the same pair, or later tests would keep this zone.
  explicit TimeZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZone() {
    ::unsetenv("TZ");
    ::tzset();
  }
};

}  // namespace

// The fraction loses its trailing zeros and vanishes at zero: 250000000 ns gives .25, 1 ns gives
// .000000001. An offset of 0 prints as Z, while -34200 s is -09:30 and moves 12:03:07 back to
// 02:33:07.
TEST(Timestamp, FormatsRFC3339InItsOwnOffset) {
  struct Case {
    Timestamp t;
    std::string want;
  } cases[] = {
      {Timestamp{}, "0001-01-01T00:00:00Z"},
      {kSummer, "2025-06-30T14:03:07.25+02:00"},
      {{1751284987, 1, 0}, "2025-06-30T12:03:07.000000001Z"},
      {{1751284987, 999999999, -34200}, "2025-06-30T02:33:07.999999999-09:30"},
      {{-62167219200, 0, 0}, "0000-01-01T00:00:00Z"},
      {{253402300799, 0, 0}, "9999-12-31T23:59:59Z"},
      {{951782400, 0, 0}, "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(oauth::formatRFC3339(c.t), c.want);
  // The year limit applies to the local year. 253402297200 is still 9999 in UTC, but its 3600 s
  // offset brings it to 253402300800, the first second of year 10000.
  for (Timestamp t : {Timestamp{253402300800, 0, 0}, Timestamp{-62167219201, 0, 0}, Timestamp{253402297200, 0, 3600}})
    EXPECT_EQ(errorOf([&] { oauth::formatRFC3339(t); }), "year outside of range [0,9999]");
}

// Lower-case t and z are accepted, and digits beyond the ninth decimal are dropped. With offset
// -23:59 the instant lies 86340 s later, already in year 10000 UTC, yet it formats because its
// local year is 9999.
TEST(Timestamp, ParsesRFC3339AndKeepsTheOffset) {
  struct Case {
    std::string text;
    Timestamp want;
    std::string formatted;
  } cases[] = {
      {"2025-06-30T14:03:07.25+02:00", kSummer, "2025-06-30T14:03:07.25+02:00"},
      {"2025-06-30t12:03:07.250z", {1751284987, 250000000, 0}, "2025-06-30T12:03:07.25Z"},
      {"2025-06-30T12:03:07.1234567891234Z", {1751284987, 123456789, 0}, "2025-06-30T12:03:07.123456789Z"},
      {"0001-01-01T00:00:00Z", Timestamp{}, "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59-23:59", {253402300799 + 86340, 0, -86340}, "9999-12-31T23:59:59-23:59"},
      {"2024-02-29T00:00:00+00:00", {1709164800, 0, 0}, "2024-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Timestamp t = oauth::parseRFC3339(c.text);
    EXPECT_EQ(t, c.want);
    // Equality of timestamps compares the instant and ignores the offset, so the offset needs its
    // own check.
    EXPECT_EQ(t.offset, c.want.offset);
    EXPECT_EQ(oauth::formatRFC3339(t), c.formatted);
  }
  for (std::string bad :
       {"", "yesterday", "2025-02-29T00:00:00Z", "2025-06-31T00:00:00Z", "2025-06-30T24:00:00Z", "2025-06-30T23:60:00Z",
        "2025-06-30T23:59:60Z", "2025-06-30 12:00:00Z", "2025-06-30T12:00:00", "2025-06-30T12:00:00+0200",
        "2025-06-30T12:00:00.Z", "2025-06-30T12:00:00+24:00", "2025-6-30T12:00:00Z", "2025-06-30T12:00:00Zjunk"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(oauth::parseRFC3339(bad), platform::Error);
  }
}

TEST(Timestamp, LocalTimeTakesTheZoneOffsetOfTheInstantAndSaturates) {
  // POSIX offsets count westward, so CET-1 means one hour east of UTC. Summer time runs from the
  // last Sunday in March to the last Sunday in October.
  TimeZone berlin("CET-1CEST,M3.5.0,M10.5.0/3");
  const auto winter = sys_days{2025y / January / 15} + 9h;
  EXPECT_EQ(oauth::formatRFC3339(oauth::localTime(winter)), "2025-01-15T10:00:00+01:00");
  // 200 days later it is summer time.
  EXPECT_EQ(oauth::formatRFC3339(oauth::localTime(winter, 200 * 86400)), "2025-08-03T11:00:00+02:00");
  EXPECT_EQ(oauth::formatRFC3339(oauth::localTime(winter + 250ms)), "2025-01-15T10:00:00.25+01:00");
  // The start is after 1970, so adding INT64_MAX would overflow; the result stays at the limit.
  // The next check starts at -86400 to do the same at the lower end.
  EXPECT_EQ(oauth::localTime(winter, INT64_MAX).seconds, INT64_MAX);
  EXPECT_EQ(oauth::localTime(sys_days{1969y / December / 31}, INT64_MIN).seconds, INT64_MIN);
}

TEST(Credentials, StoredTextHasTheFieldsInOrderAndLeavesOutEmptyOptionalOnes) {
  Credentials full{"a<b>&c", "r", "Bearer", "openid email", kSummer, "https://auth.example", "client", "https://api/"};
  EXPECT_EQ(oauth::encodeCredentials(full),
            R"({"access_token":"a\u003cb\u003e\u0026c","refresh_token":"r","token_type":"Bearer",)"
            R"("scope":"openid email","expires_at":"2025-06-30T14:03:07.25+02:00","domain":"https://auth.example",)"
            R"("client_id":"client","audience":"https://api/"})");
  // Only refresh_token and scope disappear when empty; the other fields are written even with
  // empty values.
  EXPECT_EQ(oauth::encodeCredentials(Credentials{}),
            R"({"access_token":"","token_type":"","expires_at":"0001-01-01T00:00:00Z","domain":"",)"
            R"("client_id":"","audience":""})");
  Credentials far = full;
  far.ExpiresAt.seconds = 253402300800;
  EXPECT_EQ(errorOf([&] { oauth::encodeCredentials(far); }), "year outside of range [0,9999]");
}

TEST(Credentials, StoredTextReadsBack) {
  Credentials full{"a<b>&c", "r", "Bearer", "openid email", kSummer, "https://auth.example", "client", "https://api/"};
  Credentials back = oauth::decodeCredentials(oauth::encodeCredentials(full));
  // Comparing the encoded text covers all the fields at once, including the offset that timestamp
  // equality ignores.
  EXPECT_EQ(oauth::encodeCredentials(back), oauth::encodeCredentials(full));
  EXPECT_EQ(back.ExpiresAt, kSummer);

  // Absent fields, null values and unknown members leave the defaults in place, and a bare null
  // document counts as empty.
  for (std::string empty : {"{}", "null", " { \"other\": [1, {}], \"expires_at\": null } "}) {
    Credentials c = oauth::decodeCredentials(empty);
    EXPECT_EQ(oauth::encodeCredentials(c), oauth::encodeCredentials(Credentials{})) << empty;
  }
  // Another writer's spelling of the same instant.
  EXPECT_EQ(oauth::decodeCredentials(R"({"expires_at":"2025-06-30T12:03:07.25Z"})").ExpiresAt, kSummer);

  // A null expires_at is accepted above, but an empty string is not, because it goes through as a
  // malformed time.
  for (std::string bad : {"", "not json", "[]", "\"text\"", R"({"access_token":5})", R"({"scope":["a"]})",
                          R"({"expires_at":"yesterday"})", R"({"expires_at":""})", R"({"expires_at":1751284987})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(oauth::decodeCredentials(bad), platform::Error);
  }
}

TEST(TokenResponse, ExpiresInMustBeAnIntegerNumber) {
  struct Case {
    std::string body;
    std::int64_t expiresIn;
  } good[] = {
      {R"({"access_token":"a","expires_in":3600,"extra":{"x":[1.5]}})", 3600},
      {R"({"access_token":"a"})", 0},
      {R"({"expires_in":null})", 0},
      {R"({"expires_in":-5})", -5},
      {R"({"expires_in":9223372036854775807})", INT64_MAX},
  };
  for (const auto& c : good) EXPECT_EQ(oauth::tokenResponse::decode(c.body).ExpiresIn, c.expiresIn) << c.body;
  // The spelling of the number matters as well as its value: 3600.0 and 1e3 are whole but
  // rejected. 9223372036854775808 is one more than INT64_MAX.
  for (std::string bad : {R"({"expires_in":3600.0})", R"({"expires_in":1e3})", R"({"expires_in":"3600"})",
                          R"({"expires_in":9223372036854775808})", R"({"expires_in":true})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(oauth::tokenResponse::decode(bad), platform::Error);
  }
}

TEST(TokenResponse, CredentialsTakeTheIssuersSettingsAndTheTimeOfReceipt) {
  const oauth::Settings issuer{"https://auth.example", "client", "https://api/"};
  const auto now = sys_days{2025y / June / 30} + 12h + 3min + 7s + 250ms;
  auto reply = oauth::tokenResponse::decode(R"({"access_token":"a","token_type":"Bearer"})");
  // Expiry is the receipt time plus ExpiresIn, which is 0 here. The comparison ignores the offset,
  // so the result does not depend on the machine's time zone.
  Credentials c = reply.credentials(now, issuer);
  EXPECT_EQ(c.ExpiresAt, (Timestamp{1751284987, 250000000, 0}));  // no expires_in: expires on receipt
  EXPECT_EQ(c.Scope, "");
  EXPECT_EQ(c.Domain + " " + c.ClientID + " " + c.Audience, "https://auth.example client https://api/");
  reply.ExpiresIn = 3600;
  EXPECT_EQ(reply.credentials(now, issuer).ExpiresAt.seconds, 1751284987 + 3600);
}
