#include <string>
#include <string_view>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/verb.hpp>
#include <gtest/gtest.h>

#include "http/request_head.hpp"
#include "text/text_encoding.hpp"

namespace lopak::http {
namespace {

namespace bhttp = boost::beast::http;

HeadVerdict InspectGetWithHost(std::string_view host) {
  bhttp::request_header<> head;
  head.method(bhttp::verb::get);
  head.target("/a.txt");
  head.version(11);
  head.set(bhttp::field::host, host);
  const HeadFacts facts{"127.0.0.1", "127.0.0.1", "713"};
  return InspectRequestHead(head, facts, [](std::string_view, std::string_view) { return true; });
}

// Beast passes bytes 80..FF through in a Host value; the display URL goes to the console's log
// line, so those bytes must either be refused or not reach it as they are.
TEST(InspectRequestHeadTest, DisplayUrlStaysValidUtf8WhenTheHostHoldsRawBytes) {
  const std::string_view hosts[] = {
      "l\x86ocalhost:713",  // a lone continuation byte, as the fuzzer found it
      "\x9B" "31mred",      // the 8-bit CSI a terminal may act on
      "caf\xC3",            // a sequence cut short
      "\xC0\xAF",           // an overlong "/"
  };
  for (std::string_view host : hosts) {
    SCOPED_TRACE(testing::PrintToString(std::string(host)));
    HeadVerdict verdict = InspectGetWithHost(host);
    const std::string& url = verdict.fields.url;
    EXPECT_TRUE(verdict.refusal == 400 || (verdict.refusal == 0 && text::SanitizeUtf8(url) == url))
        << "refusal " << verdict.refusal << ", url " << testing::PrintToString(url);
  }
}

}  // namespace
}  // namespace lopak::http
