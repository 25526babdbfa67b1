// Typed reader of manifest.json and bindings.json over the nlohmann DOM.
//
// nlohmann's object keeps one value per key and no positions, so the DOM is built here
// from the parser's events: a key given again moves its earlier value aside, kept with
// the object it came from. The typed reader then refuses a repeated field of a record,
// still reads every entry of a repeated surface id, names the path of a value it cannot
// take, and never lets nlohmann convert a number (its conversions wrap and truncate).
// Everything recorded hangs off the object it concerns, never off a path, so the cost
// stays linear in the size of the text however deep it nests.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "dmxshow/json.hpp"

namespace dmxshow {

namespace {

using nlohmann::json;

/// What the DOM cannot hold about one object: its keys that were given more than once.
struct Repeats {
  std::vector<std::string> keys;  // distinct, in the order they were first repeated
  /// Per repeated key, the values that a later one replaced, in the order given.
  std::map<std::string, std::vector<json>, std::less<>> earlier;
};

/// Repeats per object, by the address of the object's members. Replaced values are
/// kept until the read ends, so no address is reused while this is looked at.
using RepeatsByObject = std::unordered_map<const json::object_t*, Repeats>;

/// Builds the DOM from the parser's events, setting aside the values of repeated keys.
class DomBuilder final : public nlohmann::json_sax<json> {
 public:
  explicit DomBuilder(RepeatsByObject& repeats) : repeats_(repeats) {}

  bool null() override { return place(nullptr); }
  bool boolean(bool value) override { return place(value); }
  bool number_integer(number_integer_t value) override { return place(value); }
  bool number_unsigned(number_unsigned_t value) override { return place(value); }
  bool number_float(number_float_t value, const string_t&) override { return place(value); }
  bool string(string_t& value) override { return place(std::move(value)); }
  bool binary(binary_t& value) override { return place(std::move(value)); }

  bool start_object(std::size_t) override { return open(json::object()); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& key) override {
    auto& members = stack_.back()->get_ref<json::object_t&>();
    auto [slot, added] = members.try_emplace(key);
    if (!added) {
      Repeats& r = repeats_[&members];
      auto [earlier, first] = r.earlier.try_emplace(key);
      if (first) r.keys.push_back(key);
      earlier->second.push_back(std::move(slot->second));
      slot->second = nullptr;
    }
    member_ = &slot->second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

  json& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  /// Puts a value where the parser stands: the root, the next element, or the member
  /// whose key came last.
  json* put(json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    if (stack_.back()->is_array()) {
      auto& elements = stack_.back()->get_ref<json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  bool place(json value) {
    put(std::move(value));
    return true;
  }

  bool open(json container) {
    stack_.push_back(put(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  RepeatsByObject& repeats_;
  json root_;
  std::vector<json*> stack_;  // the open containers, innermost last
  json* member_ = nullptr;
  std::string error_;
};

/// Thrown inside the reader only; the entry points turn it into a JsonError.
struct ReadFailure {
  JsonError error;
};

/// How a JSON value reads in an error: "integer `5`", "string \"x\"", "map".
std::string unexpected(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case json::value_t::number_integer: {
      const std::int64_t i = v.get<std::int64_t>();
      return i == 0 ? std::string("integer `-0`") : "integer `" + std::to_string(i) + "`";
    }
    case json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case json::value_t::string:
      return "string \"" + v.get_ref<const std::string&>() + "\"";
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

/// The typed reader: walks the DOM with the path of the current value.
class Reader {
 public:
  explicit Reader(const RepeatsByObject& repeats) : repeats_(repeats) {}

  /// Enters a member or an element for the life of the scope.
  class Scope {
   public:
    Scope(Reader& r, const std::string& key) : r_(r) { r_.shown_.push_back({key, false}); }
    Scope(Reader& r, std::size_t index) : r_(r) {
      r_.shown_.push_back({"[" + std::to_string(index) + "]", true});
    }
    ~Scope() { r_.shown_.pop_back(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Reader& r_;
  };

  [[noreturn]] void fail(std::string what) const {
    // Every key but a leading one follows a dot, whatever it holds: an empty surface id
    // reads "surfaces..enabled", and an id that begins with "[" is not an index.
    std::string path;
    for (std::size_t i = 0; i < shown_.size(); ++i) {
      if (i != 0 && !shown_[i].index) path += '.';
      path += shown_[i].text;
    }
    throw ReadFailure{JsonError{std::move(what), std::move(path), 0, 0}};
  }

  [[noreturn]] void wrong_type(const json& v, std::string_view expected) const {
    fail("invalid type: " + unexpected(v) + ", expected " + std::string(expected));
  }

  /// The repeated keys of an object, or nullptr when it has none (or is no object).
  const Repeats* repeats(const json& v) const {
    if (!v.is_object()) return nullptr;
    auto it = repeats_.find(v.get_ptr<const json::object_t*>());
    return it == repeats_.end() ? nullptr : &it->second;
  }

  template <class U>
  U uint(const json& v, std::string_view width) {
    switch (v.type()) {
      case json::value_t::number_unsigned: {
        const std::uint64_t u = v.get<std::uint64_t>();
        if (u > std::numeric_limits<U>::max()) {
          fail("invalid value: integer `" + std::to_string(u) + "`, expected " + std::string(width));
        }
        return static_cast<U>(u);
      }
      case json::value_t::number_integer:
        fail("invalid value: " + unexpected(v) + ", expected " + std::string(width));
      default:
        wrong_type(v, width);
    }
  }

  double float64(const json& v) {
    switch (v.type()) {
      case json::value_t::number_unsigned:
        return static_cast<double>(v.get<std::uint64_t>());
      case json::value_t::number_integer: {
        const std::int64_t i = v.get<std::int64_t>();
        return i == 0 ? -0.0 : static_cast<double>(i);
      }
      case json::value_t::number_float: {
        const double d = v.get<double>();
        if (!std::isfinite(d)) fail("number out of range");
        return d;
      }
      default:
        wrong_type(v, "f64");
    }
  }

  std::string text(const json& v) {
    if (!v.is_string()) wrong_type(v, "a string");
    return v.get_ref<const std::string&>();
  }

  bool boolean(const json& v) {
    if (!v.is_boolean()) wrong_type(v, "a boolean");
    return v.get<bool>();
  }

  /// An enumeration value: "name" or {"name": null}; returns the index of the name.
  std::size_t variant(const json& v, std::string_view enum_name, std::span<const std::string_view> names) {
    const auto find = [&](const std::string& given) -> std::size_t {
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == given) return i;
      }
      std::string list;
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) list += i + 1 == names.size() ? " or " : ", ";
        list += "`" + std::string(names[i]) + "`";
      }
      fail("unknown variant `" + given + "`, expected " + list);
    };
    if (v.is_string()) return find(v.get_ref<const std::string&>());
    if (v.is_object()) {
      const bool repeated = repeats(v) != nullptr;
      if (v.size() != 1 || repeated) {
        fail("invalid length " + std::to_string(repeated ? 2 : v.size()) +
             ", expected a map with a single key for enum " + std::string(enum_name));
      }
      const auto item = v.items().begin();
      const std::size_t index = find(item.key());
      if (!item.value().is_null()) {
        Scope s(*this, item.key());
        wrong_type(item.value(), "unit variant");
      }
      return index;
    }
    wrong_type(v, "value of enum " + std::string(enum_name));
  }

  /// Reads each element of a JSON array with `element`.
  template <class T, class F>
  std::vector<T> list(const json& v, F element) {
    if (!v.is_array()) wrong_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      Scope s(*this, i);
      out.push_back(element(v[i]));
    }
    return out;
  }

 private:
  /// One step of the path to the current value: a member's key or "[n]" of an element.
  struct Step {
    std::string text;
    bool index;
  };

  const RepeatsByObject& repeats_;
  std::vector<Step> shown_;
};

/// One record in either form: an object with named fields or an array in field order.
class Record {
 public:
  Record(Reader& r, const json& v, std::string_view name, std::span<const std::string_view> fields,
         bool all_required)
      : r_(r), v_(v), fields_(fields) {
    if (v.is_object()) {
      if (const Repeats* repeated = r.repeats(v)) {
        for (const std::string& key : repeated->keys) {
          if (std::find(fields.begin(), fields.end(), key) != fields.end()) {
            r.fail("duplicate field `" + key + "`");
          }
        }
      }
    } else if (v.is_array()) {
      const std::string expected =
          "struct " + std::string(name) + " with " + std::to_string(fields.size()) + " elements";
      if (v.size() > fields.size() || (all_required && v.size() < fields.size())) {
        r.fail("invalid length " + std::to_string(v.size()) + ", expected " + expected);
      }
    } else {
      r.wrong_type(v, "struct " + std::string(name));
    }
  }

  /// A required field read by `read`; a missing one is reported by finish().
  template <class T, class F>
  T required(std::size_t i, F read) {
    const json* n = node(i);
    if (n == nullptr) {
      if (!first_missing_) first_missing_ = i;
      return T{};
    }
    return enter(i, [&] { return read(*n); });
  }

  /// An optional field: absent or null gives nothing.
  template <class T, class F>
  std::optional<T> optional(std::size_t i, F read) {
    const json* n = node(i);
    if (n == nullptr || n->is_null()) return std::nullopt;
    return enter(i, [&] { return T(read(*n)); });
  }

  /// A field with a default: absent gives nothing, null is read like any other value.
  template <class T, class F>
  std::optional<T> defaulted(std::size_t i, F read) {
    const json* n = node(i);
    if (n == nullptr) return std::nullopt;
    return enter(i, [&] { return T(read(*n)); });
  }

  /// Fails with the first required field that did not occur.
  void finish() {
    if (first_missing_) r_.fail("missing field `" + std::string(fields_[*first_missing_]) + "`");
  }

 private:
  const json* node(std::size_t i) const {
    if (v_.is_array()) return i < v_.size() ? &v_[i] : nullptr;
    auto it = v_.find(std::string(fields_[i]));
    return it == v_.end() ? nullptr : &*it;
  }

  template <class F>
  auto enter(std::size_t i, F f) {
    if (v_.is_array()) {
      Reader::Scope s(r_, i);
      return f();
    }
    Reader::Scope s(r_, std::string(fields_[i]));
    return f();
  }

  Reader& r_;
  const json& v_;
  std::span<const std::string_view> fields_;
  std::optional<std::size_t> first_missing_;
};

constexpr std::array<std::string_view, 2> PROTOCOL_NAMES{"artnet", "sacn"};
constexpr std::array<std::string_view, 2> ADDRESSING_NAMES{"multicast", "unicast"};

Protocol read_protocol(Reader& r, const json& v) {
  return r.variant(v, "Protocol", PROTOCOL_NAMES) == 0 ? Protocol::ArtNet : Protocol::Sacn;
}

SacnAddressingMode read_addressing(Reader& r, const json& v) {
  return r.variant(v, "SacnAddressingMode", ADDRESSING_NAMES) == 0 ? SacnAddressingMode::Multicast
                                                                   : SacnAddressingMode::Unicast;
}

ShowMeta read_show_meta(Reader& r, const json& v) {
  static constexpr std::array<std::string_view, 7> FIELDS{
      "name", "fps", "frameCount", "durationS", "loopStartFrame", "loopEndFrame", "keyframeInterval"};
  Record rec(r, v, "ShowMeta", FIELDS, true);
  ShowMeta m;
  m.name = rec.required<std::string>(0, [&](const json& x) { return r.text(x); });
  m.fps = rec.required<std::uint16_t>(1, [&](const json& x) { return r.uint<std::uint16_t>(x, "u16"); });
  m.frameCount =
      rec.required<std::uint32_t>(2, [&](const json& x) { return r.uint<std::uint32_t>(x, "u32"); });
  m.durationS = rec.required<double>(3, [&](const json& x) { return r.float64(x); });
  m.loopStartFrame =
      rec.required<std::uint32_t>(4, [&](const json& x) { return r.uint<std::uint32_t>(x, "u32"); });
  m.loopEndFrame =
      rec.required<std::uint32_t>(5, [&](const json& x) { return r.uint<std::uint32_t>(x, "u32"); });
  m.keyframeInterval =
      rec.required<std::uint32_t>(6, [&](const json& x) { return r.uint<std::uint32_t>(x, "u32"); });
  rec.finish();
  return m;
}

UniverseSlot read_slot(Reader& r, const json& v) {
  static constexpr std::array<std::string_view, 3> FIELDS{"index", "surfaceId", "universe"};
  Record rec(r, v, "UniverseSlot", FIELDS, true);
  UniverseSlot s;
  s.index = rec.required<std::uint16_t>(0, [&](const json& x) { return r.uint<std::uint16_t>(x, "u16"); });
  s.surfaceId = rec.required<std::string>(1, [&](const json& x) { return r.text(x); });
  s.universe =
      rec.required<std::uint16_t>(2, [&](const json& x) { return r.uint<std::uint16_t>(x, "u16"); });
  rec.finish();
  return s;
}

SurfaceBinding read_surface(Reader& r, const json& v) {
  static constexpr std::array<std::string_view, 7> FIELDS{
      "id", "name", "protocol", "targetIp", "sacnAddressingMode", "sacnPriority", "universes"};
  Record rec(r, v, "SurfaceBinding", FIELDS, true);
  SurfaceBinding s;
  s.id = rec.required<std::string>(0, [&](const json& x) { return r.text(x); });
  s.name = rec.required<std::string>(1, [&](const json& x) { return r.text(x); });
  s.protocol = rec.required<Protocol>(2, [&](const json& x) { return read_protocol(r, x); });
  s.targetIp = rec.required<std::string>(3, [&](const json& x) { return r.text(x); });
  s.sacnAddressingMode =
      rec.required<SacnAddressingMode>(4, [&](const json& x) { return read_addressing(r, x); });
  s.sacnPriority =
      rec.required<std::uint8_t>(5, [&](const json& x) { return r.uint<std::uint8_t>(x, "u8"); });
  s.universes = rec.required<std::vector<std::uint16_t>>(6, [&](const json& x) {
    return r.list<std::uint16_t>(x, [&](const json& e) { return r.uint<std::uint16_t>(e, "u16"); });
  });
  rec.finish();
  return s;
}

ShowManifest read_manifest(Reader& r, const json& v) {
  static constexpr std::array<std::string_view, 8> FIELDS{
      "formatVersion", "show", "framesFile", "framesChecksum", "checksumAlgo", "universeCount",
      "universes", "surfaces"};
  Record rec(r, v, "ShowManifest", FIELDS, true);
  ShowManifest m;
  m.formatVersion =
      rec.required<std::uint16_t>(0, [&](const json& x) { return r.uint<std::uint16_t>(x, "u16"); });
  m.show = rec.required<ShowMeta>(1, [&](const json& x) { return read_show_meta(r, x); });
  m.framesFile = rec.required<std::string>(2, [&](const json& x) { return r.text(x); });
  m.framesChecksum = rec.required<std::string>(3, [&](const json& x) { return r.text(x); });
  m.checksumAlgo = rec.required<std::string>(4, [&](const json& x) { return r.text(x); });
  m.universeCount =
      rec.required<std::uint16_t>(5, [&](const json& x) { return r.uint<std::uint16_t>(x, "u16"); });
  m.universes = rec.required<std::vector<UniverseSlot>>(6, [&](const json& x) {
    return r.list<UniverseSlot>(x, [&](const json& e) { return read_slot(r, e); });
  });
  m.surfaces = rec.required<std::vector<SurfaceBinding>>(7, [&](const json& x) {
    return r.list<SurfaceBinding>(x, [&](const json& e) { return read_surface(r, e); });
  });
  rec.finish();
  return m;
}

SurfaceOverride read_override(Reader& r, const json& v) {
  static constexpr std::array<std::string_view, 5> FIELDS{
      "protocol", "targetIp", "sacnAddressingMode", "sacnPriority", "enabled"};
  Record rec(r, v, "SurfaceOverride", FIELDS, false);
  SurfaceOverride o;
  o.protocol = rec.optional<Protocol>(0, [&](const json& x) { return read_protocol(r, x); });
  o.targetIp = rec.optional<std::string>(1, [&](const json& x) { return r.text(x); });
  o.sacnAddressingMode =
      rec.optional<SacnAddressingMode>(2, [&](const json& x) { return read_addressing(r, x); });
  o.sacnPriority =
      rec.optional<std::uint8_t>(3, [&](const json& x) { return r.uint<std::uint8_t>(x, "u8"); });
  o.enabled = rec.optional<bool>(4, [&](const json& x) { return r.boolean(x); });
  rec.finish();
  return o;
}

Bindings read_bindings(Reader& r, const json& v) {
  static constexpr std::array<std::string_view, 2> FIELDS{"surfaces", "bindInterface"};
  Record rec(r, v, "Bindings", FIELDS, false);
  Bindings b;
  auto surfaces = rec.defaulted<std::map<std::string, SurfaceOverride>>(0, [&](const json& x) {
    if (!x.is_object()) r.wrong_type(x, "a map");
    const Repeats* repeats = r.repeats(x);
    std::map<std::string, SurfaceOverride> out;
    for (auto it = x.begin(); it != x.end(); ++it) {
      Reader::Scope s(r, it.key());
      // Every entry of an id given more than once is read; the last one counts.
      if (repeats != nullptr) {
        if (auto earlier = repeats->earlier.find(it.key()); earlier != repeats->earlier.end()) {
          for (const json& entry : earlier->second) (void)read_override(r, entry);
        }
      }
      out.emplace(it.key(), read_override(r, it.value()));
    }
    return out;
  });
  if (surfaces) b.surfaces = std::move(*surfaces);
  b.bindInterface = rec.optional<std::string>(1, [&](const json& x) { return r.text(x); });
  rec.finish();
  return b;
}

/// Line (1-based) and column (bytes on that line up to and including `offset`) of a byte.
std::pair<std::size_t, std::size_t> position_of(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, offset - line_start + 1};
}

/// nlohmann's message without its "[json.exception...] " tag, split from its position.
JsonError from_library(const std::string& message) {
  std::string_view m = message;
  if (auto tag_end = m.find("] "); !m.empty() && m.front() == '[' && tag_end != std::string_view::npos) {
    m.remove_prefix(tag_end + 2);
  }
  JsonError e;
  constexpr std::string_view AT = "parse error at line ";
  if (m.starts_with(AT)) {
    std::string_view rest = m.substr(AT.size());
    std::size_t line = 0;
    std::size_t column = 0;
    std::size_t i = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') line = line * 10 + static_cast<std::size_t>(rest[i++] - '0');
    constexpr std::string_view COL = ", column ";
    if (rest.substr(i).starts_with(COL)) {
      i += COL.size();
      while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') column = column * 10 + static_cast<std::size_t>(rest[i++] - '0');
      if (rest.substr(i).starts_with(": ")) {
        e.what = std::string(rest.substr(i + 2));
        e.line = line;
        e.column = column;
        return e;
      }
    }
  }
  e.what = std::string(m);
  return e;
}

/// Parses the whole text into a DOM, recording repeated keys.
json parse_document(std::string_view text, RepeatsByObject& repeats) {
  // nlohmann would skip a byte order mark; it is not white space.
  if (text.starts_with("\xEF\xBB\xBF")) {
    throw ReadFailure{JsonError{"expected value, found a byte order mark", "", 1, 1}};
  }
  DomBuilder builder(repeats);
  bool parsed = false;
  std::string message;
  try {
    parsed = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true, false);
    message = builder.error();
  } catch (const json::exception& e) {
    message = e.what();
  }
  if (!parsed) {
    JsonError error = from_library(message);
    if (error.line != 0 && error.what.find("unexpected end of input") != std::string::npos) {
      // nlohmann counts the end of the input as one more column; the end of a text is
      // placed after its last byte: an empty text ends at line 1, column 0.
      const std::size_t end = std::min(text.find('\0'), text.size());
      const auto [line, column] = position_of(text, end);
      error.line = line;
      error.column = column - 1;
    }
    throw ReadFailure{std::move(error)};
  }
  // nlohmann ends the input at a NUL byte; anything from there on is trailing text.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    auto [line, column] = position_of(text, nul);
    throw ReadFailure{JsonError{"trailing characters", "", line, column}};
  }
  return std::move(builder.root());
}

template <class T, class F>
std::expected<T, JsonError> read_document(std::string_view text, F read) {
  try {
    RepeatsByObject repeats;
    const json doc = parse_document(text, repeats);
    Reader r(repeats);
    return read(r, doc);
  } catch (ReadFailure& f) {
    return std::unexpected(std::move(f.error));
  }
}

}  // namespace

std::expected<ShowManifest, JsonError> read_manifest_json(std::string_view text) {
  return read_document<ShowManifest>(text, read_manifest);
}

std::expected<Bindings, JsonError> read_bindings_json(std::string_view text) {
  return read_document<Bindings>(text, read_bindings);
}

}  // namespace dmxshow
