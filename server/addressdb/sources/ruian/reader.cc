// The streaming reader of the exchange-format document (libxml2's
// xmlTextReader).
#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <mutex>
#include <optional>
#include <string>

#include "lib/format.h"
#include "lib/text.h"
#include "server/addressdb/sources/ruian/ruian.h"

namespace kestova::addressdb::ruian {

namespace {

std::string_view View(const xmlChar* s) {
  return s != nullptr ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

// The field of `r` that an element of this local name fills, or null.
std::string* Field(ruianAddress& r, std::string_view name) {
  if (name == "OkresNazev") return &r.OkresNazev;
  if (name == "ObecNazev") return &r.ObecNazev;
  if (name == "CastObceNazev") return &r.CastObceNazev;
  if (name == "UliceNazev") return &r.UliceNazev;
  if (name == "CisloDomovni") return &r.CisloDomovni;
  if (name == "CisloOrientacni") return &r.CisloOrientacni;
  if (name == "CisloOrientacniPismeno") return &r.CisloOrientacniPismeno;
  if (name == "PostaKod") return &r.PostaKod;
  if (name == "AdresniMistoKod") return &r.AdresniMistoKod;
  return nullptr;
}

bool IsUTF8(std::string_view name) { return lib::EqualFoldAscii(name, "UTF-8") || lib::EqualFoldAscii(name, "UTF8"); }

}  // namespace

struct AddressReader::Impl {
  ByteSource in;
  xmlTextReaderPtr reader = nullptr;
  std::optional<lib::Error> inputError;  // the source's failure
  std::string parseError;                // the first error the parser reported
  bool encodingChecked = false;
  bool done = false;
  std::optional<ruianAddress> open;  // the address point being read

  static int Read(void* self, char* buf, int len) {
    auto* impl = static_cast<Impl*>(self);
    auto got = impl->in(buf, static_cast<std::size_t>(len));
    if (!got.ok()) {
      impl->inputError = got.error();
      return -1;
    }
    return static_cast<int>(*got);
  }
  static int Close(void*) { return 0; }
  static void OnError(void* self, xmlErrorPtr err) {
    auto* impl = static_cast<Impl*>(self);
    if (err == nullptr || err->level < XML_ERR_ERROR || !impl->parseError.empty()) return;
    std::string text = err->message != nullptr ? err->message : "malformed document";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    impl->parseError = lib::Sprintf("line %d: %s", err->line, text);
  }

  lib::Error Failure() const {
    if (inputError) return *inputError;
    if (!parseError.empty()) return lib::Error(parseError);
    return lib::Error("malformed document");
  }

  // One step of the reader: true on a node, false at the end.
  lib::Result<bool> Step() {
    const int rc = xmlTextReaderRead(reader);
    if (rc < 0 || inputError || !parseError.empty()) return Failure();
    if (!encodingChecked) {
      if (rc == 1 || rc == 0) {
        encodingChecked = true;
        if (std::string_view enc = View(xmlTextReaderConstEncoding(reader)); !enc.empty() && !IsUTF8(enc)) {
          return lib::Errorf("unsupported encoding %s", std::string(enc));
        }
      }
    }
    return rc == 1;
  }

  bool InNamespace() const { return View(xmlTextReaderConstNamespaceUri(reader)) == kNamespace; }

  // The element's own text (not that of elements inside it), the reader
  // left on its end.
  lib::Result<std::string> OwnText() {
    std::string text;
    if (xmlTextReaderIsEmptyElement(reader) == 1) return text;
    const int depth = xmlTextReaderDepth(reader);
    for (;;) {
      auto more = Step();
      if (!more.ok()) return more.error();
      if (!*more) return lib::Error("unexpected end of document");
      const int type = xmlTextReaderNodeType(reader);
      const int d = xmlTextReaderDepth(reader);
      if (type == XML_READER_TYPE_END_ELEMENT && d == depth) return text;
      if (d != depth + 1) continue;
      if (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA || type == XML_READER_TYPE_WHITESPACE ||
          type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE) {
        text.append(View(xmlTextReaderConstValue(reader)));
      }
    }
  }
};

AddressReader::AddressReader(ByteSource in) : impl_(std::make_unique<Impl>()) {
  // The parser's global state is set up once, before any thread uses it.
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
  impl_->in = std::move(in);
  // Entities of a document type stay references and nothing is fetched:
  // no XML_PARSE_NOENT, no XML_PARSE_DTDLOAD.
  impl_->reader = xmlReaderForIO(&Impl::Read, &Impl::Close, impl_.get(), nullptr, nullptr,
                                 XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (impl_->reader != nullptr) xmlTextReaderSetStructuredErrorHandler(impl_->reader, &Impl::OnError, impl_.get());
}

AddressReader::~AddressReader() {
  if (impl_->reader != nullptr) xmlFreeTextReader(impl_->reader);
}

lib::Result<bool> AddressReader::Next(ruianAddress& out) {
  Impl& m = *impl_;
  if (m.reader == nullptr) return lib::Error("failed to create XML reader");
  while (!m.done) {
    auto more = m.Step();
    if (!more.ok()) return more.error();
    if (!*more) {
      m.done = true;
      break;
    }
    const int type = xmlTextReaderNodeType(m.reader);
    if (type != XML_READER_TYPE_ELEMENT && type != XML_READER_TYPE_END_ELEMENT) continue;
    if (!m.InNamespace()) continue;
    const std::string_view name = View(xmlTextReaderConstLocalName(m.reader));
    if (type == XML_READER_TYPE_ELEMENT) {
      if (name == "Adresa") {
        m.open.emplace();
        if (xmlTextReaderIsEmptyElement(m.reader) == 1) {  // <Adresa/> opens and ends at once
          out = std::move(*m.open);
          m.open.reset();
          return true;
        }
        continue;
      }
      if (!m.open) continue;
      if (std::string* field = Field(*m.open, name)) {
        auto text = m.OwnText();
        if (!text.ok()) return text.error();  // only the document itself fails here
        *field = std::move(*text);
      }
      continue;
    }
    if (name == "Adresa" && m.open) {
      out = std::move(*m.open);
      m.open.reset();
      return true;
    }
  }
  // libxml2 reports a truncated document as an end with an error.
  if (m.inputError || !m.parseError.empty()) return m.Failure();
  return false;
}

}  // namespace kestova::addressdb::ruian
