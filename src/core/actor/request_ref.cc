/*
 * Writes a reply target as a tagged msgpack array and reads it back. The tag picks the variant's
 * form, and both functions must keep the same element order, since the elements carry no names.
 */
#include "core/actor/request_ref.h"

#include <cstring>

namespace quorl {

void write_ref(MsgWriter& writer, const RequestRef& ref) {
  if (const auto* entity = std::get_if<EntityRef>(&ref)) {
    writer.write_array_header(3);
    writer.write_str("e");
    writer.write_str(entity->actor);
    writer.write_str(entity->key);
    return;
  }
  const auto& request = std::get<RequestTarget>(ref);
  writer.write_array_header(4);
  writer.write_str("r");
  if (request.node.address) {
    writer.write_str(*request.node.address);
  } else {
    writer.write_nil();
  }
  writer.write_bin(request.node.incarnation);
  writer.write_i64(request.id);
}

MsgResult<RequestRef> read_ref(MsgReader& reader) {
  QUORL_ASSIGN_OR_RETURN(const uint32_t count, reader.read_array_len());
  QUORL_ASSIGN_OR_RETURN(const std::string_view tag, reader.read_str());
  // The tag is compared before the count because it decides which count is right: 3 elements for
  // "e", 4 for "r".
  if (tag == "e") {
    if (count != 3) return fail(PayloadError::truncated());
    EntityRef entity;
    QUORL_ASSIGN_OR_RETURN(entity.actor, reader.read_string());
    QUORL_ASSIGN_OR_RETURN(entity.key, reader.read_string());
    return RequestRef(std::move(entity));
  }
  if (count != 4 || tag != "r") return fail(PayloadError::truncated());
  RequestTarget request;
  QUORL_ASSIGN_OR_RETURN(request.node.address, reader.read_opt_string());
  QUORL_ASSIGN_OR_RETURN(const ByteView incarnation, reader.read_bin());
  // The length must match before the copy below, which writes into a field of fixed size: a longer
  // value would run past its end, a shorter one would leave bytes unset.
  if (incarnation.size() != request.node.incarnation.size()) {
    return fail(PayloadError::truncated());
  }
  std::memcpy(request.node.incarnation.data(), incarnation.data(), incarnation.size());
  QUORL_ASSIGN_OR_RETURN(request.id, reader.read_i64());
  return RequestRef(std::move(request));
}

}  // namespace quorl
