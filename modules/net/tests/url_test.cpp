/*
 * Checks URL escaping and the URL length limit of net::HttpClient; neither test needs a server
 * that answers.
 */
#include <gtest/gtest.h>

#include "core/result_codes.h"
#include "net/http_client.h"
#include "net_test_env.h"

namespace {

TEST(HttpClientUrl, EscapeRoundTrip) {
  net::HttpClient client;
  // The last two bytes before the slash are not ASCII, so each must be escaped byte by byte.
  CTriString gbk(std::string("a b&c=\xD3\xA1/"));
  CTriString escaped = client.UrlEscape(gbk);
  EXPECT_STREQ(escaped.GetA(), "a%20b%26c%3D%D3%A1%2F");
  EXPECT_EQ(client.UrlUnescape(escaped), gbk);
  // The explicit length 3 keeps the NUL, where a C string would end after "x".
  EXPECT_EQ(client.UrlUnescape("x%00y").GetStringA(), std::string("x\0y", 3));
  EXPECT_STREQ(client.UrlEscape("").GetA(), "");
}

TEST(HttpClientUrl, OverlongUrlIsALengthError) {
  nettest::ConfigHome home;
  net::HttpClient client;
  std::string base = "http://127.0.0.1:9/";
  CTriString response = "untouched";
  int status = -1;
  // The padding makes the URL exactly kMaxUrlLength + 1 characters long.
  std::string url = base + std::string(net::kMaxUrlLength - base.size() + 1, 'a');
  EXPECT_EQ(client.Request(url, "", &response, 1000, &status, 2, 0), rc::kBadLength);
  EXPECT_EQ(status, 0);
  EXPECT_STREQ(response.GetA(), "untouched");
  EXPECT_EQ(client.ApplyProxy(nullptr), rc::kInvalidParam);
}

}  // namespace
