/*
 * Runs xml_check over accepted and refused documents and compares its error texts. Integer cases
 * are wrapped in a complete call, and those the check accepts go on to the XML-RPC library as
 * well, so a document that passes but crashes the library shows up here. The remaining tests cover
 * declarations and entities, malformed input, the size and depth limits at their borders, and the
 * limits derived from the library's settings.
 */
#include "common/xml_check.h"

#include <gtest/gtest.h>
#include <xmlrpc-c/base.h>

#include <cstdlib>
#include <string>

namespace tarnstock {
namespace {

// Small limits, 4096 bytes and 16 open elements, let short documents reach both borders.
constexpr xml_check_limits test_limits = {4096, 16};

std::string call_with_value(const std::string& value) {
  return "<?xml version=\"1.0\"?><methodCall><methodName>get_version</methodName><params><param>"
         "<value>" +
         value + "</value></param></params></methodCall>";
}

// Parses a call with the XML-RPC library, as the programs do after the
// check: a crash here fails the whole test binary. The library's fault text,
// or "" when it parsed the call.
std::string parse_with_library(const std::string& document) {
  xmlrpc_env env;
  xmlrpc_env_init(&env);
  const char* method = nullptr;
  xmlrpc_value* params = nullptr;
  xmlrpc_parse_call(&env, document.data(), document.size(), &method, &params);
  // The fault text is copied here because xmlrpc_env_clean frees it.
  std::string fault = env.fault_occurred ? env.fault_string : "";
  // A successful parse hands the caller the method name and a reference to the parameters; after a
  // fault there is nothing to release.
  if (!env.fault_occurred) {
    std::free(const_cast<char*>(method));
    xmlrpc_DECREF(params);
  }
  xmlrpc_env_clean(&env);
  return fault;
}

TEST(XmlCheck, IntegersTheLibraryCannotReadAreRefused) {
  struct integer_case {
    const char* value;
    const char* error;  // nullptr: accepted
  };
  // Errors are matched as substrings. Character references are resolved before the check sees the
  // text, so "&#49;2" reads as 12 and "&#97;" as a. The range cases sit one beyond each end of
  // int64_t. Quotes show newlines as '?' and stop after 32 bytes, which is why the 40-digit number
  // ends in "...".
  const integer_case cases[] = {
      {"<i8>0</i8>", nullptr},
      {"<i8>-9223372036854775808</i8>", nullptr},
      {"<i8>+9223372036854775807</i8>", nullptr},
      {"<i8>00012</i8>", nullptr},
      {"<ex:i8>-7</ex:i8>", nullptr},
      {"<i8>&#49;2</i8>", nullptr},
      {"<i8>abc</i8>", "<i8> element holds 'abc', not a 64-bit integer (line 1)"},
      {"<i8>9223372036854775808</i8>", "holds '9223372036854775808'"},
      {"<i8>-9223372036854775809</i8>", "not a 64-bit integer"},
      {"<i8>99999999999999999999</i8>", "not a 64-bit integer"},
      {"<i8>12 </i8>", "holds '12 '"},
      {"<i8> 12</i8>", "holds ' 12'"},
      {"<i8>+</i8>", "holds '+'"},
      {"<i8>-</i8>", "holds '-'"},
      {"<i8>--1</i8>", "holds '--1'"},
      {"<i8>1e3</i8>", "holds '1e3'"},
      {"<i8>0x10</i8>", "holds '0x10'"},
      {"<i8></i8>", "holds ''"},
      {"<i8/>", "holds ''"},
      {"<i8>&#97;</i8>", "holds 'a'"},
      {"<i8><![CDATA[abc]]></i8>", "holds 'abc'"},
      {"<i8>1<b/></i8>", "<i8> element holds an element <b>"},
      {"<ex:i8>abc</ex:i8>", "holds 'abc'"},
      {"<i8>\n12\n</i8>", "holds '?12?'"},
      {"<i8>1234567890123456789012345678901234567890</i8>",
       "holds '12345678901234567890123456789012...'"},
      {"<struct><member><name>flow_id</name><value><i8>x</i8></value></member></struct>",
       "holds 'x'"},
      {"<array><data><value><i8>1</i8></value><value><i8>y</i8></value></data></array>",
       "holds 'y'"},
      // Other types are left to the library, which refuses them safely.
      {"<int>abc</int>", nullptr},
      {"<double>abc</double>", nullptr},
  };
  for (const integer_case& c : cases) {
    const std::string document = call_with_value(c.value);
    // An old text must be cleared even when the document is accepted.
    std::string error = "stale";
    const bool accepted = xml_check(document, test_limits, error);
    if (c.error == nullptr) {
      EXPECT_TRUE(accepted) << c.value << ": " << error;
      EXPECT_EQ(error, "") << c.value;
      // The result is ignored: a fault, as for an <int> holding abc, is fine, and only a crash
      // matters.
      parse_with_library(document);
    } else {
      EXPECT_FALSE(accepted) << c.value;
      EXPECT_NE(error.find(c.error), std::string::npos) << c.value << ": " << error;
    }
  }
}

TEST(XmlCheck, DocumentTypeDeclarationsAndEntitiesAreRefused) {
  // Each entity repeats the one before ten times, so c would expand to 10 * 10 * 10 = 1000
  // characters. The parser is stopped at the start of the declaration, before any of this is
  // expanded.
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\">"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c "
      "\"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
      "<methodCall><methodName>&c;</methodName></methodCall>";
  const std::string external =
      "<?xml version=\"1.0\"?><!DOCTYPE m SYSTEM \"file:///etc/passwd\">"
      "<methodCall><methodName>get_version</methodName></methodCall>";
  for (const std::string& document : {laughs, external}) {
    std::string error;
    EXPECT_FALSE(xml_check(document, test_limits, error)) << document;
    EXPECT_EQ(error, "XML check: document type declarations are not accepted (line 1)");
  }
  std::string error;
  // Without a declaration no handler steps in; expat itself reports the unknown entity.
  EXPECT_FALSE(xml_check(call_with_value("<string>&undeclared;</string>"), test_limits, error));
  EXPECT_EQ(error, "XML check: undefined entity (line 1)");
}

TEST(XmlCheck, MalformedDocumentsAreRefused) {
  struct malformed_case {
    std::string document;
    const char* error;
  };
  // These errors are expat's own wording, passed on with the prefix and line. The last document
  // needs its explicit length of 8, since a plain C string would end at the embedded zero byte.
  const malformed_case cases[] = {
      {"", "XML check: no element found (line 1)"},
      {"<methodCall><methodName>x</methodName>", "XML check: no element found (line 1)"},
      {"<methodCall></methodResponse>", "XML check: mismatched tag (line 1)"},
      {"<a/><b/>", "XML check: junk after document element (line 1)"},
      {std::string("<a>\0</a>", 8), "XML check: not well-formed (invalid token) (line 1)"},
  };
  for (const malformed_case& c : cases) {
    std::string error;
    EXPECT_FALSE(xml_check(c.document, test_limits, error)) << c.document;
    EXPECT_EQ(error, c.error) << c.document;
  }
}

TEST(XmlCheck, SizeAndDepthLimitsHold) {
  std::string depth_ok;
  std::string depth_over;
  for (int i = 0; i < 16; ++i) depth_ok += "<e>";
  for (int i = 0; i < 16; ++i) depth_ok += "</e>";
  // The extra root makes 17 open elements, one above the limit; the 16 alone are still accepted.
  depth_over = "<r>" + depth_ok + "</r>";
  std::string error;
  EXPECT_TRUE(xml_check(depth_ok, test_limits, error)) << error;
  EXPECT_FALSE(xml_check(depth_over, test_limits, error));
  EXPECT_EQ(error, "XML check: elements nested deeper than 16 (line 1)");

  // The tags take 7 bytes, so the document is exactly 4096 long. A trailing space is well-formed
  // XML, so the size alone causes the refusal below.
  const std::string fits = "<a>" + std::string(4096 - 7, 'x') + "</a>";
  EXPECT_TRUE(xml_check(fits, test_limits, error)) << error;
  EXPECT_FALSE(xml_check(fits + " ", test_limits, error));
  EXPECT_EQ(error, "XML document of 4097 bytes is larger than the limit of 4096 bytes");
}

// The library's limits allow the deepest request it accepts itself and stop
// far short of the depth that exhausts a thread's stack when it frees one.
TEST(XmlCheck, LibraryLimitsMatchTheLibrary) {
  const xml_check_limits limits = xml_check_library_limits();
  EXPECT_EQ(limits.max_size, xmlrpc_limit_get(XMLRPC_XML_SIZE_LIMIT_ID));
  std::string value = "<i4>1</i4>";
  // The innermost value counts as a level of its own, so a limit of n allows n - 1 arrays. Each
  // adds three elements to the four of the call's frame and the <i4>, giving 3n + 2 open at once,
  // within the check's 3n + 8.
  for (size_t i = 0; i + 1 < xmlrpc_limit_get(XMLRPC_NESTING_LIMIT_ID); ++i) {
    value = "<array><data><value>" + value + "</value></data></array>";
  }
  const std::string deepest = call_with_value(value);
  std::string error;
  EXPECT_TRUE(xml_check(deepest, limits, error)) << error;
  // An empty fault text shows that the library accepts this depth too, so the check is not looser
  // here than the library.
  EXPECT_EQ(parse_with_library(deepest), "");
  EXPECT_LT(limits.max_depth, 1000u);
}

}  // namespace
}  // namespace tarnstock
