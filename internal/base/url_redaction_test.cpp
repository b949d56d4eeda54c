#include "base/url_redaction.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace velmar::base {
namespace {

TEST(RedactURL, MasksUserInformationAndCredentialValues) {
  struct Case {
    std::string in, want;
  } cases[] = {
      // Nothing to hide: kept byte for byte.
      {"https://api.example.com/v1/messages", "https://api.example.com/v1/messages"},
      {"http://127.0.0.1:8080/v1?model=x&stream=true#top", "http://127.0.0.1:8080/v1?model=x&stream=true#top"},
      {"", ""},
      {"not a url", "not a url"},
      // User information goes whole: a user name alone can be a token.
      {"http://user:PW@127.0.0.1:9/v1", "http://[REDACTED]@127.0.0.1:9/v1"},
      {"https://ghp_token@github.com/o/r.git", "https://[REDACTED]@github.com/o/r.git"},
      {"http://a:b@c@host", "http://[REDACTED]@host"},  // the last '@' ends it
      {"http://@host/x", "http://@host/x"},
      {"user:PW@host:1/v1", "[REDACTED]@host:1/v1"},  // curl reads it as http
      // An '@' after the authority is no user information.
      {"https://example.com/users/@me?x=1", "https://example.com/users/@me?x=1"},
      // Query values by name, other values kept.
      {"http://h/v1?api_key=SECRET", "http://h/v1?api_key=[REDACTED]"},
      {"http://h/v1?model=m&api_key=SECRET&x=1", "http://h/v1?model=m&api_key=[REDACTED]&x=1"},
      {"http://h/?key=K&token=T&secret=S&password=P&passwd=Q&pwd=R",
       "http://h/?key=[REDACTED]&token=[REDACTED]&secret=[REDACTED]&password=[REDACTED]&passwd=[REDACTED]&pwd=[REDACTED]"},
      {"https://b.s3.amazonaws.com/o?X-Amz-Credential=AK&X-Amz-Signature=ab12&X-Amz-Security-Token=tt",
       "https://b.s3.amazonaws.com/o?X-Amz-Credential=[REDACTED]&X-Amz-Signature=[REDACTED]&X-Amz-Security-Token=[REDACTED]"},
      {"https://acct.blob.core.windows.net/c?sv=2020&sig=abc%2Bdef", "https://acct.blob.core.windows.net/c?sv=2020&sig=[REDACTED]"},
      {"http://h/?ACCESS_TOKEN=a&Client-Secret=b&auth=c&sessionid=d", "http://h/?ACCESS_TOKEN=[REDACTED]&Client-Secret=[REDACTED]&auth=[REDACTED]&sessionid=[REDACTED]"},
      {"http://h/?api%5Fkey=SECRET", "http://h/?api%5Fkey=[REDACTED]"},  // an escaped name
      {"http://h/?a=1;token=T", "http://h/?a=1;token=[REDACTED]"},
      {"http://h/?token=&key", "http://h/?token=&key"},  // no value, nothing to hide
      {"http://h/?design=x&signal=y", "http://h/?design=x&signal=y"},
      // Fragments carry tokens too (login links, implicit grants).
      {"http://127.0.0.1:8080/#velmar-token=abc", "http://127.0.0.1:8080/#velmar-token=[REDACTED]"},
      {"https://app/cb#access_token=t&state=s", "https://app/cb#access_token=[REDACTED]&state=s"},
      {"https://h/page#section-2", "https://h/page#section-2"},
      // Everything at once.
      {"http://user:PW@127.0.0.1:1/v1?api_key=SECRET#token=T", "http://[REDACTED]@127.0.0.1:1/v1?api_key=[REDACTED]#token=[REDACTED]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
    EXPECT_EQ(RedactURL(c.want), c.want) << "masking again changes " << c.want;
  }
}

TEST(RedactURLsInText, MasksEveryURLOfAFreeText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"no addresses here: a://", "no addresses here: a://"},
      {"://x?token=1", "://x?token=1"},
      // As the HTTP client quotes a failed request.
      {"anthropic: http: Post " + Quote("http://user:PW@127.0.0.1:1/v1?api_key=SECRET") + ": connection refused",
       "anthropic: http: Post \"http://[REDACTED]@127.0.0.1:1/v1?api_key=[REDACTED]\": connection refused"},
      // Single quotes, angle brackets and white space end a URL.
      {"fetch 'https://u:p@h/x' failed; see <http://h/?token=t> and postgres://me:pw@db/x now",
       "fetch 'https://[REDACTED]@h/x' failed; see <http://h/?token=[REDACTED]> and postgres://[REDACTED]@db/x now"},
      {"fatal: unable to access 'https://x-access-token:ghs_abc@github.com/o/r.git/': 403",
       "fatal: unable to access 'https://[REDACTED]@github.com/o/r.git/': 403"},
      // What precedes the scheme and the sentence's punctuation stay.
      {"(url=https://h/?key=K).", "(url=https://h/?key=[REDACTED])."},
      {"see 1http://u:p@h, then", "see 1http://[REDACTED]@h, then"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactURLsInText(c.in), c.want) << c.in;
    EXPECT_EQ(RedactURLsInText(c.want), c.want) << "masking again changes " << c.want;
  }
}

}  // namespace
}  // namespace velmar::base
