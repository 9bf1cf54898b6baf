/*
 * Maps file extensions to content types without regard to ASCII letter case. The rows group
 * extensions by type; on first use they are split into a hash table with one entry per extension,
 * which is then shared by lookups and by the measuring function. Keys and values are views into
 * string literals, so the table copies no text and its results stay valid for the whole run. The
 * hash and the equality must fold letters alike, or lookups would miss entries that are there.
 */
#include "server/content_types.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

#include "server/lopak_to.hpp"

namespace lopak {
namespace {

// One content type and all of its extensions, separated by blanks, in their stored letter case.
struct ContentTypeRow {
  std::string_view content_type;
  // Each extension carries its leading dot, and exactly one blank stands between two of them. A
  // doubled blank would put an empty key into the table.
  std::string_view extensions;
};

// When adding a row, keep the extensions ASCII and unique across all rows, ignoring letter case:
// ".AAC" and ".aac" are one key, and the row that comes first would win. Otherwise the order of
// the rows has no effect on lookups.
constexpr ContentTypeRow kContentTypeRows[] = {
    {"text/h323", ".323"},
    {"video/3gpp2", ".3g2 .3gp2"},
    {"video/3gpp", ".3gp .3gpp"},
    {"application/x-7z-compressed", ".7z"},
    {"audio/audible", ".aa"},
    {"audio/aac", ".AAC .ADTS"},
    {"audio/vnd.audible.aax", ".aax"},
    {"audio/ac3", ".ac3"},
    {"text/xml",
     ".AddIn .disco .dtd .dtsConfig .mno .SSISDeploymentManifest .vml .vsct .vsixlangpack "
     ".vsixmanifest .vssettings .vstemplate .wsdl .xml .xrm-ms .xsd .xsf .xsl .xslt"},
    {"audio/vnd.dlna.adts", ".ADT"},
    {"application/postscript", ".ai"},
    {"audio/aiff", ".aif .aifc .aiff .cdda"},
    {"application/mpeg", ".amc"},
    {"application/annodex", ".anx"},
    {"image/apng", ".apng"},
    {"image/x-jg", ".art"},
    {"application/xml",
     ".asa .asax .ascx .ashx .asmx .aspx .config .coverage .datasource .dgml .filters "
     ".generictest .hxa .hxc .hxe .hxf .hxk .hxv .loadtest .mtx .orderedtest .psess .rdlc .resx "
     ".ruleset .settings .sitemap .skin .snippet .svc .testrunconfig .testsettings .trx .vcproj "
     ".vcxproj .vscontent .vsmdi .webtest .wiq .xmta .xsc .xss"},
    {"video/x-ms-asf", ".asf .asr .asx .nsc"},
    {"text/plain",
     ".asm .bas .c .cc .cd .cfg .cmd .cnf .cpp .cs .csdproj .csproj .cxx .dbproj .def .dsw .h "
     ".hpp .hxx .i .idl .inc .ini .inl .ipproj .jsxbin .log .lst .mak .map .mk .odh .odl .pkgdef "
     ".pkgundef .rc .rc2 .rct .reg .rgs .s .scr .sln .sol .sor .srf .tlh .tli .txt .user .vb "
     ".vbdproj .vbproj .vcs .vddproj .vdp .vdproj .vspscc .vsscc .vssscc .xdr .XOML"},
    {"application/atom+xml", ".atom"},
    {"audio/basic", ".au .snd"},
    {"image/avci", ".avci"},
    {"image/avcs", ".avcs"},
    {"video/x-msvideo", ".avi"},
    {"image/avif", ".avif"},
    {"image/avif-sequence", ".avifs"},
    {"audio/annodex", ".axa"},
    {"application/olescript", ".axs"},
    {"video/annodex", ".axv"},
    {"application/x-bcpio", ".bcpio"},
    {"image/bmp", ".bmp .dib"},
    {"audio/x-caf", ".caf"},
    {"application/x-cdf", ".cdf"},
    {"application/x-x509-ca-cert", ".cer .crt .der"},
    {"image/x-cmx", ".cmx"},
    {"image/cis-cod", ".cod"},
    {"text/x-ms-contact", ".contact"},
    {"application/x-cpio", ".cpio"},
    {"application/x-mscardfile", ".crd"},
    {"application/pkix-crl", ".crl"},
    {"application/x-csh", ".csh"},
    {"text/css", ".css"},
    {"text/csv", ".csv"},
    {"application/x-czx", ".czx"},
    {"application/x-director", ".dcr"},
    {"video/x-dv", ".dif .dv"},
    {"video/divx", ".divx"},
    {"text/dlm", ".dlm"},
    {"drawing/x-dwf", ".dwf"},
    {"message/rfc822", ".eml .mht .mhtml .nws"},
    {"image/emf", ".emf"},
    {"text/x-setext", ".etx"},
    {"video/mp4", ".f4v .mp4 .mp4v"},
    {"application/vnd.fdf", ".fdf"},
    {"application/fractals", ".fif"},
    {"audio/flac", ".flac"},
    {"x-world/x-vrml", ".flr .wrl .wrz .xaf .xof"},
    {"video/x-flv", ".flv"},
    {"application/fsharp-script", ".fsscript .fsx"},
    {"application/geo+json", ".geojson"},
    {"image/gif", ".gif"},
    {"application/gpx+xml", ".gpx"},
    {"text/x-ms-group", ".group"},
    {"audio/x-gsm", ".gsm"},
    {"application/x-gtar", ".gtar"},
    {"application/x-gzip", ".gz"},
    {"text/x-hdml", ".hdml"},
    {"image/heic", ".heic"},
    {"image/heic-sequence", ".heics"},
    {"image/heif", ".heif"},
    {"image/heif-sequence", ".heifs"},
    {"text/x-component", ".htc"},
    {"text/html", ".htm .html .hxt .shtml"},
    {"text/webviewhtml", ".htt"},
    {"text/calendar", ".ical .icalendar .ics .ifb"},
    {"image/x-icon", ".ico"},
    {"image/ief", ".ief"},
    {"text/x-ms-iqy", ".iqy"},
    {"video/x-ivf", ".IVF"},
    {"image/pjpeg", ".jfif"},
    {"image/jpeg", ".jpe .jpeg .jpg"},
    {"application/javascript", ".js"},
    {"application/json", ".json"},
    {"text/jscript", ".jsx"},
    {"video/x-la-asf", ".lsf .lsx"},
    {"video/mpeg", ".m1v .m2v .mod .mp2 .mp2v .mpa .mpe .mpeg .mpg .mpv2 .vbk"},
    {"video/vnd.dlna.mpeg-tts", ".m2t .m2ts .mts .ts .tts"},
    {"audio/x-mpegurl", ".m3u .m3u8"},
    {"audio/m4a", ".m4a"},
    {"audio/m4b", ".m4b"},
    {"audio/m4p", ".m4p"},
    {"audio/x-m4r", ".m4r"},
    {"video/x-m4v", ".m4v"},
    {"image/x-macpaint", ".mac .pnt .pntg"},
    {"audio/mid", ".mid .midi .rmi"},
    {"video/x-matroska-3d", ".mk3d"},
    {"audio/x-matroska", ".mka"},
    {"video/x-matroska", ".mkv"},
    {"video/quicktime", ".mov .mqv .qt"},
    {"video/x-sgi-movie", ".movie"},
    {"audio/mpeg", ".mp3"},
    {"audio/ogg", ".oga .ogg .opus .spx"},
    {"video/ogg", ".ogv"},
    {"application/opensearchdescription+xml", ".osdx"},
    {"application/font-sfnt", ".otf"},
    {"application/oxps", ".oxps"},
    {"application/vnd.openofficeorg.extension", ".oxt"},
    {"application/pkcs10", ".p10"},
    {"application/x-pkcs12", ".p12 .pfx"},
    {"application/x-pkcs7-certificates", ".p7b"},
    {"application/pkcs7-mime", ".p7c .p7m"},
    {"application/x-pkcs7-certreqresp", ".p7r"},
    {"application/pkcs7-signature", ".p7s"},
    {"image/x-portable-bitmap", ".pbm"},
    {"application/x-podcast", ".pcast"},
    {"image/pict", ".pct .pic .pict"},
    {"application/pdf", ".pdf"},
    {"image/x-portable-graymap", ".pgm"},
    {"audio/scpls", ".pls"},
    {"image/png", ".png .pnz"},
    {"image/x-portable-anymap", ".pnm"},
    {"image/x-portable-pixmap", ".ppm"},
    {"text/x-html-insertion", ".qht .qhtm"},
    {"image/x-quicktime", ".qti .qtif"},
    {"audio/x-pn-realaudio", ".ra .ram"},
    {"image/x-cmu-raster", ".ras"},
    {"image/vnd.rn-realflash", ".rf"},
    {"image/x-rgb", ".rgb"},
    {"audio/x-pn-realaudio-plugin", ".rpm"},
    {"text/x-ms-rqy", ".rqy"},
    {"application/rtf", ".rtf"},
    {"text/richtext", ".rtx"},
    {"text/scriptlet", ".sct .wsc"},
    {"audio/x-sd2", ".sd2"},
    {"text/sgml", ".sgml"},
    {"audio/x-smd", ".smd .smx .smz"},
    {"application/sql", ".sql"},
    {"application/x-sv4cpio", ".sv4cpio"},
    {"application/x-sv4crc", ".sv4crc"},
    {"image/svg+xml", ".svg"},
    {"image/tiff", ".tif .tiff"},
    {"application/x-troff", ".tr"},
    {"text/tab-separated-values", ".tsv"},
    {"text/iuls", ".uls"},
    {"text/vbscript", ".vbs"},
    {"text/x-vcard", ".vcf"},
    {"text/vtt", ".vtt"},
    {"application/wasm", ".wasm"},
    {"audio/wav", ".wav .wave"},
    {"audio/x-ms-wax", ".wax"},
    {"image/vnd.wap.wbmp", ".wbmp"},
    {"image/vnd.ms-photo", ".wdp"},
    {"video/webm", ".webm"},
    {"image/webp", ".webp"},
    {"video/x-ms-wm", ".wm"},
    {"audio/x-ms-wma", ".wma"},
    {"text/vnd.wap.wml", ".wml"},
    {"text/vnd.wap.wmlscript", ".wmls"},
    {"video/x-ms-wmp", ".wmp"},
    {"video/x-ms-wmv", ".wmv"},
    {"video/x-ms-wmx", ".wmx"},
    {"application/x-ms-wmz", ".wmz"},
    {"application/font-woff", ".woff"},
    {"application/font-woff2", ".woff2"},
    {"video/x-ms-wvx", ".wvx"},
    {"application/xaml+xml", ".xaml"},
    {"image/x-xbitmap", ".xbm"},
    {"application/xhtml+xml", ".xht .xhtml"},
    {"image/x-xpixmap", ".xpm"},
    {"application/vnd.ms-xpsdocument", ".xps"},
    {"application/zip", ".zip"},
};

// Works on plain character ranges, so the result does not depend on the locale, and negative char
// values are simply passed through, where std::tolower would need a cast first.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Hash and equality fold ASCII letters only. Every key is ASCII, so a text holding any other byte
// can never compare equal to one, whatever that byte would fold to elsewhere.
struct FoldedHash {
  // Folds before hashing so that ".PNG" and ".png" get the same hash. The map compares keys only
  // within a bucket, so without this FoldedEqual might never be asked about the matching entry.
  std::size_t operator()(std::string_view text) const {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (char c : text) {
      // The cast matters where char is signed: byte 0xE9 would otherwise be sign-extended and flip
      // all the upper bits of the hash, giving different values on different platforms.
      hash ^= static_cast<unsigned char>(LowerAscii(c));
      // The product wraps modulo 2 to the 64th, which is well defined for unsigned types.
      hash *= 1099511628211ull;
    }
    // Where size_t has 32 bits this drops the upper half; equal keys still get equal hashes.
    return static_cast<std::size_t>(hash);
  }
};

struct FoldedEqual {
  bool operator()(std::string_view a, std::string_view b) const {
    // Also keeps b[i] in bounds below, since the loop runs over the length of a alone.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    }
    return true;
  }
};

using ContentTypeTable =
    std::unordered_map<std::string_view, std::string_view, FoldedHash, FoldedEqual>;

// Splits each row at its blanks. For ".bmp .dib" the first pass finds the blank at index 4, stores
// ".bmp" and leaves ".dib"; the second finds none, stores ".dib" and ends the loop. Keys keep
// their written letter case, as the folding happens in the hash and the comparison.
ContentTypeTable BuildContentTypeTable() {
  ContentTypeTable table;
  for (const ContentTypeRow& row : kContentTypeRows) {
    std::string_view rest = row.extensions;
    while (!rest.empty()) {
      std::size_t blank = rest.find(' ');
      // Leaves an existing entry alone, so the first row to name an extension decides its type.
      // With no blank left, substr takes the whole rest.
      table.emplace(rest.substr(0, blank), row.content_type);
      // The check for npos is needed to end the loop: npos + 1 wraps to 0, and substr(0) would
      // return the same text again and again.
      rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    }
  }
  return table;
}

// Built in full by the first caller while any others wait; never written afterwards, so readers
// need no lock.
const ContentTypeTable& Table() {
  // The language guarantees that a local static is initialized once, even with several threads
  // arriving together. If building throws, for instance for lack of memory, the next call tries
  // again.
  static const ContentTypeTable table = BuildContentTypeTable();
  return table;
}

}  // namespace

// Expects the leading dot, as the keys have it: ".PNG" finds "image/png", while "png" finds
// nothing. An unknown extension gives nullopt, which leaves the choice of a fallback to the
// caller. The lookup takes no lock and copies no text, and the returned view may be kept, as it
// points into a string literal.
std::optional<std::string_view> LopakTo::LookUpContentType(std::string_view extension) {
  const ContentTypeTable& table = Table();
  auto found = table.find(extension);
  if (found == table.end()) return std::nullopt;
  return found->second;
}

// Walks the finished table rather than the rows, so an extension listed twice would count once.
ContentTypeTableSize MeasureContentTypeTable() {
  const ContentTypeTable& table = Table();
  std::set<std::string_view> content_types;
  // The set compares the text and not the address, so a type spread over several rows still counts
  // as one. The row for ".jpe .jpeg .jpg" adds three extensions but a single type.
  for (const auto& entry : table) content_types.insert(entry.second);
  // The values must follow the order of the struct's fields; both are size_t, so swapping them
  // would compile without complaint.
  return {table.size(), content_types.size()};
}

}  // namespace lopak
