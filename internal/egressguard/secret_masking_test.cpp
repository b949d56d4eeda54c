#include "egressguard/secret_masking.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/json.h"

namespace velmar::egressguard::detail {
namespace {

runtime::Message Message(const char* role) {
  runtime::Message m;
  m.role = role;
  return m;
}

const std::string kOpenAIKey = "sk-proj-" + std::string(30, 'A') + "xyz";
const std::string kPrivateKey =
    "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\nabc\n-----END RSA PRIVATE KEY-----";

std::string Placeholder(const std::string& category, const std::string& text) {
  return "<SECRET:" + category + ":sha256=" + base::Sha256Hex(text).substr(0, 8) + ">";
}

TEST(SecretMasking, DecisionTable) {
  // One row per category; columns dev, balanced, review, strict.
  struct Case {
    const char* category;
    std::string text;
    const char* dev;
    const char* balanced;
    const char* review;
    const char* strict;
  };
  const Case cases[] = {
      {"api_key", "key " + kOpenAIKey, "mask", "mask", "block", "block"},
      {"github_token", "github_pat_" + std::string(24, 'b'), "mask", "mask", "block", "block"},
      {"github_token", "ghp_" + std::string(20, 'c'), "mask", "mask", "block", "block"},
      {"stripe_key", "sk_live_" + std::string(16, 'd'), "mask", "mask", "block", "block"},
      {"google_api_key", "AIza" + std::string(30, 'e'), "mask", "mask", "block", "block"},
      {"jwt", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl", "mask", "mask", "block", "block"},
      {"database_url", "postgres://app:hunter2@db.internal:5432/main", "mask", "mask", "block", "block"},
      {"private_key", kPrivateKey, "mask", "block", "block", "block"},
      {"env_assignment", "MY_SECRET_VALUE=abc", "mask", "mask", "ask", "mask"},
      {"email", "mail ops@example.com now", "mask", "mask", "ask", "mask"},
  };
  for (const Case& c : cases) {
    const std::pair<const char*, const char*> modes[] = {
        {"dev", c.dev}, {"balanced", c.balanced}, {"review", c.review}, {"strict", c.strict}};
    for (const auto& [mode, want] : modes) {
      MaskResult r = MaskText(mode, "system", c.text);
      ASSERT_EQ(r.findings.size(), 1u) << c.category << " " << mode << ": " << r.text;
      EXPECT_EQ(r.findings[0].category, c.category);
      EXPECT_EQ(r.findings[0].action, want) << c.category << " " << mode;
      EXPECT_EQ(r.decision, want) << c.category << " " << mode;
      EXPECT_EQ(r.findings[0].source_layer, "system");
      EXPECT_EQ(r.findings[0].count, 1);
      EXPECT_EQ(r.text.find(r.findings[0].placeholder) != std::string::npos, true);
    }
  }
}

TEST(SecretMasking, PlaceholdersAndOrder) {
  // The same key twice: one placeholder, two findings.
  MaskResult twice = MaskText("balanced", "p", kOpenAIKey + " and " + kOpenAIKey);
  std::string ph = Placeholder("api_key", kOpenAIKey);
  EXPECT_EQ(twice.text, ph + " and " + ph);
  ASSERT_EQ(twice.findings.size(), 2u);
  EXPECT_EQ(twice.findings[0].placeholder, twice.findings[1].placeholder);
  EXPECT_EQ(twice.findings[0].severity, "high");

  // A key in an assignment: the key first, then the whole line.
  MaskResult line = MaskText("balanced", "p", "before\nAPI_KEY=" + kOpenAIKey + "\nafter");
  std::string key_ph = Placeholder("api_key", kOpenAIKey);
  std::string line_ph = Placeholder("env_assignment", "API_KEY=" + key_ph);
  EXPECT_EQ(line.text, "before\n" + line_ph + "\nafter");
  ASSERT_EQ(line.findings.size(), 2u);
  EXPECT_EQ(line.findings[0].category, "api_key");
  EXPECT_EQ(line.findings[1].category, "env_assignment");
  EXPECT_EQ(line.findings[1].severity, "medium");

  // Nothing to find.
  MaskResult clean = MaskText("strict", "p", "just words, sk-short, user@localhost, a.b.c");
  EXPECT_EQ(clean.decision, "allow");
  EXPECT_TRUE(clean.findings.empty());
  EXPECT_EQ(clean.text, "just words, sk-short, user@localhost, a.b.c");
}

TEST(SecretMasking, PatternEdges) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> categories;  // findings in order
  };
  const Case cases[] = {
      {"key glued to a word is no match", "x" + kOpenAIKey, {}},
      {"key 23 chars too short", "sk-" + std::string(23, 'a'), {}},
      {"key of exactly 24", "sk-" + std::string(24, 'a'), {"api_key"}},
      {"stripe test publishable", "pk_test_" + std::string(16, 'Z'), {"stripe_key"}},
      {"github type letter outside set", "ghx_" + std::string(20, 'c'), {}},
      {"private key unterminated", "-----BEGIN PRIVATE KEY-----\nabc", {}},
      {"two private keys stay two", kPrivateKey + "\nmid\n" + kPrivateKey, {"private_key", "private_key"}},
      {"env name must be upper case", "my_secret=1", {}},
      {"env line must start the line", "export TOKEN=abc", {}},
      {"env on the second line", "x\nGITHUB_TOKEN=abc", {"env_assignment"}},
      {"url with user only, email may match", "postgres://admin@db.example.com/x", {"email"}},
      {"url without user", "redis://cache:6379/0", {}},
      {"url with bad port left alone", "mysql://u:p@db.example.com:port/db", {"email"}},
      {"url with empty password counts", "postgres://u:@host/db", {"database_url"}},
      {"two urls", "mysql://a:b@h1/x redis://c:d@h2", {"database_url", "database_url"}},
      {"non-ASCII user information does not parse", "postgres://\xc3\xbcser:pw@h/db", {}},
      {"escaped ASCII in a host does not parse", "postgres://u:p@h%41/db", {}},
      {"escaped non-ASCII in a host parses", "postgres://u:p@h%C3%BC/db", {"database_url"}},
  };
  for (const Case& c : cases) {
    MaskResult r = MaskText("balanced", "p", c.text);
    std::vector<std::string> got;
    for (const auto& f : r.findings) got.push_back(f.category);
    EXPECT_EQ(got, c.categories) << c.name << ": " << r.text;
  }

  // A credential address goes as a whole, up to the next white space.
  MaskResult url = MaskText("balanced", "p", "dsn=postgres://u:pw@h:5432/db?sslmode=off next");
  EXPECT_EQ(url.text, "dsn=" + Placeholder("database_url", "postgres://u:pw@h:5432/db?sslmode=off") + " next");
}

TEST(SecretMasking, JsonStaysValid) {
  struct Case {
    const char* name;
    std::string json;
    std::string want;
  };
  const std::string url = "postgres://u:p@h/db";
  const Case cases[] = {
      {"url closing the object", R"({"dsn":")" + url + R"("})",
       R"({"dsn":")" + Placeholder("database_url", url) + R"("})"},
      {"url without path", R"({"a":["postgres://u:p@h"],"n":1.50})",
       R"({"a":[")" + Placeholder("database_url", "postgres://u:p@h") + R"("],"n":1.50})"},
      {"escaped key is found", R"({"k":"\u0073k-)" + std::string(24, 'a') + R"("})",
       R"({"k":")" + Placeholder("api_key", "sk-" + std::string(24, 'a')) + R"("})"},
      {"assignment line inside a string", R"({"env":"A=1\nDB_PASSWORD=x\n"})",
       R"({"env":"A=1\n)" + Placeholder("env_assignment", "DB_PASSWORD=x") + R"(\n"})"},
      {"assignment as a whole string, no escapes", R"({"cmd":"DB_PASSWORD=x"})",
       R"({"cmd":")" + Placeholder("env_assignment", "DB_PASSWORD=x") + R"("})"},
      {"clean input untouched", R"({ "q" : "hello",  "n": 1e2 })", R"({ "q" : "hello",  "n": 1e2 })"},
  };
  for (const Case& c : cases) {
    MaskResult r = MaskJsonText("balanced", "message.0.content.0.tool_input", c.json);
    EXPECT_EQ(r.text, c.want) << c.name;
    EXPECT_TRUE(base::IsValidJson(r.text)) << c.name;
  }
  // Not JSON: masked as text.
  MaskResult plain = MaskJsonText("balanced", "p", "not json " + url);
  EXPECT_EQ(plain.text, "not json " + Placeholder("database_url", url));
}

TEST(SecretMasking, EveryCopyOfAFoundTextIsReplaced) {
  const std::string ph = Placeholder("api_key", kOpenAIKey);
  const std::string url = "postgres://u:pw@h/db";
  const std::string url_ph = Placeholder("database_url", url);
  const std::string line_ph = Placeholder("env_assignment", "API_TOKEN=abc");
  const std::string other = "ghp_" + std::string(20, 'c');
  struct Case {
    const char* name;
    std::string text, want;
    size_t findings;
  } cases[] = {
      {"copy glued after a word", kOpenAIKey + " and glued_" + kOpenAIKey, ph + " and glued_" + ph, 1},
      {"copy glued first", "x" + kOpenAIKey + " then " + kOpenAIKey, "x" + ph + " then " + ph, 1},
      {"copies of two secrets", "glued" + other + " " + kOpenAIKey + " " + other + " a_" + kOpenAIKey,
       "glued" + Placeholder("github_token", other) + " " + ph + " " + Placeholder("github_token", other) + " a_" + ph,
       2},
      {"address glued to a word", url + " x_" + url, url_ph + " x_" + url_ph, 1},
      {"assignment copied inside a line", "API_TOKEN=abc\nexport API_TOKEN=abc", line_ph + "\nexport " + line_ph, 1},
      {"a copy alone is not a finding", "glued_" + kOpenAIKey, "glued_" + kOpenAIKey, 0},
  };
  for (const Case& c : cases) {
    MaskResult r = MaskText("balanced", "p", c.text);
    EXPECT_EQ(r.text, c.want) << c.name;
    EXPECT_EQ(r.findings.size(), c.findings) << c.name;
  }

  // In JSON the copy may sit in another string, and the result stays JSON.
  const std::string json = R"({"a":")" + kOpenAIKey + R"(","b":["glued_)" + kOpenAIKey + R"(\n"],"glued_)" +
                           kOpenAIKey + R"(":1})";
  MaskResult r = MaskJsonText("balanced", "message.0.content.0.tool_input", json);
  EXPECT_EQ(r.text, R"({"a":")" + ph + R"(","b":["glued_)" + ph + R"(\n"],"glued_)" + ph + R"(":1})");
  EXPECT_TRUE(base::IsValidJson(r.text));
  EXPECT_EQ(r.findings.size(), 1u);

  // Many different secrets, each with a glued copy: one pass over the text.
  std::string many, want;
  for (int i = 0; i < 2000; ++i) {
    std::string digits = std::to_string(i);
    const std::string key = "sk-" + std::string(24 - digits.size(), 'k') + digits;
    many += key + " x_" + key + "\n";
    const std::string key_ph = Placeholder("api_key", key);
    want += key_ph + " x_" + key_ph + "\n";
  }
  MaskResult mails = MaskText("balanced", "p", many);
  EXPECT_EQ(mails.text, want);
}

TEST(SecretMasking, BlockedErrorNamesCategoriesAndPlacesOnly) {
  runtime::ChatRequest req;
  req.messages = {Message("user"), Message("assistant"), Message("user"), Message("assistant")};
  auto finding = [](const char* category, const char* action, const char* path) {
    return EgressFinding{category, "high", path, action, Placeholder(category, kPrivateKey), 1};
  };
  EgressReport report;
  report.decision = "block";
  report.findings = {finding("api_key", "mask", "message.0.content.0.text"),
                     finding("private_key", "block", "message.3.content.1.text"),
                     finding("private_key", "block", "message.3.content.1.text"),
                     finding("private_key", "block", "message.2.content.0.tool_result"),
                     finding("jwt", "block", "tool.1.input_schema"),
                     finding("private_key", "block", "system"),
                     finding("private_key", "block", "message.9.content.0.text")};
  base::Error err = BlockedError(report, req);
  EXPECT_TRUE(base::Is(err, kErrEgressBlocked));
  EXPECT_EQ(err.Message(),
            "runtime: egress blocked: private_key in message 3 (assistant, text), private_key in message 2 (user, "
            "tool_result), jwt in tool 1 (input_schema), private_key in the system prompt, private_key in message 9 "
            "(?, text)");
  report.findings.push_back(finding("private_key", "block", "message.1.content.0.text"));
  report.findings.push_back(finding("private_key", "block", "message.0.content.0.text"));
  err = BlockedError(report, req);
  EXPECT_TRUE(err.Message().ends_with(", private_key in message 9 (?, text) and 2 more")) << err.Message();
  EXPECT_EQ(err.Message().find("SECRET"), std::string::npos);
}

TEST(SecretMasking, HashAndModes) {
  EXPECT_EQ(HashFields({}), "");
  std::string expected = base::Sha256Hex(std::string("a\0x\0b\0y\0", 8)).substr(0, 16);
  EXPECT_EQ(HashFields({{"b", "y"}, {"a", "x"}}), expected);
  EXPECT_EQ(HashFields({{"system", ""}}).size(), 16u);

  const std::pair<const char*, const char*> modes[] = {
      {"dev", "dev"}, {"review", "review"}, {"strict", "strict"}, {"Strict", "balanced"}, {"", "balanced"}, {"x", "balanced"}};
  for (const auto& [in, want] : modes) EXPECT_EQ(NormalizePolicyMode(in), want);

  EXPECT_EQ(MergeDecision("allow", "allow"), "allow");
  EXPECT_EQ(MergeDecision("mask", "ask"), "ask");
  EXPECT_EQ(MergeDecision("block", "ask"), "block");
  EXPECT_EQ(MergeDecision("allow", "mask"), "mask");
}

}  // namespace
}  // namespace velmar::egressguard::detail
