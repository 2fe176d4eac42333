#pragma once
// A streaming XML reader (expat) that hands out a simplified event stream:
//   - element starts and ends with the element's local name (any "prefix:" is dropped; namespaces are
//     not processed, so an undeclared prefix is no error), attributes are not reported;
//   - text: all character data between two pieces of markup, delivered as ONE piece (expat splits it
//     into arbitrary chunks; they are joined here), entity and character references expanded, nothing
//     trimmed; a piece that is only XML whitespace (space, tab, CR, LF) is not reported;
//   - each CDATA section as a piece of its own, even when it is empty or only whitespace.
// Comments and processing instructions are skipped without splitting the text around them.
//
// The input must be UTF-8; an encoding declared in the document is overridden. Entity expansion is
// bounded by expat's amplification limits; external entities are never loaded.
//
// Thread: synchronous; the handler is called on the caller's thread.

#include <string_view>

namespace kelvane {

class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  // Each returns false to stop reading at once.
  virtual bool start_element(std::string_view local_name) = 0;
  virtual bool end_element(std::string_view local_name) = 0;
  virtual bool text(std::string_view piece) = 0;
  virtual bool cdata(std::string_view piece) = 0;
};

enum class XmlOutcome {
  Complete,   // the whole document was read
  Stopped,    // a handler returned false
  Malformed,  // the document is not well-formed; events up to the fault were delivered, text included
              // when the markup after it had begun (a text the fault cut short is not delivered)
};

XmlOutcome read_xml(std::string_view document, XmlHandler& handler);

}  // namespace kelvane
