#pragma once
// The JSON form of the quality record (core/quality_info.h), both ways.
//
//   writer.key("quality"); write_quality_info(writer, q);  // declared key order
//   auto back = parse_quality_info(doc.root());            // strict reading

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "core/quality_info.h"
#include "json/json_read.h"
#include "json/json_write.h"

namespace vorpix {

/// Writes the record as one object: the 21 declared keys in declared order
/// (absent values as null, non-finite numbers as null), then every entry of
/// extra. Never fails.
void write_quality_info(JsonWriter& writer, const QualityInfo& info);

/// The record as a tree in declared key order, as write_quality_info writes it.
nlohmann::ordered_json quality_info_to_ordered_json(const QualityInfo& info);

/// The record as a JSON object value (keys come out ascending when written):
/// the 21 declared keys, absent values as null, and the entries of extra.
nlohmann::json quality_info_to_json(const QualityInfo& info);

/// Reads a record from one JSON object. Every declared key but flags may be
/// missing or null (absent); a missing flags is an empty list, a null one
/// fails; undeclared keys go to extra. Fails with the reader's message and
/// position on a non-object or a value of the wrong kind.
std::expected<QualityInfo, std::string> parse_quality_info(const JsonValue& value);

}  // namespace vorpix
