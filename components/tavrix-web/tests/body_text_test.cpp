#include "tavrix/web/body_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrix::web {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(BodyText, ReadsTheCharsetParameterAsBrowsersDo) {
  struct Case {
    const char* content_type;
    std::string body;
    std::string text;
  };
  const Case cases[] = {
      {"text/html; charset=UTF-8", "caf\xC3\xA9", "café"},
      {"text/html", "caf\xC3\xA9 caf\xE9", "café caf" + kFffd},
      {"", "caf\xE9", "caf" + kFffd},
      // latin1, iso-8859-1 and us-ascii are windows-1252, all 256 bytes mapped.
      {"text/html; charset=\"latin1\"", "\xE9\x80", "é€"},
      {"text/html;charset=US-ASCII", "\x93x\x94\x81", "“x”\xC2\x81"},
      {"text/html; Charset = iso-8859-1 ", "\x9F", "Ÿ"},
      {"text/html; charset=unknown-label", "caf\xC3\xA9", "café"},
      // The first charset parameter counts; other parameters are passed over.
      {"text/html; q=\"a;b\"; charset=windows-1251; charset=utf-8", "\xCF\xF0", "Пр"},
      // A byte-order mark wins over the label and is dropped.
      {"text/html; charset=windows-1252",
       "\xEF\xBB\xBF"
       "caf\xC3\xA9",
       "café"},
      {"text/html", std::string("\xFF\xFEh\0i\0", 6), "hi"},
      {"text/html", std::string("\xFE\xFF\0h\0i", 6), "hi"},
      {"text/html; charset=utf-16", std::string("h\0i\0", 4), "hi"},
      {"text/html; charset=utf-16be", std::string("\0h\0i", 4), "hi"},
      // Multi-byte encodings, and a cut sequence at the end.
      {"text/html; charset=shift_jis", "\x82\xA0\x82", "あ" + kFffd},
      {"text/html; charset=euc-jp", "\xA4\xA2", "あ"},
      {"text/html; charset=iso-2022-jp", "\x1B$B$\"\x1B(B", "あ"},
      {"text/html; charset=gbk", "\xC4\xE3", "你"},
      {"text/html; charset=gb18030", "\x81\x30\x81\x30", "\xC2\x80"},
      {"text/html; charset=big5", "\xA4\xA4", "中"},
      {"text/html; charset=euc-kr", "\xC7\xD1", "한"},
      {"text/html; charset=x-user-defined", "a\x80", "a\xEF\x9E\x80"},
      {"text/html; charset=iso-2022-kr", "anything", kFffd},
      {"text/html; charset=replacement", "", ""},
      // NUL reads as U+FFFD in every encoding.
      {"text/html", std::string("a\0b", 3), "a" + kFffd + "b"},
      {"text/html; charset=latin1", std::string("a\0b", 3), "a" + kFffd + "b"},
      {"text/html; charset=koi8-r", std::string("\xF0\0", 2), "П" + kFffd},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_body_text(c.body, c.content_type), c.text) << c.content_type;
  }
}

TEST(BodyText, EverySingleByteEncodingHasItsOwnTable) {
  struct Case {
    const char* label;
    const char* text;  // of the bytes A4 B6 C7 E9 F3
  };
  const Case cases[] = {
      {"ibm866", "\u0434\u2562\u255F\u0449\u0454"},          // д╢╟щє
      {"iso-8859-2", "\u00A4\u015B\u00C7\u00E9\u00F3"},      // ¤śÇéó
      {"iso-8859-3", "\u00A4\u0125\u00C7\u00E9\u00F3"},      // ¤ĥÇéó
      {"iso-8859-4", "\u00A4\u013C\u012E\u00E9\u0137"},      // ¤ļĮéķ
      {"iso-8859-5", "\u0404\u0416\u0427\u0449\u0453"},      // ЄЖЧщѓ
      {"iso-8859-6", "\u00A4\uFFFD\u0627\u0649\uFFFD"},      // ¤�اى�
      {"iso-8859-7", "\u20AC\u0386\u0397\u03B9\u03C3"},      // €ΆΗισ
      {"iso-8859-8", "\u00A4\u00B6\uFFFD\u05D9\u05E3"},      // ¤¶�יף
      {"iso-8859-8-i", "\u00A4\u00B6\uFFFD\u05D9\u05E3"},    // ¤¶�יף
      {"iso-8859-10", "\u012A\u0137\u012E\u00E9\u00F3"},     // ĪķĮéó
      {"iso-8859-13", "\u00A4\u00B6\u0112\u00E9\u00F3"},     // ¤¶Ēéó
      {"iso-8859-14", "\u010A\u00B6\u00C7\u00E9\u00F3"},     // Ċ¶Çéó
      {"iso-8859-15", "\u20AC\u00B6\u00C7\u00E9\u00F3"},     // €¶Çéó
      {"iso-8859-16", "\u20AC\u00B6\u00C7\u00E9\u00F3"},     // €¶Çéó
      {"koi8-r", "\u2553\u2564\u0433\u0418\u0421"},          // ╓╤гИС
      {"koi8-u", "\u0454\u0406\u0433\u0418\u0421"},          // єІгИС
      {"macintosh", "\u00A7\u2202\u00AB\u00C8\u00DB"},       // §∂«ÈÛ
      {"windows-874", "\u0E04\u0E16\u0E27\u0E49\u0E53"},     // คถว้๓
      {"windows-1250", "\u00A4\u00B6\u00C7\u00E9\u00F3"},    // ¤¶Çéó
      {"windows-1251", "\u00A4\u00B6\u0417\u0439\u0443"},    // ¤¶Зйу
      {"windows-1253", "\u00A4\u00B6\u0397\u03B9\u03C3"},    // ¤¶Ηισ
      {"iso-8859-9", "\u00A4\u00B6\u00C7\u00E9\u00F3"},      // ¤¶Çéó
      {"windows-1255", "\u20AA\u00B6\u05B7\u05D9\u05E3"},    // ₪¶ַיף
      {"windows-1256", "\u00A4\u00B6\u0627\u00E9\u064E"},    // ¤¶اéَ
      {"windows-1257", "\u00A4\u00B6\u0112\u00E9\u00F3"},    // ¤¶Ēéó
      {"windows-1258", "\u00A4\u00B6\u00C7\u00E9\u00F3"},    // ¤¶Çéó
      {"x-mac-cyrillic", "\u00A7\u0491\u00AB\u0439\u0443"},  // §ґ«йу
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        decode_body_text("\xA4\xB6\xC7\xE9\xF3", std::string("text/html; charset=") + c.label),
        c.text)
        << c.label;
  }
}

}  // namespace
}  // namespace tavrix::web
