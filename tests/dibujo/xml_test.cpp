/*
 * Checks the escaping of text for XML against a table of inputs: markup becomes entities, and what
 * XML can't carry becomes U+FFFD.
 */
#include "dibujo/xml.h"

#include <gtest/gtest.h>

namespace dibujo {
namespace {

TEST(Xml, EscapaMarcasYCambiaLoQueXmlNoAdmite) {
  struct Caso {
    std::string entrada, salida;
  };
  // Broken UTF-8 is replaced byte by byte, so the three-byte surrogate gives three marks, whereas
  // well-formed U+FFFE gives one.
  const std::vector<Caso> casos = {
      {"normal ñ €", "normal ñ €"},
      {"<a href=\"x\">&'", "&lt;a href=&quot;x&quot;&gt;&amp;&apos;"},
      {"]]>", "]]&gt;"},
      {"tab\tsalto\n", "tab\tsalto\n"},
      {std::string("nul\0x", 5), "nul\xEF\xBF\xBDx"},
      {"\x1b[2J", "\xEF\xBF\xBD[2J"},
      {"\xff\xc3", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is not UTF-8
      {"\xef\xbf\xbe", "\xEF\xBF\xBD"},                          // U+FFFE is not an XML character
  };
  for (const auto& c : casos) EXPECT_EQ(escapar_xml(c.entrada), c.salida) << c.entrada;
}

}  // namespace
}  // namespace dibujo
