/*
 * Gathers the state of the core's parts into one CoreSnapshot and turns such a snapshot into JSON.
 * Building stops at the first failed audit check or memory query and returns that error, so a
 * caller never gets a partly filled snapshot.
 */
#include "tavrix/core/core_snapshot.hpp"

#include "tavrix/core/tavrix_core.hpp"

namespace tavrix::core {

base::OrderedJson serialize_core_snapshot(const CoreSnapshot& snapshot) {
  base::OrderedJson json = base::OrderedJson::object();
  json["brand"] = snapshot.brand;
  json["owner"] = snapshot.owner;
  json["website"] = snapshot.website;
  json["operating_mode"] = base::operating_mode_name(snapshot.operating_mode);
  json["active_awake"] = snapshot.active_awake;
  json["hardware"] = brain::serialize_hardware_profile(snapshot.hardware);
  json["brain"] = brain::serialize_runtime_status(snapshot.brain);
  json["ears"] = ears::serialize_ears_status(snapshot.ears);
  json["voice"] = voice::serialize_voice_config(snapshot.voice);
  json["memory"] = memory::memory_stats_json(snapshot.memory);
  json["connect"] = connect::serialize_connect_status(snapshot.connect);
  json["os_capabilities"] = hands::os_capabilities_to_json(snapshot.os_capabilities);
  json["audit_chain_valid"] = snapshot.audit_chain_valid;
  json["audit_entries_count"] = snapshot.audit_entries_count;
  return json;
}

CoreResult<CoreSnapshot> TavrixCore::build_snapshot() const {
  // The brand, owner and website are not assigned below; they keep the values a new CoreSnapshot
  // starts with.
  CoreSnapshot snapshot;
  snapshot.operating_mode = operating_mode_->get();
  snapshot.active_awake = awake_->get();
  // A check that cannot be carried out ends the build, while a chain found invalid is an ordinary
  // result, reported through audit_chain_valid.
  const guard::AuditChainStatus chain = TAVRIX_TRY(guard_->verify_audit_chain());
  snapshot.audit_chain_valid = chain.valid;
  snapshot.audit_entries_count = chain.count;
  snapshot.hardware = hardware_;
  snapshot.brain = engine_->runtime_status();

  // The recogniser stays locked until the capability report is in, so snapshots and
  // transcriptions wait for each other.
  auto recogniser = ears_->lock();
  snapshot.ears = recogniser->status();
  snapshot.voice = voice_->get_config();
  snapshot.memory = TAVRIX_TRY(memory_->stats());
  snapshot.connect = connect_->describe_peers();
  snapshot.os_capabilities = hands_->inspect_os_capabilities();
  return snapshot;
}

}  // namespace tavrix::core
