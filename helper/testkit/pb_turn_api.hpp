#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "agent-host/src/pb.hpp"
#include "testkit/fake_turn.hpp"

namespace vesparol_testkit {

// The workspace as a turn reaches it in the host: the four service calls go through a real
// backend client to its workspace (a FakeWorkspace in tests, so that tests read the requests
// on the wire), while the awake hold and the run's end are recorded and the billing kind is
// scripted, as FakeTurnApi does for every operation.
class PbTurnApi : public FakeTurnApi {
public:
    explicit PbTurnApi(std::shared_ptr<vesparol_agent_host::pb::Pb> pb) : pb_(std::move(pb)) {}

    const std::shared_ptr<vesparol_agent_host::pb::Pb>& pb() const { return pb_; }

    vesparol_agent_host::rt::Task<void> heartbeat(std::string card_id, std::string agent_id) override;
    vesparol_agent_host::rt::Task<std::expected<Json, std::uint16_t>> kickoff_permission(std::string kickoff_id,
                                                                                        Json body) override;
    vesparol_agent_host::rt::Task<void> dismiss_question(std::string card_id, std::string question_id) override;
    vesparol_agent_host::rt::Task<std::expected<void, std::uint16_t>> report_usage(std::string card_id, Json report) override;

private:
    std::shared_ptr<vesparol_agent_host::pb::Pb> pb_;
};

}  // namespace vesparol_testkit
