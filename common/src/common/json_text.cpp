#include "common/json_text.hpp"

#include <span>
#include <vector>

#include "common/msgpack_reader.hpp"
#include "common/text_format.hpp"

namespace qorv {

namespace {

using Json = nlohmann::json;

// A key as JSON text. Keys of valid UTF-8 (every key our readers let in) are
// escaped here; any other goes through the library's own writer so that its
// replacement of bad bytes stays exactly the library's.
void write_key(std::string& out, const std::string& key, nlohmann::detail::serializer<Json>& scalars) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(key.data());
    const bool valid = !validate_utf8(std::span<const std::uint8_t>(bytes, key.size()));
    if (!valid) {
        scalars.dump(Json(key), false, false, 0);
        return;
    }
    append_json_string(out, key);
}

struct OpenContainer {
    Json::const_iterator next;
    Json::const_iterator end;
    bool is_object;
    bool first = true;
};

// Builds the document like the library's own DOM parser, but refuses to open
// a container past the bound (the parser itself has none).
class BoundedDomBuilder {
public:
    BoundedDomBuilder(Json& root, std::uint32_t max_depth) : dom_(root, false), max_depth_(max_depth) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(Json::number_float_t v, const std::string& s) { return dom_.number_float(v, s); }
    bool string(std::string& v) { return dom_.string(v); }
    bool binary(Json::binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
    bool key(std::string& k) { return dom_.key(k); }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    bool enter() { return ++depth_ <= max_depth_; }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    std::uint32_t max_depth_;
    std::uint32_t depth_ = 0;
};

}  // namespace

std::string to_compact_json(const Json& value) {
    std::string out;
    // Scalars go through the library's writer (numbers and strings exactly
    // as dump() writes them; it never recurses for a scalar); the containers
    // are walked here with an explicit stack.
    nlohmann::detail::serializer<Json> scalars(nlohmann::detail::output_adapter<char>(out), ' ',
                                               Json::error_handler_t::replace);
    std::vector<OpenContainer> open;
    auto begin_value = [&](const Json& v) {
        if (!v.is_array() && !v.is_object()) {
            scalars.dump(v, false, false, 0);
        } else if (v.empty()) {
            out += v.is_array() ? "[]" : "{}";
        } else {
            out.push_back(v.is_array() ? '[' : '{');
            open.push_back({v.cbegin(), v.cend(), v.is_object()});
        }
    };

    begin_value(value);
    while (!open.empty()) {
        OpenContainer& top = open.back();
        if (top.next == top.end) {
            out.push_back(top.is_object ? '}' : ']');
            open.pop_back();
            continue;
        }
        if (!top.first) out.push_back(',');
        top.first = false;
        const auto element = top.next++;
        if (top.is_object) {
            write_key(out, element.key(), scalars);
            out.push_back(':');
        }
        // May grow the stack and so move `top`; it is not used after this.
        begin_value(*element);
    }
    return out;
}

std::optional<Json> parse_json_bounded(std::string_view text, std::uint32_t max_depth) {
    Json document;
    BoundedDomBuilder builder(document, max_depth);
    if (!Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true)) return std::nullopt;
    return document;
}

}  // namespace qorv
