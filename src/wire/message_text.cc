// Formatting of channel messages for debug log lines.
#include "wire/message_text.h"

#include <optional>

#include <spdlog/fmt/fmt.h>

#include "wire/peer_protocol.h"

namespace karvelo::wire {
namespace {

// Appends ", name: value" (or "name: value" first) for a set field.
class Fields {
 public:
  // The opening parenthesis is added here and closed only by done(), so a type with no set fields
  // still reads "Close()".
  explicit Fields(const char* type) : text_(type) { text_ += '('; }

  template <typename T>
  Fields& add(const char* name, const T& value) {
    separate();
    text_ += fmt::format("{}: {}", name, value);
    return *this;
  }
  // Partial ordering prefers this overload for optionals. An empty one leaves the text and first_
  // untouched, so no stray ", " appears; a set one is unwrapped and goes to the plain overload.
  template <typename T>
  Fields& add(const char* name, const std::optional<T>& value) {
    if (value) add(name, *value);
    return *this;
  }
  Fields& length(const char* name, std::size_t size) {
    separate();
    text_ += fmt::format("{} <{}>", name, size);
    return *this;
  }
  // Absent and empty bytes both print as "<0>". A caller that wants an absent field left out has
  // to test it first, as the Have overload does.
  Fields& length(const char* name, const std::optional<Bytes>& bytes) {
    return length(name, bytes ? bytes->size() : 0);
  }
  std::string done() { return text_ + ')'; }

 private:
  // Must run before each field's text: it adds ", " for all but the first field, then clears
  // first_.
  void separate() {
    if (!first_) text_ += ", ";
    first_ = false;
  }
  std::string text_;
  bool first_ = true;
};

// Takes an lvalue, so callers need a named Fields; the returned reference is to that same object
// and lets the chain continue. With start 8 and length 2 it adds "start: 8, length: 2".
template <typename Range>
Fields& range_fields(Fields& fields, const Range& message) {
  return fields.add("start", message.start).add("length", message.length);
}

// std::visit picks the overload by the alternative held and needs a match for each one, so a new
// message type without an overload here fails to compile.
struct Describe {
  std::string operator()(const Open& m) const {
    return Fields("Open")
        .add("discovery_key", short_key(m.discovery_key))
        .length("capability", m.capability)
        .done();
  }
  std::string operator()(const Options& m) const {
    return Fields("Options")
        .add("extensions", fmt::format("[{}]", fmt::join(m.extensions, ", ")))
        .add("ack", m.ack)
        .done();
  }
  std::string operator()(const Status& m) const {
    return Fields("Status")
        .add("uploading", m.uploading)
        .add("downloading", m.downloading)
        .done();
  }
  std::string operator()(const Have& m) const {
    Fields fields("Have");
    range_fields(fields, m);
    if (m.bitfield) fields.length("bitfield", m.bitfield);
    return fields.add("ack", m.ack).done();
  }
  std::string operator()(const Unhave& m) const {
    Fields fields("Unhave");
    return range_fields(fields, m).done();
  }
  std::string operator()(const Want& m) const {
    Fields fields("Want");
    return range_fields(fields, m).done();
  }
  std::string operator()(const Unwant& m) const {
    Fields fields("Unwant");
    return range_fields(fields, m).done();
  }
  std::string operator()(const Request& m) const {
    return Fields("Request")
        .add("index", m.index)
        .add("bytes", m.bytes)
        .add("hash", m.hash)
        .add("nodes", m.nodes)
        .done();
  }
  std::string operator()(const Cancel& m) const {
    return Fields("Cancel")
        .add("index", m.index)
        .add("bytes", m.bytes)
        .add("hash", m.hash)
        .done();
  }
  std::string operator()(const Data& m) const {
    // Payload and signature appear as sizes and nodes as a count, which keeps the line short
    // however large the block is.
    return Fields("Data")
        .add("index", m.index)
        .length("value", m.value)
        .length("signature", m.signature)
        .add("nodes", m.nodes.size())
        .done();
  }
  std::string operator()(const Close& m) const {
    Fields fields("Close");
    // short_key gets the key itself, so the optional is tested before it is dereferenced.
    if (m.discovery_key) {
      fields.add("discovery_key", short_key(*m.discovery_key));
    }
    return fields.done();
  }
  std::string operator()(const Extension& m) const {
    return Fields("Extension")
        .add("id", m.id)
        .length("message", m.message.size())
        .done();
  }
};

}  // namespace

std::string message_text(const Message& message) {
  return std::visit(Describe{}, message);
}

}  // namespace karvelo::wire
