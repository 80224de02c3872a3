/*
 * Collects one encoded fieldnorm byte per document for the fields whose schema options ask for it,
 * then hands the buffers to the serializer. The schema fixes which buffers exist, and recording
 * fills them in document order. Padding has to come before serializing, because serialize writes
 * the buffers at whatever length they have.
 */
#include "wendrix/fieldnorm/writer.h"

#include <utility>

#include "base/thread.h"
#include "wendrix/fieldnorm/code.h"

namespace wendrix::fieldnorm {

using schema::FieldType;

namespace {

bool has_fieldnorms(const FieldType& type) {
  switch (type.kind()) {
    case FieldType::Kind::kStr: {
      const auto& indexing = type.text_options()->indexing;
      return indexing.has_value() && indexing->fieldnorms;
    }
    case FieldType::Kind::kU64:
    case FieldType::Kind::kI64:
    case FieldType::Kind::kF64:
    case FieldType::Kind::kBool: {
      const auto* o = type.numeric_options();
      return o->indexed && o->fieldnorms;
    }
    case FieldType::Kind::kDate: {
      const auto* o = type.date_options();
      return o->indexed && o->fieldnorms;
    }
    case FieldType::Kind::kBytes: {
      const auto* o = type.bytes_options();
      return o->indexed && o->fieldnorms;
    }
    case FieldType::Kind::kIpAddr: {
      const auto* o = type.ip_addr_options();
      return o->indexed && o->fieldnorms;
    }
    case FieldType::Kind::kFacet:
    case FieldType::Kind::kJsonObject:
      return false;
  }
  return false;
}

}  // namespace

std::vector<schema::Field> FieldNormsWriter::fields_with_fieldnorm(
    const std::vector<schema::FieldEntry>& entries) {
  std::vector<schema::Field> fields;
  // The position in entries becomes the field id, so the caller passes the whole schema list in
  // its own order.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (has_fieldnorms(entries[i].field_type())) {
      fields.emplace_back(static_cast<std::uint32_t>(i));
    }
  }
  return fields;
}

FieldNormsWriter FieldNormsWriter::for_schema(const schema::Schema& schema) {
  FieldNormsWriter writer;
  // One slot per schema field lets field.id index directly; an empty slot marks a field without
  // fieldnorms.
  writer.buffers_.resize(schema.num_fields());
  for (schema::Field field : fields_with_fieldnorm(schema.fields())) {
    auto& buffer = writer.buffers_[field.id].emplace();
    buffer.reserve(1000);
  }
  return writer;
}

void FieldNormsWriter::record(std::uint32_t doc, schema::Field field, std::uint32_t fieldnorm) {
  if (field.id >= buffers_.size() || !buffers_[field.id].has_value()) return;
  std::vector<std::uint8_t>& buffer = *buffers_[field.id];
  if (buffer.size() > doc) throw base::ThreadStop("Cannot register a given fieldnorm twice");
  // Documents skipped since the last call get id 0. With one byte stored and doc 3, the buffer
  // grows to 3 bytes and the push puts the new id at index 3.
  buffer.resize(doc, 0);
  buffer.push_back(encode_fieldnorm(fieldnorm));
}

// Gives documents after the last recorded one id 0, so that every buffer holds max_doc bytes; a
// longer buffer would be cut.
void FieldNormsWriter::pad_to_max_doc(std::uint32_t max_doc) {
  for (auto& buffer : buffers_) {
    if (buffer.has_value()) buffer->resize(max_doc, 0);
  }
}

wendrix_common::IoResult<void> FieldNormsWriter::serialize(FieldNormsSerializer serializer) const {
  // Walking the slots by index yields the increasing field order of the file. An error returns
  // before close is reached.
  for (std::size_t i = 0; i < buffers_.size(); ++i) {
    if (!buffers_[i].has_value()) continue;
    KV_TRY(serializer.serialize_field(schema::Field(static_cast<std::uint32_t>(i)), *buffers_[i]));
  }
  return std::move(serializer).close();
}

const std::vector<std::uint8_t>* FieldNormsWriter::ids(schema::Field field) const {
  if (field.id >= buffers_.size() || !buffers_[field.id].has_value()) return nullptr;
  return &*buffers_[field.id];
}

}  // namespace wendrix::fieldnorm
