#include "tavrix/web/body_text.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "clean_text.hpp"
#include "tavrix/base/unicode.hpp"

namespace tavrix::web {
namespace {

// The encodings a label may name. Most decode through the ICU converter named here; the
// others are written out below.
enum class Decoder { Utf8, SingleByte, Icu, UserDefined, Replacement };

// Bytes 0x80 to 0xFF of the single-byte encodings written out here (ICU lacks ISO-8859-16, and
// its windows-1252 leaves five bytes unmapped that browsers map to C1 controls).
using HighHalf = std::array<char16_t, 128>;

constexpr HighHalf kWindows1252High = [] {
  constexpr char16_t k80to9F[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  HighHalf table{};
  for (int i = 0; i < 128; ++i) table[i] = i < 32 ? k80to9F[i] : static_cast<char16_t>(0x80 + i);
  return table;
}();

constexpr HighHalf kIso8859_16High = [] {
  constexpr char16_t kA0toFF[96] = {
      0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218,
      0x00AB, 0x0179, 0x00AD, 0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D,
      0x00B6, 0x00B7, 0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C, 0x00C0,
      0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB,
      0x00CC, 0x00CD, 0x00CE, 0x00CF, 0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6,
      0x015A, 0x0170, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1,
      0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC,
      0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x015B,
      0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF};
  HighHalf table{};
  for (int i = 0; i < 128; ++i)
    table[i] = i < 32 ? static_cast<char16_t>(0x80 + i) : kA0toFF[i - 32];
  return table;
}();

struct Encoding {
  Decoder decoder;
  const char* icu_name = nullptr;  // for Decoder::Icu
  const HighHalf* high = nullptr;  // for Decoder::SingleByte
};

constexpr Encoding kUtf8{Decoder::Utf8};
constexpr Encoding kWindows1252{Decoder::SingleByte, nullptr, &kWindows1252High};
constexpr Encoding kIso8859_16{Decoder::SingleByte, nullptr, &kIso8859_16High};
constexpr Encoding kUtf16Le{Decoder::Icu, "UTF-16LE"};
constexpr Encoding kUtf16Be{Decoder::Icu, "UTF-16BE"};

// Encoding labels as browsers read them (the Encoding Standard's table), each with the ICU
// converter that decodes that encoding.
struct Label {
  std::string_view label;
  Encoding encoding;
};

constexpr Encoding icu(const char* name) {
  return {Decoder::Icu, name};
}

// clang-format off
constexpr Label kLabels[] = {
  {"unicode-1-1-utf-8", kUtf8}, {"unicode11utf8", kUtf8}, {"unicode20utf8", kUtf8},
  {"utf-8", kUtf8}, {"utf8", kUtf8}, {"x-unicode20utf8", kUtf8},
  {"866", icu("IBM866")}, {"cp866", icu("IBM866")}, {"csibm866", icu("IBM866")},
  {"ibm866", icu("IBM866")},
  {"csisolatin2", icu("ISO-8859-2")}, {"iso-8859-2", icu("ISO-8859-2")},
  {"iso-ir-101", icu("ISO-8859-2")}, {"iso8859-2", icu("ISO-8859-2")},
  {"iso88592", icu("ISO-8859-2")}, {"iso_8859-2", icu("ISO-8859-2")},
  {"iso_8859-2:1987", icu("ISO-8859-2")}, {"l2", icu("ISO-8859-2")}, {"latin2", icu("ISO-8859-2")},
  {"csisolatin3", icu("ISO-8859-3")}, {"iso-8859-3", icu("ISO-8859-3")},
  {"iso-ir-109", icu("ISO-8859-3")}, {"iso8859-3", icu("ISO-8859-3")},
  {"iso88593", icu("ISO-8859-3")}, {"iso_8859-3", icu("ISO-8859-3")},
  {"iso_8859-3:1988", icu("ISO-8859-3")}, {"l3", icu("ISO-8859-3")}, {"latin3", icu("ISO-8859-3")},
  {"csisolatin4", icu("ISO-8859-4")}, {"iso-8859-4", icu("ISO-8859-4")},
  {"iso-ir-110", icu("ISO-8859-4")}, {"iso8859-4", icu("ISO-8859-4")},
  {"iso88594", icu("ISO-8859-4")}, {"iso_8859-4", icu("ISO-8859-4")},
  {"iso_8859-4:1988", icu("ISO-8859-4")}, {"l4", icu("ISO-8859-4")}, {"latin4", icu("ISO-8859-4")},
  {"csisolatincyrillic", icu("ISO-8859-5")}, {"cyrillic", icu("ISO-8859-5")},
  {"iso-8859-5", icu("ISO-8859-5")}, {"iso-ir-144", icu("ISO-8859-5")},
  {"iso8859-5", icu("ISO-8859-5")}, {"iso88595", icu("ISO-8859-5")},
  {"iso_8859-5", icu("ISO-8859-5")}, {"iso_8859-5:1988", icu("ISO-8859-5")},
  {"arabic", icu("ISO-8859-6")}, {"asmo-708", icu("ISO-8859-6")},
  {"csiso88596e", icu("ISO-8859-6")}, {"csiso88596i", icu("ISO-8859-6")},
  {"csisolatinarabic", icu("ISO-8859-6")}, {"ecma-114", icu("ISO-8859-6")},
  {"iso-8859-6", icu("ISO-8859-6")}, {"iso-8859-6-e", icu("ISO-8859-6")},
  {"iso-8859-6-i", icu("ISO-8859-6")}, {"iso-ir-127", icu("ISO-8859-6")},
  {"iso8859-6", icu("ISO-8859-6")}, {"iso88596", icu("ISO-8859-6")},
  {"iso_8859-6", icu("ISO-8859-6")}, {"iso_8859-6:1987", icu("ISO-8859-6")},
  {"csisolatingreek", icu("ISO-8859-7")}, {"ecma-118", icu("ISO-8859-7")},
  {"elot_928", icu("ISO-8859-7")}, {"greek", icu("ISO-8859-7")}, {"greek8", icu("ISO-8859-7")},
  {"iso-8859-7", icu("ISO-8859-7")}, {"iso-ir-126", icu("ISO-8859-7")},
  {"iso8859-7", icu("ISO-8859-7")}, {"iso88597", icu("ISO-8859-7")},
  {"iso_8859-7", icu("ISO-8859-7")}, {"iso_8859-7:1987", icu("ISO-8859-7")},
  {"sun_eu_greek", icu("ISO-8859-7")},
  {"csiso88598e", icu("ISO-8859-8")}, {"csisolatinhebrew", icu("ISO-8859-8")},
  {"hebrew", icu("ISO-8859-8")}, {"iso-8859-8", icu("ISO-8859-8")},
  {"iso-8859-8-e", icu("ISO-8859-8")}, {"iso-ir-138", icu("ISO-8859-8")},
  {"iso8859-8", icu("ISO-8859-8")}, {"iso88598", icu("ISO-8859-8")},
  {"iso_8859-8", icu("ISO-8859-8")}, {"iso_8859-8:1988", icu("ISO-8859-8")},
  {"visual", icu("ISO-8859-8")},
  {"csiso88598i", icu("ISO-8859-8")}, {"iso-8859-8-i", icu("ISO-8859-8")},
  {"logical", icu("ISO-8859-8")},
  {"csisolatin6", icu("ISO-8859-10")}, {"iso-8859-10", icu("ISO-8859-10")},
  {"iso-ir-157", icu("ISO-8859-10")}, {"iso8859-10", icu("ISO-8859-10")},
  {"iso885910", icu("ISO-8859-10")}, {"l6", icu("ISO-8859-10")}, {"latin6", icu("ISO-8859-10")},
  {"iso-8859-13", icu("ISO-8859-13")}, {"iso8859-13", icu("ISO-8859-13")},
  {"iso885913", icu("ISO-8859-13")},
  {"iso-8859-14", icu("ISO-8859-14")}, {"iso8859-14", icu("ISO-8859-14")},
  {"iso885914", icu("ISO-8859-14")},
  {"csisolatin9", icu("ISO-8859-15")}, {"iso-8859-15", icu("ISO-8859-15")},
  {"iso8859-15", icu("ISO-8859-15")}, {"iso885915", icu("ISO-8859-15")},
  {"iso_8859-15", icu("ISO-8859-15")}, {"l9", icu("ISO-8859-15")},
  {"iso-8859-16", kIso8859_16},
  {"cskoi8r", icu("KOI8-R")}, {"koi", icu("KOI8-R")}, {"koi8", icu("KOI8-R")},
  {"koi8-r", icu("KOI8-R")}, {"koi8_r", icu("KOI8-R")},
  {"koi8-ru", icu("KOI8-U")}, {"koi8-u", icu("KOI8-U")},
  {"csmacintosh", icu("macintosh")}, {"mac", icu("macintosh")},
  {"macintosh", icu("macintosh")}, {"x-mac-roman", icu("macintosh")},
  {"dos-874", icu("windows-874")}, {"iso-8859-11", icu("windows-874")},
  {"iso8859-11", icu("windows-874")}, {"iso885911", icu("windows-874")},
  {"tis-620", icu("windows-874")}, {"windows-874", icu("windows-874")},
  {"cp1250", icu("windows-1250")}, {"windows-1250", icu("windows-1250")},
  {"x-cp1250", icu("windows-1250")},
  {"cp1251", icu("windows-1251")}, {"windows-1251", icu("windows-1251")},
  {"x-cp1251", icu("windows-1251")},
  {"ansi_x3.4-1968", kWindows1252}, {"ascii", kWindows1252}, {"cp1252", kWindows1252},
  {"cp819", kWindows1252}, {"csisolatin1", kWindows1252}, {"ibm819", kWindows1252},
  {"iso-8859-1", kWindows1252}, {"iso-ir-100", kWindows1252}, {"iso8859-1", kWindows1252},
  {"iso88591", kWindows1252}, {"iso_8859-1", kWindows1252}, {"iso_8859-1:1987", kWindows1252},
  {"l1", kWindows1252}, {"latin1", kWindows1252}, {"us-ascii", kWindows1252},
  {"windows-1252", kWindows1252}, {"x-cp1252", kWindows1252},
  {"cp1253", icu("windows-1253")}, {"windows-1253", icu("windows-1253")},
  {"x-cp1253", icu("windows-1253")},
  {"cp1254", icu("windows-1254")}, {"csisolatin5", icu("windows-1254")},
  {"iso-8859-9", icu("windows-1254")}, {"iso-ir-148", icu("windows-1254")},
  {"iso8859-9", icu("windows-1254")}, {"iso88599", icu("windows-1254")},
  {"iso_8859-9", icu("windows-1254")}, {"iso_8859-9:1989", icu("windows-1254")},
  {"l5", icu("windows-1254")}, {"latin5", icu("windows-1254")},
  {"windows-1254", icu("windows-1254")}, {"x-cp1254", icu("windows-1254")},
  {"cp1255", icu("windows-1255")}, {"windows-1255", icu("windows-1255")},
  {"x-cp1255", icu("windows-1255")},
  {"cp1256", icu("windows-1256")}, {"windows-1256", icu("windows-1256")},
  {"x-cp1256", icu("windows-1256")},
  {"cp1257", icu("windows-1257")}, {"windows-1257", icu("windows-1257")},
  {"x-cp1257", icu("windows-1257")},
  {"cp1258", icu("windows-1258")}, {"windows-1258", icu("windows-1258")},
  {"x-cp1258", icu("windows-1258")},
  {"x-mac-cyrillic", icu("x-mac-cyrillic")}, {"x-mac-ukrainian", icu("x-mac-cyrillic")},
  {"chinese", icu("GBK")}, {"csgb2312", icu("GBK")}, {"csiso58gb231280", icu("GBK")},
  {"gb2312", icu("GBK")}, {"gb_2312", icu("GBK")}, {"gb_2312-80", icu("GBK")},
  {"gbk", icu("GBK")}, {"iso-ir-58", icu("GBK")}, {"x-gbk", icu("GBK")},
  {"gb18030", icu("GB18030")},
  {"big5", icu("Big5-HKSCS")}, {"big5-hkscs", icu("Big5-HKSCS")}, {"cn-big5", icu("Big5-HKSCS")},
  {"csbig5", icu("Big5-HKSCS")}, {"x-x-big5", icu("Big5-HKSCS")},
  {"cseucpkdfmtjapanese", icu("EUC-JP")}, {"euc-jp", icu("EUC-JP")}, {"x-euc-jp", icu("EUC-JP")},
  {"csiso2022jp", icu("ISO-2022-JP")}, {"iso-2022-jp", icu("ISO-2022-JP")},
  {"csshiftjis", icu("windows-31j")}, {"ms932", icu("windows-31j")},
  {"ms_kanji", icu("windows-31j")}, {"shift-jis", icu("windows-31j")},
  {"shift_jis", icu("windows-31j")}, {"sjis", icu("windows-31j")},
  {"windows-31j", icu("windows-31j")}, {"x-sjis", icu("windows-31j")},
  {"cseuckr", icu("windows-949")}, {"csksc56011987", icu("windows-949")},
  {"euc-kr", icu("windows-949")}, {"iso-ir-149", icu("windows-949")},
  {"korean", icu("windows-949")}, {"ks_c_5601-1987", icu("windows-949")},
  {"ks_c_5601-1989", icu("windows-949")}, {"ksc5601", icu("windows-949")},
  {"ksc_5601", icu("windows-949")}, {"windows-949", icu("windows-949")},
  {"csiso2022kr", {Decoder::Replacement}}, {"hz-gb-2312", {Decoder::Replacement}},
  {"iso-2022-cn", {Decoder::Replacement}}, {"iso-2022-cn-ext", {Decoder::Replacement}},
  {"iso-2022-kr", {Decoder::Replacement}}, {"replacement", {Decoder::Replacement}},
  {"unicodefffe", kUtf16Be}, {"utf-16be", kUtf16Be},
  {"csunicode", kUtf16Le}, {"iso-10646-ucs-2", kUtf16Le}, {"ucs-2", kUtf16Le},
  {"unicode", kUtf16Le}, {"unicodefeff", kUtf16Le}, {"utf-16", kUtf16Le}, {"utf-16le", kUtf16Le},
  {"x-user-defined", {Decoder::UserDefined}},
};
// clang-format on

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_http_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

std::string_view trim_http(std::string_view text) {
  while (!text.empty() && is_http_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_http_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The charset parameter of a Content-Type value, unquoted; nullopt without one.
std::optional<std::string> charset_parameter(std::string_view content_type) {
  std::size_t i = content_type.find(';');
  while (i != std::string_view::npos && i < content_type.size()) {
    ++i;  // past ';'
    while (i < content_type.size() && is_http_space(content_type[i])) ++i;
    const std::size_t name_end = content_type.find_first_of(";=", i);
    const std::string name = ascii_lower(trim_http(content_type.substr(i, name_end - i)));
    if (name_end == std::string_view::npos) return std::nullopt;
    i = name_end;
    if (content_type[i] == ';') continue;
    ++i;  // past '='
    std::string value;
    if (i < content_type.size() && content_type[i] == '"') {
      for (++i; i < content_type.size() && content_type[i] != '"'; ++i) {
        if (content_type[i] == '\\' && i + 1 < content_type.size()) ++i;
        value += content_type[i];
      }
      i = content_type.find(';', i);
    } else {
      const std::size_t end = content_type.find(';', i);
      value = std::string(trim_http(content_type.substr(i, end - i)));
      i = end;
    }
    if (name == "charset") return value;
  }
  return std::nullopt;
}

Encoding encoding_for(std::string_view content_type) {
  const auto charset = charset_parameter(content_type);
  if (!charset) return kUtf8;
  const std::string label = ascii_lower(trim_http(*charset));
  for (const Label& entry : kLabels) {
    if (entry.label == label) return entry.encoding;
  }
  return kUtf8;
}

std::string decode_single_byte(std::string_view body, const HighHalf& high) {
  std::string out;
  out.reserve(body.size() + body.size() / 8);
  for (const char c : body) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      base::append_utf8(out, high[b - 0x80]);
    }
  }
  return out;
}

std::string decode_user_defined(std::string_view body) {
  std::string out;
  out.reserve(body.size() * 2);
  for (const char c : body) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      base::append_utf8(out, 0xF780 + b - 0x80);
    }
  }
  return out;
}

// Every unconvertible sequence becomes one U+FFFD (ICU's default would write U+001A for some
// single-byte encodings).
void write_replacement(const void* /*context*/, UConverterToUnicodeArgs* args,
                       const char* /*bytes*/, int32_t /*length*/, UConverterCallbackReason reason,
                       UErrorCode* status) {
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone
  *status = U_ZERO_ERROR;
  static constexpr UChar kFffd = 0xFFFD;
  ucnv_cbToUWriteUChars(args, &kFffd, 1, 0, status);
}

struct ConverterClose {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};

std::string decode_icu(std::string_view body, const char* name) {
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<UConverter, ConverterClose> converter(ucnv_open(name, &status));
  if (U_FAILURE(status)) return base::sanitize_utf8(body);
  ucnv_setToUCallBack(converter.get(), write_replacement, nullptr, nullptr, nullptr, &status);
  std::u16string utf16(body.size() * 2 + 16, u'\0');
  const char* source = body.data();
  UChar* target = reinterpret_cast<UChar*>(utf16.data());
  UChar* const target_end = target + utf16.size();
  status = U_ZERO_ERROR;
  ucnv_toUnicode(converter.get(), &target, target_end, &source, body.data() + body.size(), nullptr,
                 true, &status);
  if (U_FAILURE(status)) return base::sanitize_utf8(body);
  const auto units = static_cast<int32_t>(target - reinterpret_cast<UChar*>(utf16.data()));
  std::string out(static_cast<std::size_t>(units) * 3, '\0');
  int32_t written = 0;
  int32_t substitutions = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written,
                     reinterpret_cast<const UChar*>(utf16.data()), units, 0xFFFD, &substitutions,
                     &status);
  if (U_FAILURE(status)) return base::sanitize_utf8(body);
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace

std::string decode_body_text(std::string_view body, std::string_view content_type) {
  Encoding encoding = encoding_for(content_type);
  // A byte-order mark names the encoding whatever the label says.
  if (body.starts_with("\xEF\xBB\xBF")) {
    encoding = kUtf8;
    body.remove_prefix(3);
  } else if (body.starts_with("\xFE\xFF")) {
    encoding = kUtf16Be;
    body.remove_prefix(2);
  } else if (body.starts_with("\xFF\xFE")) {
    encoding = kUtf16Le;
    body.remove_prefix(2);
  }
  std::string text;
  switch (encoding.decoder) {
    case Decoder::Utf8:
      text = base::is_valid_utf8(body) ? std::string(body) : base::sanitize_utf8(body);
      break;
    case Decoder::SingleByte:
      text = decode_single_byte(body, *encoding.high);
      break;
    case Decoder::Icu:
      text = decode_icu(body, encoding.icu_name);
      break;
    case Decoder::UserDefined:
      text = decode_user_defined(body);
      break;
    case Decoder::Replacement:
      text = body.empty() ? std::string() : std::string(kReplacement);
      break;
  }
  replace_nul(text);
  return text;
}

}  // namespace tavrix::web
