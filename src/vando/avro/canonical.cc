/*
 * Writes a schema as canonical JSON text by walking it recursively and appending to one string.
 * The walk shares a set of the full names already defined, so the first definition of a name is
 * written out and a later one shrinks to the name. The output therefore depends on the order of
 * the walk: record fields and union branches are visited in their stored order.
 */
#include "vando/avro/canonical.h"

#include <fmt/format.h>

#include <set>
#include <string_view>

namespace vando::avro {

namespace {

void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

// Serves one output text: it appends to the caller's string, which must outlive it, and its record
// of names must not carry over to another schema.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void write(const Schema& schema) {
    const Name* name = schema.name();
    // A reference, or a name written once already: the full name.
    if (name && (schema.kind() == SchemaKind::Ref || written_.contains(name->fullname()))) {
      append_string(out_, name->fullname());
      return;
    }
    // Asked ahead of the switch, so that whatever yields a fixed schema is written with its name
    // and size and does not reach the default case. The doubled brace in the format is one literal
    // '}': size 16 ends the object as ,"size":16}.
    if (const FixedSchema* f = schema.fixed()) {
      begin_named(f->name, "fixed");
      fmt::format_to(std::back_inserter(out_), ",\"size\":{}}}", f->size);
      return;
    }
    switch (schema.kind()) {
      case SchemaKind::Array:
        out_.append("{\"type\":\"array\",\"items\":");
        write(schema.get_if<ArraySchema>()->items());
        out_.push_back('}');
        return;
      case SchemaKind::Map:
        out_.append("{\"type\":\"map\",\"values\":");
        write(schema.get_if<MapSchema>()->values());
        out_.push_back('}');
        return;
      case SchemaKind::Union: {
        out_.push_back('[');
        bool first = true;
        for (const Schema& b : schema.get_if<UnionSchema>()->branches()) {
          if (!first) out_.push_back(',');
          first = false;
          write(b);
        }
        out_.push_back(']');
        return;
      }
      case SchemaKind::Record: {
        const RecordSchema& r = *schema.get_if<RecordSchema>();
        begin_named(r.name, "record");
        out_.append(",\"fields\":[");
        bool first = true;
        for (const RecordField& f : r.fields) {
          if (!first) out_.push_back(',');
          first = false;
          out_.append("{\"name\":");
          append_string(out_, f.name);
          out_.append(",\"type\":");
          write(f.type);
          out_.push_back('}');
        }
        out_.append("]}");
        return;
      }
      case SchemaKind::Enum: {
        const EnumSchema& e = *schema.get_if<EnumSchema>();
        begin_named(e.name, "enum");
        out_.append(",\"symbols\":[");
        bool first = true;
        for (const std::string& s : e.symbols) {
          if (!first) out_.push_back(',');
          first = false;
          append_string(out_, s);
        }
        out_.append("]}");
        return;
      }
      default:
        // Primitives and logical types on them.
        append_string(out_, schema.avro_type());
        return;
    }
  }

 private:
  // Opens {"name":"full","type":"..." and records the name as written.
  void begin_named(const Name& name, std::string_view type) {
    // Recorded before the caller writes the fields, so that a record met again inside its own
    // fields comes out as its name instead of being opened a second time.
    written_.insert(name.fullname());
    out_.append("{\"name\":");
    append_string(out_, name.fullname());
    out_.append(",\"type\":");
    append_string(out_, type);
  }

  std::string& out_;
  std::set<std::string, std::less<>> written_;
};

}  // namespace

std::string canonical_form(const Schema& schema) {
  std::string out;
  Writer(out).write(schema);
  return out;
}

}  // namespace vando::avro
