// The wire format's rules for the texts of a D-Bus message, and what is
// shown of a peer's long text.

#include "dbus/wire_text.hpp"

#include <gtest/gtest.h>

#include <string>

TEST(DBusText, NamesPathsAndSignatures) {
  const std::string longName = "a." + std::string(253, 'b');  // 255 bytes
  struct Case {
    bool (*rule)(std::string_view);
    const char* rule_name;
    std::string text;
    bool valid;
  } cases[] = {
      {dbus::isObjectPath, "path", "/", true},
      {dbus::isObjectPath, "path", "/org/freedesktop/secrets/collection/login/1", true},
      {dbus::isObjectPath, "path", "", false},
      {dbus::isObjectPath, "path", "org", false},
      {dbus::isObjectPath, "path", "/org/", false},
      {dbus::isObjectPath, "path", "//", false},
      {dbus::isObjectPath, "path", "/a b", false},
      {dbus::isInterfaceName, "interface", "org.freedesktop.Secret.Service", true},
      {dbus::isInterfaceName, "interface", "_a.b_1", true},
      {dbus::isInterfaceName, "interface", longName, true},
      {dbus::isInterfaceName, "interface", longName + "b", false},
      {dbus::isInterfaceName, "interface", "org", false},
      {dbus::isInterfaceName, "interface", "org..x", false},
      {dbus::isInterfaceName, "interface", "org.1x", false},
      {dbus::isInterfaceName, "interface", "org.x-y", false},
      {dbus::isMemberName, "member", "GetSecret", true},
      {dbus::isMemberName, "member", "Get.Secret", false},
      {dbus::isMemberName, "member", "1Get", false},
      {dbus::isMemberName, "member", "", false},
      {dbus::isBusName, "bus", ":1.42", true},
      {dbus::isBusName, "bus", ":1", false},
      {dbus::isBusName, "bus", "org.freedesktop.secrets", true},
      {dbus::isBusName, "bus", "org.example-1.x", true},
      {dbus::isBusName, "bus", "org.1x", false},
      {dbus::isBusName, "bus", "org", false},
      {dbus::isSignature, "signature", "", true},
      {dbus::isSignature, "signature", "a{sv}(oayays)b", true},
      {dbus::isSignature, "signature", std::string(32, 'a') + "y", true},
      {dbus::isSignature, "signature", std::string(33, 'a') + "y", false},
      {dbus::isSignature, "signature", std::string(32, '(') + "y" + std::string(32, ')'), true},
      {dbus::isSignature, "signature", std::string(33, '(') + "y" + std::string(33, ')'), false},
      {dbus::isSignature, "signature", "a", false},
      {dbus::isSignature, "signature", "()", false},
      {dbus::isSignature, "signature", "{sv}", false},
      {dbus::isSignature, "signature", "a{vs}", false},
      {dbus::isSignature, "signature", "a{sss}", false},
      {dbus::isSignature, "signature", "a{s}", false},
      {dbus::isSignature, "signature", "z", false},
      {dbus::isSignature, "signature", std::string(256, 'y'), false},
      {dbus::isSingleCompleteType, "single", "a{sv}", true},
      {dbus::isSingleCompleteType, "single", "ss", false},
      {dbus::isSingleCompleteType, "single", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rule_name) + " " + c.text);
    EXPECT_EQ(c.rule(c.text), c.valid);
  }
}

TEST(DBusText, AnExcerptEndsOnAWholeCharacter) {
  EXPECT_EQ(dbus::excerpt("abc", 3), "abc");
  EXPECT_EQ(dbus::excerpt("abcd", 3), "abc\u2026");
  EXPECT_EQ(dbus::excerpt("ab\u00e9", 3), "ab\u2026");     // é would not fit whole
  EXPECT_EQ(dbus::excerpt("a\U0001F600b", 4), "a\u2026");  // nor a four-byte character
  // Not UTF-8: no more than three bytes are given up looking for a start.
  EXPECT_EQ(dbus::excerpt("\x80\x80\x80\x80\x80\x80", 4), "\x80\u2026");
}
