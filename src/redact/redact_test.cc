/*
 * Pins down the text rules, the walk over decoded JSON and the handling of whole messages by
 * comparing exact output with tables of cases. Most tests run one table in a loop through a shared
 * const redactor whose home is /home/user; the home-directory tests make redactors of their own.
 * Text cases come first, since the value and payload tests rely on the same text rules for the
 * strings they hold. The two helpers for cleaning a home directory and judging a member name are
 * also tested directly. One test changes HOME for the whole process and puts it back at its end.
 */
#include "redact/redact.h"
#include "redact/redact_internal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace redact {
namespace {

// The redaction of a process whose HOME is /home/user.
const Redactor kUserHome("/home/user");

// One text case: `in` goes through the rules and the result must equal `want` byte for byte, so
// text around a match is checked as well as the marker. Both strings are built from literals and
// would end at an embedded NUL byte.
struct StringCase {
  const char* name;
  std::string in;
  std::string want;
};

// With HOME=/home/user: each rule alone, and the rules in their order.
TEST(RedactorTest, StringRules) {
  // The rules run one after another on the whole text, so a case must allow for the later ones.
  // "token=/home/user/x" fixes the order: with the home rule first it would become "token=[local
  // path]", and the token value, which ends at a space, would leave "path]" behind. A path may in
  // turn swallow an earlier marker: "path=/tmp/token=abc" becomes "path=/tmp/token=[redacted]",
  // then "path=[local path]". A colon may precede a path, as in "x:/y", but a double slash starts
  // none, which is what keeps web addresses whole.
  const StringCase cases[] = {
      // Rule 1: token=
      {"token in query keeps next parameter", "https://h.example/p?token=abc123&x=1",
       "https://h.example/p?token=[redacted]&x=1"},
      {"suffix of a longer name, any case", "Access_Token=abc;def more words",
       "Access_Token=[redacted] more words"},
      {"stops at quote", "url='token=abc'", "url='token=[redacted]'"},
      {"stops at double quote", "\"token=abc\"", "\"token=[redacted]\""},
      {"needs one character", "token=&a token=", "token=&a token="},
      {"every occurrence", "token=a token=b", "token=[redacted] token=[redacted]"},
      {"kelvin sign folds to k", "to\u212Aen=secret", "to\u212Aen=[redacted]"},
      // Rule 2: authorization:
      {"bearer removed with the credential", "Authorization: Bearer abc.def",
       "Authorization: [redacted]"},
      {"without bearer", "Authorization: abc.def", "Authorization: [redacted]"},
      {"no space after colon", "authorization:abc", "authorization:[redacted]"},
      {"spaces kept, rest kept", "AUTHORIZATION:   bearer\txyz rest",
       "AUTHORIZATION:   [redacted] rest"},
      {"bearer alone is the credential", "Authorization: Bearer", "Authorization: [redacted]"},
      {"header inside json text", "{\"Authorization: Bearer x\"}",
       "{\"Authorization: [redacted]\"}"},
      // Any scheme word goes with its credential, as Bearer does.
      {"basic scheme", "Authorization: Basic dXNlcjpwYXNz", "Authorization: [redacted]"},
      {"token scheme", "authorization: Token abc123 next", "authorization: [redacted] next"},
      {"digest scheme", "Authorization: Digest username=\"u\"", "Authorization: [redacted]"},
      {"negotiate scheme", "Authorization:Negotiate YIIx+==", "Authorization:[redacted]"},
      {"hyphenated scheme", "Authorization: AWS4-HMAC-SHA256 Credential=AKIA/x",
       "Authorization: [redacted]"},
      {"scheme with digits, tab", "Authorization:\tV2\tsecret rest",
       "Authorization:\t[redacted] rest"},
      {"scheme word alone", "Authorization: Basic", "Authorization: [redacted]"},
      {"scheme then line feed", "Authorization: Basic\nsecret", "Authorization: [redacted]"},
      {"word with a dot is the credential", "Authorization: abc.def rest",
       "Authorization: [redacted] rest"},
      {"every header", "Authorization: Basic a, authorization: Token b",
       "Authorization: [redacted] authorization: [redacted]"},
      // Rule 3: home directory
      {"home path in a sentence", "see /home/user/src/x.txt now", "see [local path] now"},
      {"home prefix of a longer name", "/home/user2/f", "[local path]2/f"},
      {"home itself", "/home/user", "[local path]"},
      {"home inside a word", "x/home/user/a b", "x[local path] b"},
      {"home is case-sensitive", "x/HOME/USER/a", "x/HOME/USER/a"},
      {"home path stops at quote", "'/home/user/a'b", "'[local path]'b"},
      // Rule 4: ~/Dev, ~/.config, ~/.cache
      {"tilde dev", "~/Dev/project/a", "[local path]"},
      {"tilde dev prefix of a word", "~/Devices", "[local path]ices"},
      {"tilde config", "at ~/.config/app/x.toml now", "at [local path] now"},
      {"tilde cache", "~/.cache", "[local path]"},
      {"other tilde paths stay", "~/Documents/a", "~/Documents/a"},
      // Rule 5: absolute paths
      {"parenthesis goes with the path", "(see /tmp/x)", "(see [local path]"},
      {"two paths", "/a/b /c", "[local path] [local path]"},
      {"after colon", "x:/y", "x:[local path]"},
      {"after equals", "file=/etc/passwd", "file=[local path]"},
      {"after quote", "'/etc/x'", "'[local path]'"},
      {"stops at angle bracket", "\"/etc/x<b>\"", "\"[local path]<b>\""},
      {"web url untouched", "see https://example.com/a/b?c=d", "see https://example.com/a/b?c=d"},
      {"double slash is no path", "//server/share", "//server/share"},
      {"slash inside a word", "a/b and c/d", "a/b and c/d"},
      // Order
      {"token before path", "path=/tmp/token=abc", "path=[local path]"},
      {"token value under home", "token=/home/user/x", "token=[redacted]"},
      {"no rule applies", "plain words, nothing else", "plain words, nothing else"},
      {"empty", "", ""},
  };
  for (const StringCase& c : cases) {
    // Adds the case name to a failure reported in this pass of the loop; without it the rows could
    // be told apart only by their text.
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
    EXPECT_EQ(kUserHome.redactBridgeString(c.in), c.want);
  }
}

// The endpoint check reads the query with its keys percent-decoded, so any
// spelling of "token" with escaped letters is the token to it: the rule masks
// the value after each, in any letter case, as it does for token= itself.
TEST(RedactorTest, TokenKeySpellings) {
  // The key stays in the output as it was spelled and only the value is replaced. %65 is "e", so
  // "tok%65n" decodes to "token"; %54 is "T", which counts too because case is ignored.
  // "tok%2565n" decodes once to the text "tok%65n", which is not the key, "%66" is "f", and "%6n"
  // is no escape at all because "n" is not a hex digit.
  const StringCase cases[] = {
      {"one escaped letter", "ws://h/?tok%65n=SECRET&x=1", "ws://h/?tok%65n=[redacted]&x=1"},
      {"every letter escaped", "?%74%6f%6b%65%6e=SECRET", "?%74%6f%6b%65%6e=[redacted]"},
      {"upper-case hex digits", "?%74%6F%6B%65%6E=SECRET", "?%74%6F%6B%65%6E=[redacted]"},
      {"escapes of capitals", "?%54%4f%4b%45%4e=SECRET", "?%54%4f%4b%45%4e=[redacted]"},
      {"escapes mixed with letters", "?T%6fK%65n=SECRET x", "?T%6fK%65n=[redacted] x"},
      {"each letter escaped alone", "t%6fken=A %74oken=B to%6ben=C toke%6e=D",
       "t%6fken=[redacted] %74oken=[redacted] to%6ben=[redacted] toke%6e=[redacted]"},
      {"end of a longer name", "access_tok%65n=SECRET", "access_tok%65n=[redacted]"},
      {"later in the query", "wss://h/mcp/?a=1&tok%65n=SECRET", "wss://h/mcp/?a=1&tok%65n=[redacted]"},
      // Not the token to the check either: the "=" cannot be escaped, an
      // escape decodes once, and a letter must decode to its own letter.
      {"escaped equals sign", "?token%3dSECRET", "?token%3dSECRET"},
      {"escape of an escape", "?tok%2565n=SECRET", "?tok%2565n=SECRET"},
      {"other letter", "?tok%66n=SECRET", "?tok%66n=SECRET"},
      {"broken escape", "?tok%6n=SECRET", "?tok%6n=SECRET"},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kUserHome.redactBridgeString(c.in), c.want);
  }
}

// A credential in double or single quotes goes whole, its quotes included;
// unquoted credentials go exactly as before.
TEST(RedactorTest, QuotedCredentials) {
  // Where the credential ends is the point of these rows. After a comma the match goes on only if
  // a name=value parameter follows: "Bearer abc, then more" loses "abc," and keeps "then more",
  // while the Digest list runs through its last parameter and leaves "next". In the JSON-escaped
  // row the backslash-quote pairs belong to the credential, but the bare quote after them closes
  // the surrounding text and must stay. An unclosed quote stops before the line feed, so the next
  // line is kept.
  const StringCase cases[] = {
      // Authorization: after the scheme word, or the whole value in quotes.
      {"bearer, double quotes", "Authorization: Bearer \"SECRET\"", "Authorization: [redacted]"},
      {"bearer, single quotes", "Authorization: Bearer 'SECRET' next",
       "Authorization: [redacted] next"},
      {"quoted with spaces inside", "authorization: Basic \"SE CRET\" x", "authorization: [redacted] x"},
      {"whole value quoted", "Authorization: \"Bearer SECRET\" x", "Authorization: [redacted] x"},
      {"no space after colon", "Authorization:'SECRET'", "Authorization:[redacted]"},
      {"escaped quotes of a json text", "Authorization: Bearer \\\"SECRET\\\"\",",
       "Authorization: [redacted]\","},
      {"unclosed quote runs to the line end", "Authorization: Bearer \"SEC RET\nnext",
       "Authorization: [redacted]\nnext"},
      {"empty quotes", "Authorization: Bearer \"\"", "Authorization: [redacted]"},
      // Digest: the parameter list is the credential, all of it.
      {"digest parameters", "Authorization: Digest username=\"bob\", realm=\"r@h\", "
                            "nonce=\"dcd98b\", uri=\"/dir/index.html\", qop=auth, nc=00000001, "
                            "cnonce=\"0a4f11\", response=\"SECRET\", opaque=\"5ccc06\" next",
       "Authorization: [redacted] next"},
      {"digest, response first", "Proxy-Authorization: Digest response=\"SECRET\",username=\"u\"",
       "Proxy-Authorization: [redacted]"},
      {"digest, single-quoted values", "authorization: digest response='SECRET', uri='/a b'",
       "authorization: [redacted]"},
      {"digest, json-escaped quotes", "Authorization: Digest username=\\\"u\\\", response=\\\"SECRET\\\"",
       "Authorization: [redacted]"},
      {"parameter list of another scheme",
       "Authorization: AWS4-HMAC-SHA256 Credential=AKIA/x, SignedHeaders=host, Signature=SECRET",
       "Authorization: [redacted]"},
      // Unchanged: unquoted credentials, and quotes that only follow one.
      {"bearer", "Authorization: Bearer abc", "Authorization: [redacted]"},
      {"no scheme, no space", "Authorization:abc", "Authorization:[redacted]"},
      {"header in shell quotes", "-H 'Authorization: Bearer abc' -H 'Accept: x'",
       "-H 'Authorization: [redacted]' -H 'Accept: x'"},
      {"header in json text", "{\"h\":\"Authorization: Bearer abc\",\"n\":1}",
       "{\"h\":\"Authorization: [redacted]\",\"n\":1}"},
      {"comma and a word after the credential", "Authorization: Bearer abc, then more",
       "Authorization: [redacted] then more"},
      {"quote right after the credential", "Authorization: Bearer abc\"x\"",
       "Authorization: [redacted]\"x\""},
      // token=: the quoted value goes with its quotes.
      {"token, double quotes", "token=\"SECRET\" x", "token=[redacted] x"},
      {"token, single quotes with spaces", "access_token='SEC RET'&a=1", "access_token=[redacted]&a=1"},
      {"token, json-escaped quotes", "{\"u\":\"x?token=\\\"SECRET\\\"\"}", "{\"u\":\"x?token=[redacted]\"}"},
      {"token, escaped key, quoted", "tok%65n='SECRET'", "tok%65n=[redacted]"},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The path rules run here too, so a list cut short would show: the Digest row's uri value
    // starts with a slash after a quote and would come out as a "[local path]" marker.
    EXPECT_EQ(kUserHome.redactBridgeString(c.in), c.want);
  }
}

// A byte that is not UTF-8 counts as one character: it neither ends a secret
// nor a path, and it stays in the output.
TEST(RedactorTest, InvalidUTF8) {
  // Some literals are split, as in "\xff" "cd x", because a hex escape takes every hex digit that
  // follows; joined, "\xffcd" would be a single escape too large for a char. The rows cover a byte
  // that never occurs in UTF-8 (\xff), a sequence cut short (\xe2\x82) and a lead byte followed by
  // an ordinary character (\xc3 and a parenthesis).
  const StringCase cases[] = {
      {"token value with invalid byte", "token=ab\xff" "cd x", "token=[redacted] x"},
      {"invalid byte before match kept", "\xfe token=a \xff", "\xfe token=[redacted] \xff"},
      {"path with invalid byte", "at /tmp/a\xff" "b c", "at [local path] c"},
      {"truncated sequence before path", "\xe2\x82 /tmp/x", "\xe2\x82 [local path]"},
      {"authorization with invalid byte", "Authorization: Bearer \xc3(x y",
       "Authorization: [redacted] y"},
      {"home path with invalid byte", "x/home/user/\xff" "z y", "x[local path] y"},
      {"only invalid bytes", "\xff\xfe", "\xff\xfe"},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kUserHome.redactBridgeString(c.in), c.want);
  }
}

// A text case with its own home directory. `home` is given as HOME would hold it, before cleaning,
// so trailing slashes and backslashes are part of what is tested.
struct HomeCase {
  const char* name;
  std::string home;
  std::string in;
  std::string want;
};

// The home rule uses the home directory the Redactor was made with. A home
// that cleans to nothing (HOME=/) is skipped rather than marking every
// position.
TEST(RedactorTest, HomeDirectory) {
  // Many inputs put an "x" right before the path: the absolute-path rule ignores a slash inside a
  // word, so only the home rule can produce the marker there. The backslash row shows the home
  // rule at work in another way: its home cleans to "C:/Users/me", and the whole path goes,
  // whereas the absolute-path rule alone would start after the colon and leave "C:" in the text.
  const HomeCase cases[] = {
      {"none", "", "x/home/user/a", "x/home/user/a"},
      {"root", "/", "x/home/user/a abc", "x/home/user/a abc"},
      {"only slashes", "///", "abc", "abc"},
      {"root leaves rule 5 working", "/", "see /etc/x", "see [local path]"},
      {"trailing slash", "/home/user/", "x/home/user/a", "x[local path]"},
      {"backslashes", "C:\\Users\\me\\", "in C:/Users/me/file.txt x", "in [local path] x"},
      {"special characters literal", "/srv/a.b+c(1)[x]$", "x/srv/a.b+c(1)[x]$/f y",
       "x[local path] y"},
      {"dot is no wildcard", "/srv/a.b", "x/srv/aXb/f", "x/srv/aXb/f"},
      {"non-ascii home", "/home/j\u00fcrgen", "x/home/j\u00fcrgen/f y", "x[local path] y"},
      {"another home", "/opt/me", "x/opt/me/a x/home/user/a", "x[local path] x/home/user/a"},
  };
  for (const HomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The home is fixed when a Redactor is made, so each row needs a new one; the result is a
    // string of its own and outlives the temporary.
    EXPECT_EQ(Redactor(c.home).redactBridgeString(c.in), c.want);
  }
}

// HOME is read when the Redactor is made, and only then: unset or empty, it
// gives no home rule; changed later, it changes nothing.
TEST(RedactorTest, FromEnvironmentReadsHOMEOnce) {
  // An optional keeps an unset HOME apart from an empty one. The value is copied at once because
  // the pointer from getenv may no longer be valid after the setenv calls below.
  std::optional<std::string> saved;
  if (const char* old = std::getenv("HOME")) saved = old;
  setenv("HOME", "/opt/me", 1);
  Redactor made = Redactor::FromEnvironment();
  setenv("HOME", "/home/user", 1);
  // The text holds a path under each home. Only the one that was in HOME when `made` was created
  // is masked; the second would be masked too if HOME were read again on each call.
  EXPECT_EQ(made.redactBridgeString("x/opt/me/a x/home/user/a"), "x[local path] x/home/user/a");
  setenv("HOME", "", 1);
  EXPECT_EQ(Redactor::FromEnvironment().redactBridgeString("x/opt/me/a"), "x/opt/me/a");
  unsetenv("HOME");
  EXPECT_EQ(Redactor::FromEnvironment().redactBridgeString("x/opt/me/a"), "x/opt/me/a");
  // If HOME was unset at the start, the unsetenv above has already restored that state. The checks
  // before this are EXPECTs, which do not leave the function, so this line is reached even when
  // one fails; an ASSERT would skip it.
  if (saved) setenv("HOME", saved->c_str(), 1);
}

// The flag parser gets the same redaction as a function.
TEST(RedactorTest, StringFunctionRedactsAsTheRedactor) {
  auto redact = kUserHome.StringFunction();
  // Two rules act through the function: the token value "abc" ends at the space, then the home
  // path is replaced.
  EXPECT_EQ(redact("---ws=wss://h/?token=abc at /home/user/x"),
            "---ws=wss://h/?token=[redacted] at [local path]");
}

// The order of the two steps matters for "C:\Users\me\": its last backslash must become a slash
// before trailing slashes are removed, or "C:/Users/me/" would be left. Only slashes at the end
// go, so "a//b" keeps both, and a string of nothing but slashes becomes empty, which the Redactor
// takes as no home rule.
TEST(FilepathCleanForPattern, BackslashesThenTrailingSlashes) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/user", "/home/user"}, {"/home/user/", "/home/user"}, {"/home/user//", "/home/user"},
      {"C:\\Users\\me\\", "C:/Users/me"}, {"/", ""}, {"///", ""}, {"", ""},
      {"a//b", "a//b"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(filepathCleanForPattern(in), want);
  }
}

// The whole name must match once trimmed and lower-cased, so white space inside it ("to ken") or a
// longer name does not count. This is narrower than the text rule: "access_token" is not a
// sensitive member name, yet "access_token=x" in a text has its value masked.
TEST(BridgeSensitiveKey, TrimmedAndLowerCased) {
  const std::pair<std::string, bool> cases[] = {
      {"token", true},
      {" Token\t", true},
      {"APIKEY", true},
      {"api_key", true},
      {"Authorization", true},
      {"IMPLEMENTATION_PROMPT", true},
      {"\u00a0token\u3000", true},  // Unicode white space is trimmed
      {"to\u212Aen", true},         // the Kelvin sign lower-cases to k
      {"api-key", false},
      {"access_token", false},
      {"tokens", false},
      {"to ken", false},
      {"password", false},
      {"", false},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(bridgeSensitiveKey(name), want);
  }
}

// Parses a test's JSON with numbers kept as written, so that 1.0 or 1e3 can be compared after
// encoding. A parse error is reported with EXPECT, since a gtest ASSERT cannot be used in a
// function that returns a value; the caller then goes on with a default Value.
json::Value Literal(std::string_view text) {
  base::Result<json::Value> v = json::Parse(text, json::Numbers::Literal);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Here `want` is encoded JSON, compared as text: members must be written in ascending order of
// their names and without spaces, whatever order `in` has. For the payload test `in` may also be
// something that is not JSON.
struct ValueCase {
  const char* name;
  std::string in;
  std::string want;
};

// Outside a schema the name decides first: {"API_KEY":{"a":"b"}} gets one text in place of the
// object, and even a null or a number is replaced. Below inputSchema a name like API_KEY stands
// for a property, and masking it would destroy the property's definition, so only the texts inside
// are redacted. The context covers that member's value alone: in
// {"inputSchema":{"token":1},"token":2} the 1 stays and the 2 is masked.
TEST(RedactorTest, ValueWalk) {
  const ValueCase cases[] = {
      {"sensitive member holding an object", R"({"API_KEY":{"a":"b"},"n":1})",
       R"({"API_KEY":"[redacted]","n":1})"},
      {"sensitive member holding a number", R"({" token ":5})", R"({" token ":"[redacted]"})"},
      {"sensitive member in a list", R"([{"authorization":null},"/etc/x"])",
       R"([{"authorization":"[redacted]"},"[local path]"])"},
      {"schema keeps names and values, redacts texts",
       R"({"inputSchema":{"properties":{"API_KEY":{"type":"object","description":"in /etc/x"}}}})",
       R"({"inputSchema":{"properties":{"API_KEY":{"description":"in [local path]","type":"object"}}}})"},
      {"schema reaches into lists",
       R"({"inputSchema":{"required":["token"],"x":[{"token":"token=a"}]}})",
       R"({"inputSchema":{"required":["token"],"x":[{"token":"token=[redacted]"}]}})"},
      {"inputSchema is case-sensitive", R"({"InputSchema":{"token":"a"}})",
       R"({"InputSchema":{"token":"[redacted]"}})"},
      {"schema ends with its member", R"({"a":{"inputSchema":{"token":1},"token":2}})",
       R"({"a":{"inputSchema":{"token":1},"token":"[redacted]"}})"},
      {"member named inputSchema holding a text", R"({"inputSchema":"token=a"})",
       R"({"inputSchema":"token=[redacted]"})"},
      {"scalars unchanged", R"([1.0,1e3,-0,true,false,null])", R"([1.0,1e3,-0,true,false,null])"},
      {"null", "null", "null"},
      {"text", R"("Authorization: Bearer x")", R"("Authorization: [redacted]")"},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value in = Literal(c.in);
    // A second copy to compare with, since redactBridgeValue promises a new value and must not
    // write into its argument.
    json::Value before = in;
    EXPECT_EQ(json::Encode(kUserHome.redactBridgeValue(in)), c.want);
    EXPECT_EQ(in, before) << "the input must stay unchanged";
  }
}

// Passes the context directly instead of reaching it through an inputSchema member. With `schema`
// true the names are ignored at both levels and just the texts change, "token=1" inside "apikey"
// included; with false the same input loses both values whole.
TEST(RedactorTest, ValueInContextKeepsSensitiveNames) {
  json::Value in = Literal(R"({"token":"/etc/x","apikey":{"b":"token=1"}})");
  EXPECT_EQ(json::Encode(kUserHome.redactBridgeValueInContext(in, true)),
            R"({"apikey":{"b":"token=[redacted]"},"token":"[local path]"})");
  EXPECT_EQ(json::Encode(kUserHome.redactBridgeValueInContext(in, false)),
            R"({"apikey":"[redacted]","token":"[redacted]"})");
}

TEST(RedactorTest, Payload) {
  const ValueCase cases[] = {
      {"object, numbers as doubles, sorted", R"({"b":1.0,"a":"token=x"})",
       R"({"a":"token=[redacted]","b":1})"},
      {"list", R"( [1e2, "/etc/x"] )", R"([100,"[local path]"])"},
      {"html characters escaped", R"("<a&b>")", R"("\u003ca\u0026b\u003e")"},
      {"null", "null", "null"},
      {"not json: text rules", "panic: token=abc at /home/user/x.go:3",
       "panic: token=[redacted] at [local path]"},
      {"trailing text: text rules", R"({"a":"/etc/x"} x)", R"({"a":"[local path]"} x)"},
      {"number beyond double range: text rules", "1e400", "1e400"},
      {"empty", "", ""},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kUserHome.redactBridgePayload(c.in), c.want);
  }
}

}  // namespace
}  // namespace redact
