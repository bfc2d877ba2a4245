#pragma once
// The shape of a record that one of our TOML files holds: its fields in
// declaration order, and for a field that is itself a record (a section, a
// sub-table) that record's shape. The readers walk it to read a file; a tool
// that writes such files (the sweep, which puts values into copies of the
// engine's and the trader's files) asks it which keys a reader knows, since
// the readers skip a key they do not know without a word.
//
// Free of the TOML library, so that a configuration header can expose its
// file's shape.
#include <span>
#include <string>
#include <string_view>

namespace qorv::toml_reader {

struct RecordShape;

struct Field {
    std::string_view key;
    bool required;
    // The shape of a field that is a record; null for a value (a list of
    // records included: its elements have no key path).
    const RecordShape* record = nullptr;
};

// A record's shape: its name as errors show it ("EngineConfig") and its
// fields in declaration order.
struct RecordShape {
    std::string_view name;
    std::span<const Field> fields;
    // A table whose keys the file chooses (one entry per agent type): the
    // reader takes every key, each holding a value.
    bool any_key = false;
};

enum class KeyKind { Unknown, Value, Record };

// What the key path `path` ("matching", "price_scale") names in a file of
// shape `root`: a value, a record, or nothing the reader knows.
KeyKind key_kind(const RecordShape& root, std::span<const std::string> path);

}  // namespace qorv::toml_reader
