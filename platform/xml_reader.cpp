#include "platform/xml_reader.h"

#include <expat.h>

#include <algorithm>
#include <memory>
#include <string>

namespace kelvane {
namespace {

struct ParserFree {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};
using ParserPtr = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree>;

std::string_view local_name(const XML_Char* name) {
  std::string_view full(name);
  auto colon = full.find(':');
  return colon == std::string_view::npos ? full : full.substr(colon + 1);
}

bool is_xml_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Session {
 public:
  Session(XML_Parser parser, XmlHandler& handler) : parser_(parser), handler_(handler) {
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &Session::on_start, &Session::on_end);
    XML_SetCharacterDataHandler(parser, &Session::on_characters);
    XML_SetCdataSectionHandler(parser, &Session::on_cdata_start, &Session::on_cdata_end);
  }

  bool stopped() const { return stopped_; }

  // After a well-formedness error: the text waiting for the markup after it is delivered when that
  // markup had begun (the byte after the text is "<"), so a value read in full before a malformed tag
  // stays. Text the error cut short (an "&" or a forbidden byte inside it) is not delivered.
  void finish_malformed(std::string_view document) {
    if (!in_cdata_ && text_end_ < document.size() && document[text_end_] == '<') flush_text();
  }

 private:
  static Session& self(void* data) { return *static_cast<Session*>(data); }

  // Calls the handler unless reading was already stopped; a false answer stops the parser.
  template <typename Call>
  void deliver(Call&& call) {
    if (stopped_) return;
    if (!call()) {
      stopped_ = true;
      XML_StopParser(parser_, XML_FALSE);
    }
  }

  void flush_text() {
    if (text_.empty()) return;
    const bool whitespace_only = std::all_of(text_.begin(), text_.end(), is_xml_whitespace);
    if (!whitespace_only) deliver([&] { return handler_.text(text_); });
    text_.clear();
  }

  static void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char**) {
    Session& s = self(data);
    s.flush_text();
    s.deliver([&] { return s.handler_.start_element(local_name(name)); });
  }

  static void XMLCALL on_end(void* data, const XML_Char* name) {
    Session& s = self(data);
    s.flush_text();
    s.deliver([&] { return s.handler_.end_element(local_name(name)); });
  }

  static void XMLCALL on_characters(void* data, const XML_Char* chars, int length) {
    Session& s = self(data);
    (s.in_cdata_ ? s.cdata_ : s.text_).append(chars, static_cast<std::size_t>(length));
    // Where this chunk ends in the document: a reference such as "&amp;" gives fewer characters than
    // its source bytes, so the position comes from the parser, not from the text's length.
    if (!s.in_cdata_) {
      s.text_end_ = static_cast<std::size_t>(XML_GetCurrentByteIndex(s.parser_)) +
                    static_cast<std::size_t>(XML_GetCurrentByteCount(s.parser_));
    }
  }

  static void XMLCALL on_cdata_start(void* data) {
    Session& s = self(data);
    s.flush_text();
    s.in_cdata_ = true;
    s.cdata_.clear();
  }

  static void XMLCALL on_cdata_end(void* data) {
    Session& s = self(data);
    s.in_cdata_ = false;
    s.deliver([&] { return s.handler_.cdata(s.cdata_); });
    s.cdata_.clear();
  }

  XML_Parser parser_;
  XmlHandler& handler_;
  std::string text_;
  std::size_t text_end_ = 0;  // document offset just past the source of `text_`
  std::string cdata_;
  bool in_cdata_ = false;
  bool stopped_ = false;
};

}  // namespace

XmlOutcome read_xml(std::string_view document, XmlHandler& handler) {
  ParserPtr parser(XML_ParserCreate("UTF-8"));
  if (!parser) return XmlOutcome::Malformed;  // out of memory: nothing could be read
  Session session(parser.get(), handler);

  // XML_Parse takes an int length; feed large documents in slices.
  constexpr std::size_t kSlice = 1 << 20;
  std::size_t offset = 0;
  do {
    const std::size_t n = std::min(kSlice, document.size() - offset);
    const bool last = offset + n == document.size();
    const XML_Status status = XML_Parse(parser.get(), document.data() + offset, static_cast<int>(n), last);
    if (session.stopped()) return XmlOutcome::Stopped;
    if (status != XML_STATUS_OK) {
      session.finish_malformed(document);
      return session.stopped() ? XmlOutcome::Stopped : XmlOutcome::Malformed;
    }
    offset += n;
  } while (offset < document.size());
  return XmlOutcome::Complete;
}

}  // namespace kelvane
