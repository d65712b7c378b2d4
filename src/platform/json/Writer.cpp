/*
 * Builds JSON text by appending to out_, placing commas and line breaks itself. Values and names
 * alike pass through BeforeValue, which decides from afterName_ and from hasItems_, one flag per
 * open container. Callers supply the order: a name before each value in an object, and an End for
 * each Start.
 */
#include "platform/json/Writer.h"

#include <charconv>

#include "platform/io/Guid.h"
#include "platform/json/DateTime.h"
#include "platform/json/Escape.h"

namespace platform::json {

void Writer::NewLine(std::size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

void Writer::BeforeValue() {
  // A value right after its name needs no separator, because the name already placed the comma.
  if (afterName_) {
    afterName_ = false;
    return;
  }
  if (hasItems_.empty()) return;
  if (hasItems_.back()) out_ += ',';
  hasItems_.back() = true;
  if (layout_ == Layout::Indented) NewLine(hasItems_.size());
}

void Writer::Start(char open) {
  // Must precede the push, so that the comma is decided by the enclosing container.
  BeforeValue();
  out_ += open;
  hasItems_.push_back(false);
}

void Writer::End(char close) {
  const bool hadItems = !hasItems_.empty() && hasItems_.back();
  if (!hasItems_.empty()) hasItems_.pop_back();
  // Popping first puts the closing bracket at the parent's indent; an empty container stays on one
  // line.
  if (hadItems && layout_ == Layout::Indented) NewLine(hasItems_.size());
  out_ += close;
}

void Writer::StartObject() { Start('{'); }
void Writer::EndObject() { End('}'); }
void Writer::StartArray() { Start('['); }
void Writer::EndArray() { End(']'); }

void Writer::Name(std::string_view name) {
  BeforeValue();
  AppendQuoted(out_, name);
  out_ += layout_ == Layout::Indented ? ": " : ":";
  afterName_ = true;
}

void Writer::QuotedName(std::string_view quoted) {
  BeforeValue();
  out_ += quoted;
  out_ += layout_ == Layout::Indented ? ": " : ":";
  afterName_ = true;
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
}

void Writer::Int(std::int64_t value) {
  BeforeValue();
  // The longest int64 text, "-9223372036854775808", has 20 characters, so the buffer suffices.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}

void Writer::UInt(std::uint64_t value) {
  BeforeValue();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}

void Writer::String(std::string_view utf8) {
  BeforeValue();
  AppendQuoted(out_, utf8);
}

void Writer::Guid(const platform::io::Guid& value) {
  BeforeValue();
  out_ += '"';
  out_ += value.ToString();
  out_ += '"';
}

void Writer::DateTime(const json::DateTime& value) {
  BeforeValue();
  out_ += '"';
  AppendIso(out_, value);
  out_ += '"';
}

void Writer::DateTimeOffset(const json::DateTimeOffset& value) {
  BeforeValue();
  out_ += '"';
  AppendIso(out_, value);
  out_ += '"';
}

}  // namespace platform::json
